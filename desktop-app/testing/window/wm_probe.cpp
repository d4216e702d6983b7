// Sees the display's top-level windows as a window manager would, for the window tests,
// and reports each change on standard output, one flushed line each:
//   ready          the probe listens
//   map <id> <title>  a top-level window was shown (the title empty when it has none)
//   unmap <id>     a top-level window was hidden
//   iconify <id>   a client asked for its window to be minimised
// It manages nothing: a minimised window stays on the screen. Runs until it is ended.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("cannot open the display\n", stderr);
    return 1;
  }
  // A window may be gone by the time its title is asked for: that is no reason to end.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const Window root = DefaultRootWindow(display);
  // Clients send their minimise requests to the root window for whoever watches its
  // children, and a hidden window's unmap is reported there too.
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == MapNotify && !e.xmap.override_redirect) {
      char* title = nullptr;
      XFetchName(display, e.xmap.window, &title);
      std::printf("map %lu %s\n", e.xmap.window, title != nullptr ? title : "");
      if (title != nullptr) XFree(title);
    } else if (e.type == UnmapNotify) {
      std::printf("unmap %lu\n", e.xunmap.window);
    } else if (e.type == ClientMessage && e.xclient.message_type == change_state &&
               e.xclient.format == 32 && e.xclient.data.l[0] == IconicState) {
      std::printf("iconify %lu\n", e.xclient.window);
    } else {
      continue;
    }
    std::fflush(stdout);
  }
}
