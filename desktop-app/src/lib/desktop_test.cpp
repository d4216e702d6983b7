/*
 * Tests the start of the desktop mode: the context thread's stack, the exit statuses for a failed
 * context and a missing module, and that the executable stays free of the graphical toolkit. The
 * last part runs the built program as a child process and searches its output.
 */
#include "desktop.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app_context.h"

namespace vyr_desktop {
namespace {

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  auto ctx = build_context_on_big_stack([]() -> vc::Result<ApplicationContext> {
    auto size = current_thread_stack_size();
    // The check has to sit inside the builder, because it reads the stack of the thread it runs
    // on.
    if (!size || *size < (8u << 20)) return vc::fail("stack too small");
    return generate_app_context();
  });
  ASSERT_TRUE(ctx) << ctx.error().render();
  EXPECT_EQ(ctx->identifier, "com.vyr.desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  EXPECT_EQ(ctx->windows[0].label, "main");
  EXPECT_EQ(ctx->csp, kPageCsp);
  EXPECT_EQ(ctx->csp.size(), 282u);
}

TEST(DesktopStartDeathTest, AContextThatFailsEndsTheProcessWith101) {
  EXPECT_EXIT(std::exit(run_desktop_app({}, DesktopOptions{.make_context = []() -> vc::Result<ApplicationContext> {
                return vc::fail("bad assets");
              }})),
              ::testing::ExitedWithCode(101), "bad assets");
}

TEST(DesktopStart, AModuleThatDoesNotLoadIsReportedAndFails) {
  EXPECT_EQ(run_desktop_app({}, DesktopOptions{.module_path = "/nonexistent/libvyr_shell_gtk.so"}), 1);
}

// When the command cannot be started, `status` keeps its old value, so callers should set it to a
// failing one first.
std::string run_captured(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(Executable, LinksNoToolkitAndClientModeNeverLoadsIt) {
  int status = -1;
  std::string dynamic = run_captured(std::string("readelf -d ") + VYR_DESKTOP_EXE, &status);
  ASSERT_EQ(status, 0);
  for (const char* lib : {"gtk", "webkit", "glib", "gobject", "gio", "soup", "appindicator"}) {
    EXPECT_EQ(dynamic.find(lib), std::string::npos) << lib;
  }
  // LD_DEBUG=files makes the dynamic loader report the libraries it loads on standard error, which
  // 2>&1 merges into the searched text. Without the display variables, a client that needed a
  // display would fail.
  std::string out = run_captured(std::string("env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=files timeout 20 ") +
                                     VYR_DESKTOP_EXE + " client help 2>&1",
                                 &status);
  // The help opens no profile, so the real home stays untouched.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("Vyr headless client\n"), std::string::npos);
  EXPECT_EQ(out.find("libvyr_shell_gtk"), std::string::npos);
  EXPECT_EQ(out.find("libgtk"), std::string::npos);
}

}  // namespace
}  // namespace vyr_desktop
