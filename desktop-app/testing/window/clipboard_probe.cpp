// Reads the clipboard of the display as a separate client would, for the window tests:
//   clipboard_probe text   -> the text, as it is
//   clipboard_probe image  -> "<width>x<height>:" then the RGBA bytes in hex
// Exit code 2 when the clipboard holds no such content.
#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::string_view mode = argv[1];
  gtk_init(&argc, &argv);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (mode == "text") {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return 2;
    std::fputs(text, stdout);
    g_free(text);
    return 0;
  }
  if (mode != "image") return 1;
  GdkPixbuf* image = gtk_clipboard_wait_for_image(clipboard);
  if (image == nullptr) return 2;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::printf("%dx%d:", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      std::printf("%02x%02x%02x%02x", p[0], p[1], p[2], channels == 4 ? p[3] : 255);
    }
  }
  g_object_unref(image);
  return 0;
}
