/*
 * Exercises the start of the desktop mode piece by piece: the thread that builds the application
 * context, the translation of a context into a shell configuration, the exit statuses of failed
 * starts, and the libraries the built executable pulls in. The configuration tests share TwoFiles,
 * a small in-memory asset table whose context must not outlive it. The last test runs the real
 * executable as a child process and judges it by its captured output and wait status.
 */
#include "shell/desktop.h"

#include <pthread.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "bytes.h"

namespace vyr_desktop {
namespace {

// The stack size of the calling thread; none when it cannot be read.
std::optional<std::size_t> current_thread_stack_size() {
  // Reads the attributes the thread really runs with, not the defaults for new threads. The
  // attribute object is destroyed before the second result is checked, so neither path leaks it.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  std::size_t size = 0;
  int rc = pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return size;
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  std::optional<std::size_t> size;
  // The size is measured inside the callback, because only code on that thread sees its stack. It
  // starts out empty, so a callback that never ran fails the next assertion.
  ASSERT_TRUE(context::run_on_context_thread([&] { size = current_thread_stack_size(); }));
  ASSERT_TRUE(size);
  // At least 8388608 bytes; the comparison is not exact because a larger stack serves as well.
  EXPECT_GE(*size, std::size_t{8u << 20});
  // An empty table with no lookup function is enough here, since identity, windows and policy do
  // not come from the page's files.
  auto ctx = context::generate_app_context_on_large_stack(context::AssetTable({}, nullptr));
  ASSERT_TRUE(ctx) << ctx.error().render();
  EXPECT_EQ(ctx->identity.identifier, "com.vyr.desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  EXPECT_EQ(ctx->windows[0].label, "main");
  EXPECT_EQ(ctx->csp.size(), 282u);
}

// A two-file table in memory: the page with a script hash, and its script.
struct TwoFiles {
  static constexpr std::string_view kHash = "'sha256-AAAA='";
  // The texts must be declared before the entries and the packed map, whose initializers read
  // them; members are initialized in declaration order.
  std::string_view page = "<!doctype html><p>hi</p>";
  std::string_view script = "console.log(1)";
  std::vector<context::AssetEntry> entries{
      {"/assets/index-Ab1.js", "text/javascript; charset=utf-8", script.size()},
      {"/index.html", "text/html; charset=utf-8", page.size()},
  };
  std::vector<std::string_view> script_hashes{kHash};
  // Holds the compressed bytes while the entries above carry the uncompressed sizes. The
  // transparent comparison lets the lookup search by string_view without building a string.
  std::map<std::string, vc::Bytes, std::less<>> packed{
      {"/assets/index-Ab1.js", context::brotli_compress(vc::as_bytes(script))},
      {"/index.html", context::brotli_compress(vc::as_bytes(page))},
  };
  // The lookup captures this object and returns views into its map, so the object must stay in
  // place, with its map unchanged, for as long as the context is used.
  context::ApplicationContext make() {
    return context::generate_app_context(
        context::AssetTable(context::AssetIndex{entries, script_hashes, {}},
                            [this](std::string_view key) -> std::optional<vc::ByteView> {
                              auto it = packed.find(key);
                              if (it == packed.end()) return std::nullopt;
                              return vc::ByteView(it->second);
                            }));
  }
};

TEST(ShellConfig, TakesTheMainWindowAndServesTheTableUnderThePolicy) {
  TwoFiles files;
  auto ctx = files.make();
  auto config = shell_config_from(ctx);
  EXPECT_EQ(config.identifier, "com.vyr.desktop");
  EXPECT_EQ(config.window_label, "main");
  EXPECT_EQ(config.window_title, "Vyr");
  EXPECT_EQ(std::tuple(config.width, config.height, config.min_width, config.min_height),
            std::tuple(1200, 800, 720, 480));
  EXPECT_FALSE(config.decorations);
  // 32 by 32 pixels at four bytes each make the 4096 bytes.
  EXPECT_EQ(std::tuple(config.icon_width, config.icon_height, config.icon_rgba.size()),
            std::tuple(32u, 32u, std::size_t{4096}));
  EXPECT_EQ(config.start_path, "/index.html");
  EXPECT_EQ(config.csp, ctx.csp);

  // The page's expected policy is the context's own plus the script hash. The two must differ, or
  // the cases below could not tell which one a file was served with.
  const std::string page_policy =
      context::policy_with_script_sources(ctx.csp, {std::string(TwoFiles::kHash)});
  ASSERT_NE(page_policy, ctx.csp);
  struct Case {
    std::string path;
    std::optional<std::string> body, type, csp;
  };
  const std::vector<Case> cases = {
      {"/index.html", std::string(files.page), "text/html; charset=utf-8", page_policy},
      {"/assets/index-Ab1.js", std::string(files.script), "text/javascript; charset=utf-8",
       ctx.csp},
      // Keys are exact: no case folding, no missing slash, no folder climbing.
      {"/Index.html", {}, {}, {}},
      {"index.html", {}, {}, {}},
      {"/assets/../index.html", {}, {}, {}},
      {"/assets/index-ab1.js", {}, {}, {}},
      {"/", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = config.assets(c.path);
    // A mismatch ends the test here, so the expected values below are dereferenced only for keys
    // that were found.
    ASSERT_EQ(got.has_value(), c.body.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), *c.body) << c.path;
    EXPECT_EQ(got->content_type, *c.type) << c.path;
    EXPECT_EQ(got->csp, *c.csp) << c.path;
  }
}

TEST(ShellConfig, ADevelopmentBuildFetchesThePageFromTheServerUnderItsPolicy) {
  TwoFiles files;
  auto ctx = files.make();
  auto config = shell_config_from(ctx, true);
  EXPECT_EQ(config.dev_server_url, "http://localhost:1420");
  EXPECT_EQ(config.csp, ctx.dev_csp);
  EXPECT_FALSE(config.assets) << "nothing is served from the embedded table";
  EXPECT_EQ(config.start_path, "/index.html");
  // The same context gives the release form as well, so the choice rests on the flag and not on
  // anything stored in the context.
  auto release = shell_config_from(ctx, false);
  EXPECT_EQ(release.dev_server_url, "");
  EXPECT_EQ(release.csp, ctx.csp);
}

// The call runs in a child process, and wrapping it in exit turns a returned status into the exit
// code. The error text must also appear on the child's standard error. GoogleTest runs suites
// whose names end in DeathTest ahead of the others.
TEST(DesktopStartDeathTest, AContextThatFailsEndsTheProcessWith101) {
  EXPECT_EXIT(
      std::exit(run_desktop_app(
          {}, DesktopOptions{.make_context = []() -> vc::Result<context::ApplicationContext> {
            return vc::fail("bad assets");
          }})),
      ::testing::ExitedWithCode(101), "bad assets");
}

TEST(DesktopStart, AModuleThatDoesNotLoadIsReportedAndFails) {
  // Status 1 also tells this failure apart from a context that cannot be built, which gives 101.
  EXPECT_EQ(run_desktop_app({}, DesktopOptions{.module_path = "/nonexistent/libvyr_shell_gtk.so"}),
            1);
}

// Runs the command through the shell and collects its standard output until end of file. The
// status is a wait status, not an exit code, and is left as the caller set it when the pipe cannot
// be opened; callers therefore start it at -1.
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
  // Plain substrings, so a versioned library name in the dynamic section matches too.
  for (const char* lib : {"gtk", "webkit", "glib", "gobject", "gio", "soup", "appindicator"}) {
    EXPECT_EQ(dynamic.find(lib), std::string::npos) << lib;
  }
  // LD_DEBUG=files makes the loader log the libraries it opens, including those loaded at run
  // time, which the dynamic section does not show. The log goes to standard error, hence the
  // redirection. A hang is cut off after 20 seconds and then fails the exit check.
  std::string out =
      run_captured(std::string("env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=files timeout 20 ") +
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
