/*
 * Runs handle_plugin_call against a FakeShell and compares whether the call was claimed, what was
 * replied and which shell operations were recorded. The helper call() wraps a name and its JSON
 * arguments in a CommandCall whose reply lands in an Answer, and Fixture supplies the generated
 * grants, the version and a counter for close requests. A table covers granted calls, one test
 * covers effects that show outside the operation log, and one covers refusals and names left to
 * the shell.
 */
#include "shell/plugin_calls.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "harness.h"

namespace vyr_desktop {
namespace {

using testing::FakeShell;
using Ops = std::vector<std::string>;

// The two fields vary independently: a refused call is handled and replied to, a restart is
// handled without a reply, and a granted name with no operation is neither.
struct Answer {
  bool handled = false;
  std::optional<std::pair<bool, std::string>> reply;  // none: never answered
};

// The reply writes into the local `out` by reference, so this helper suits only operations that
// answer before handle_plugin_call returns. One that kept the reply for later would write to an
// object whose lifetime may be over.
Answer call(FakeShell& shell, const PluginContext& ctx, std::string name, std::string args) {
  Answer out;
  vyr_shell::CommandCall c{.name = std::move(name), .args_json = std::move(args), .reply = {}};
  c.reply = [&out](bool ok, std::string text) {
    // A failed ASSERT returns from this lambda only, so the first answer stays in place and the
    // test goes on with the failure recorded.
    ASSERT_FALSE(out.reply) << "answered twice";
    out.reply.emplace(ok, std::move(text));
  };
  out.handled = handle_plugin_call(shell, ctx, c);
  return out;
}

// Member order matters: `ctx` holds a reference to `app.grants` and reads `app.identity`, so `app`
// must be declared first. `close_window` captures `this`, so a copied Fixture would still count
// closes in the original.
struct Fixture {
  context::ApplicationContext app = context::generate_app_context(context::AssetTable({}, nullptr));
  int closes = 0;
  PluginContext ctx{.grants = app.grants,
                    .window_label = "main",
                    .version = app.identity.version,
                    .close_window = [this] { ++closes; }};
};

// Every row is a granted call, so what varies is the shell's state, the arguments and the
// resulting answer, not the grant.
TEST(PluginCalls, EachCallOfThePageAnswersThroughTheShell) {
  // `before` puts the fake shell into a state ahead of the call, `ok` and `answer` are the reply's
  // two arguments, and `ops` is the complete operation log expected afterwards. An empty `ops`
  // therefore asserts that nothing was recorded.
  struct Case {
    std::string name;
    std::string args;
    std::function<void(FakeShell&)> before;
    bool ok;
    std::string answer;
    Ops ops;
  };
  auto none = [](FakeShell&) {};
  // Successful answers are JSON text, so a string comes back with its quotes and an operation
  // without a result answers "null"; failures are plain text. A dialog in which no file is chosen
  // is a success answering "null", not an error. With `multiple` set, even a single chosen file
  // comes back inside an array. Arguments must be a JSON object even for operations that use none,
  // which is why "[1]" fails for minimize.
  const std::vector<Case> cases = {
      {"plugin:window|is_maximized", "{}", none, true, "false", {}},
      {"plugin:window|is_maximized",
       "{}",
       [](FakeShell& s) { s.window.maximized = true; },
       true,
       "true",
       {}},
      {"plugin:window|is_focused",
       "{}",
       [](FakeShell& s) { s.window.focused = false; },
       true,
       "false",
       {}},
      {"plugin:window|minimize", "{}", none, true, "null", {"minimize"}},
      {"plugin:window|toggle_maximize", "{}", none, true, "null", {"toggle_maximize"}},
      {"plugin:window|internal_toggle_maximize", "{}", none, true, "null", {"toggle_maximize"}},
      {"plugin:window|hide",
       "{}",
       [](FakeShell& s) { (void)s.create_tray({}); },
       true,
       "null",
       {"hide"}},
      // No tray icon to reopen it from: minimised, never stranded hidden.
      {"plugin:window|hide", "{}", none, true, "null", {"minimize"}},
      {"plugin:window|destroy", "{}", none, true, "null", {"destroy"}},
      {"plugin:window|minimize",
       "{}",
       [](FakeShell& s) { s.window.exists = false; },
       false,
       "window main not found",
       {}},
      {"plugin:window|is_focused",
       "{}",
       [](FakeShell& s) { s.window.exists = false; },
       false,
       "window main not found",
       {}},
      {"plugin:window|start_dragging", "{}", none, true, "null", {"begin_move_drag"}},
      {"plugin:window|start_resize_dragging",
       R"({"value":"West"})",
       none,
       true,
       "null",
       {"begin_resize_drag 6"}},
      {"plugin:window|start_resize_dragging",
       R"({"value":"NorthEast"})",
       none,
       true,
       "null",
       {"begin_resize_drag 1"}},
      {"plugin:window|start_resize_dragging",
       R"({"value":"Up"})",
       none,
       false,
       "invalid args `value` for command `plugin:window|start_resize_dragging`: expected a "
       "resize direction",
       {}},
      {"plugin:dialog|open",
       R"({"options":{"title":"Import"}})",
       none,
       true,
       "null",
       {"choose_file open Import"}},
      {"plugin:dialog|open",
       R"({"options":{"multiple":true}})",
       [](FakeShell& s) { s.chosen_file = "/home/a/b.json"; },
       true,
       R"(["/home/a/b.json"])",
       {"choose_file open "}},
      {"plugin:dialog|save",
       R"({"options":{"title":"Export","defaultPath":"x.zip"}})",
       [](FakeShell& s) { s.chosen_file = "/tmp/x.zip"; },
       true,
       R"("/tmp/x.zip")",
       {"choose_file save Export"}},
      // A folder dialog, types with and without their dot, several files chosen.
      {"plugin:dialog|open",
       R"({"options":{"title":"Backup folder","directory":true}})",
       [](FakeShell& s) { s.chosen_file = "/home/a/backups"; },
       true,
       R"("/home/a/backups")",
       {"choose_file open Backup folder [folder]"}},
      {"plugin:dialog|open",
       R"({"options":{"multiple":true,"filters":[{"name":"Images","extensions":["png",".JPG"]},{"name":"All","extensions":["*"]}]}})",
       [](FakeShell& s) {
         // Two chosen files come back as an array in the order chosen. In the expected operation,
         // ".JPG" loses its dot but keeps its case, "*" passes through unchanged, and the double
         // space after "open" surrounds the empty title.
         s.chosen_files = {"/a/1.png", "/a/2.JPG"};
       },
       true,
       R"(["/a/1.png","/a/2.JPG"])",
       {"choose_file open  [filters Images:png,JPG|All:*]"}},
      {"plugin:dialog|save",
       R"({"options":{"title":"Export","defaultPath":null,"filters":[{"name":"Archive","extensions":["zip"]}]}})",
       none,
       true,
       "null",
       {"choose_file save Export [filters Archive:zip]"}},
      // Mistyped options are refused before any dialog opens.
      {"plugin:dialog|open",
       R"({"options":{"directory":"yes"}})",
       none,
       false,
       "invalid args `options` for command `plugin:dialog|open`: `directory` is not a bool",
       {}},
      {"plugin:dialog|open",
       R"({"options":{"filters":[{"name":"Up","extensions":["../x"]}]}})",
       none,
       false,
       "invalid args `options` for command `plugin:dialog|open`: `filters` is not a list of "
       "{name, extensions} with texts",
       {}},
      {"plugin:dialog|save",
       R"({"options":{"filters":{"name":"x"}}})",
       none,
       false,
       "invalid args `options` for command `plugin:dialog|save`: `filters` is not a list of "
       "{name, extensions} with texts",
       {}},
      {"plugin:clipboard-manager|read_text",
       "{}",
       [](FakeShell& s) { (void)s.clipboard_write_text("id \"7\""); },
       true,
       R"("id \"7\"")",
       {}},
      {"plugin:clipboard-manager|read_text",
       "{}",
       [](FakeShell& s) { s.fail_clipboard("no display"); },
       false,
       "no display",
       {}},
      {"plugin:clipboard-manager|write_text",
       R"({"text":5})",
       none,
       false,
       "invalid args `text` for command `plugin:clipboard-manager|write_text`: expected a "
       "string",
       {}},
      {"plugin:shell|open",
       R"({"path":"https://example.org/a?b"})",
       none,
       true,
       "null",
       {"open_external https://example.org/a?b"}},
      {"plugin:shell|open",
       R"({"path":"MAILTO:a@b.c"})",
       none,
       true,
       "null",
       {"open_external MAILTO:a@b.c"}},
      {"plugin:shell|open",
       R"({"path":"tel:+123"})",
       none,
       true,
       "null",
       {"open_external tel:+123"}},
      {"plugin:shell|open",
       R"({"path":"file:///etc/passwd"})",
       none,
       false,
       "only http, https, mailto and tel links can be opened",
       {}},
      {"plugin:shell|open",
       R"x({"path":"javascript:alert(1)"})x",
       none,
       false,
       "only http, https, mailto and tel links can be opened",
       {}},
      {"plugin:shell|open",
       R"({"path":"/usr/bin/xterm"})",
       none,
       false,
       "only http, https, mailto and tel links can be opened",
       {}},
      {"plugin:app|version", "{}", none, true, R"("0.7.3")", {}},
      {"plugin:notification|is_permission_granted", "{}", none, true, "true", {}},
      {"plugin:updater|check", "{}", none, false, std::string(kUpdaterUnavailable), {}},
      {"plugin:updater|download_and_install",
       R"({"onEvent":{},"rid":3})",
       none,
       false,
       std::string(kUpdaterUnavailable),
       {}},
      {"plugin:window|minimize",
       "[1]",
       none,
       false,
       "invalid args for command `plugin:window|minimize`: not a JSON object",
       {}},
  };
  // Each row gets its own Fixture and FakeShell, so a tray, a clipboard text or a missing window
  // set up by one row cannot change the outcome of the next.
  for (const auto& c : cases) {
    // Names repeat between rows, so the arguments are part of the trace; rows that differ only in
    // `before` still share a trace.
    SCOPED_TRACE(c.name + " " + c.args);
    Fixture f;
    FakeShell shell;
    c.before(shell);
    auto a = call(shell, f.ctx, c.name, c.args);
    EXPECT_TRUE(a.handled);
    // This guards the dereference below. It also ends the whole test, so rows after an unanswered
    // one are not run.
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(*a.reply, std::make_pair(c.ok, c.answer));
    // Exact equality checks order and absence of extras as well as presence. Steps taken in
    // `before` must not show up here: the hide row creates a tray and still expects only "hide".
    EXPECT_EQ(shell.ops(), c.ops);
  }
}

// These three effects are read from the clipboard, the fixture's counter and the exit code instead
// of the operation log. One shell serves all three calls, with the restart last because it ends
// the loop.
TEST(PluginCalls, ClipboardWriteAndCloseAndRestartReachTheShell) {
  Fixture f;
  FakeShell shell;
  // The accented letter takes more than one byte in UTF-8, so the check below also shows that the
  // text passes from the JSON arguments to the clipboard unaltered.
  auto wrote = call(shell, f.ctx, "plugin:clipboard-manager|write_text", R"({"text":"héllo"})");
  EXPECT_EQ(wrote.reply, std::make_pair(true, std::string("null")));
  EXPECT_EQ(shell.clipboard_text(), "héllo");

  // The page's Close goes through the window's own close handling.
  auto closed = call(shell, f.ctx, "plugin:window|close", "{}");
  EXPECT_EQ(closed.reply, std::make_pair(true, std::string("null")));
  // Exactly one close shows that the callback in PluginContext ran, and ran once.
  EXPECT_EQ(f.closes, 1);

  // A restart is not answered: the loop ends with code 0.
  auto restarted = call(shell, f.ctx, "plugin:process|restart", "{}");
  // `handled` has to be true although no reply came: false would make the shell answer "not found"
  // to a call that was in fact carried out.
  EXPECT_TRUE(restarted.handled);
  EXPECT_FALSE(restarted.reply);
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST(PluginCalls, RefusedAndUnknownCallsNeverReachTheShell) {
  // A grant for one operation does not extend to its neighbours: hide and toggle_maximize are
  // granted while show and maximize are refused. The last name has no "|command" part and gets the
  // same refusal as the others.
  const std::vector<std::string> refused = {
      "plugin:window|show",
      "plugin:window|set_focus",
      "plugin:window|unminimize",
      "plugin:window|maximize",
      "plugin:dialog|message",
      "plugin:dialog|confirm",
      "plugin:shell|execute",
      "plugin:shell|spawn",
      "plugin:clipboard-manager|write_image",
      "plugin:clipboard-manager|clear",
      "plugin:fs|read_file",
      "plugin:window",
  };
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    Fixture f;
    FakeShell shell;
    // The arguments carry a usable link and a usable text, so a refusal cannot be mistaken for an
    // argument error, and a call that slipped past the grant check would have something to act on.
    auto a = call(shell, f.ctx, name, R"({"path":"https://x.y","text":"t"})");
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.reply, std::make_pair(false, "Command " + name + " not allowed by ACL"));
    EXPECT_TRUE(shell.ops().empty());
    // Clipboard writes do not appear in the operation log, as the read_text row of the table above
    // shows, so they need this check of their own.
    EXPECT_FALSE(shell.clipboard_text());
  }
  // Another window than the page's own holds no grant.
  Fixture f;
  // The table above shows minimize succeeding for "main", so the label alone causes this refusal.
  f.ctx.window_label = "other";
  FakeShell shell;
  auto a = call(shell, f.ctx, "plugin:window|minimize", "{}");
  EXPECT_EQ(a.reply, std::make_pair(
                         false, std::string("Command plugin:window|minimize not allowed by ACL")));
  EXPECT_TRUE(shell.ops().empty());

  // Granted, but no operation here: left to the shell's "not found" answer.
  Fixture g;
  // Both halves matter: returning false after replying would let the shell answer the same call a
  // second time.
  auto title = call(shell, g.ctx, "plugin:window|title", "{}");
  EXPECT_FALSE(title.handled);
  EXPECT_FALSE(title.reply);
}

}  // namespace
}  // namespace vyr_desktop
