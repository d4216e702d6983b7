/*
 * Runs the window and tray rules against a fake shell that records the operations called on it.
 * Both tests walk a table: each row sets up a fresh shell, performs one event and compares the
 * recorded operations in order. Cases that do not fit a row, a missing state and the exit code,
 * follow each loop.
 */
#include "shell/window_rules.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace vyr_desktop {
namespace {

using testing::FakeShell;
using testing::TestApp;
using Ops = std::vector<std::string>;
using vyr_shell::ButtonState;
using vyr_shell::MouseButton;
using vyr_shell::TrayIconEvent;

TEST(CloseRequest, FollowsTheTwoPreferenceFlags) {
  struct Case {
    std::string prefs;
    bool tray;
    // The expected return value: true when the close request is swallowed.
    bool kept_open;
    Ops ops;
    std::size_t close_events;
  };
  // The first row sets both flags and expects a hide with no event, so closeToTray wins. The empty
  // preferences expect one event, so asking is the default.
  const std::vector<Case> cases = {
      {R"({"closeToTray":true,"askCloseToTray":true})", true, true, {"hide"}, 0},
      {R"({"closeToTray":true,"askCloseToTray":false})", false, true, {"minimize"}, 0},
      {R"({"closeToTray":false,"askCloseToTray":false})", true, false, {}, 0},
      {R"({})", true, true, {}, 1},
      {R"({})", false, true, {}, 1},
  };
  for (const auto& c : cases) {
    TestApp app({.prefs_json = c.prefs, .tray_available = c.tray});
    EXPECT_EQ(on_main_window_close_requested(app.shell(), app.state().get()), c.kept_open)
        << c.prefs;
    EXPECT_EQ(app.shell().ops(), c.ops) << c.prefs;
    auto emits = app.shell().emits();
    // The page tells what its choice will do from whether a tray icon can bring it back.
    const std::string payload = c.tray ? R"({"trayIcon":true})" : R"({"trayIcon":false})";
    // Counts only events whose payload matches this row's tray setting, so an event with the wrong
    // trayIcon value would be counted as 0 and fail the rows that expect 1.
    std::size_t closes =
        std::count(emits.begin(), emits.end(), testing::Emitted{"close-requested", payload});
    EXPECT_EQ(closes, c.close_events) << c.prefs;
  }
  // A null state must act like the defaults: the window stays open and the one event goes out.
  FakeShell no_state;
  EXPECT_TRUE(on_main_window_close_requested(no_state, nullptr));
  EXPECT_EQ(no_state.emits().size(), 1u);
}

TEST(Tray, OnlyTheLeftReleaseTogglesAndTheItemsShowOrQuit) {
  struct Case {
    std::string name;
    // The four flags are, in order: the window exists, is visible, is focused, is minimised.
    FakeShell::Window before;
    std::function<void(FakeShell&)> act;
    Ops ops;
  };
  const TrayIconEvent left_up{TrayIconEvent::Kind::kClick, MouseButton::kLeft, ButtonState::kUp};
  // These two build the row's action; the event or id is captured by value because the lambda runs
  // later, in the loop.
  auto icon = [](TrayIconEvent e) { return [e](FakeShell& s) { on_tray_icon_event(s, e); }; };
  auto item = [](std::string id) { return [id](FakeShell& s) { on_tray_menu_event(s, id); }; };
  const std::vector<Case> cases = {
      {"visible and focused hides", {true, true, true, false}, icon(left_up), {"hide"}},
      {"visible behind others comes forward",
       {true, true, false, false},
       icon(left_up),
       {"show", "unminimize", "set_focus"}},
      {"minimised is restored",
       {true, true, false, true},
       icon(left_up),
       {"show", "unminimize", "set_focus"}},
      {"press does nothing",
       {true, true, true, false},
       icon({TrayIconEvent::Kind::kClick, MouseButton::kLeft, ButtonState::kDown}),
       {}},
      {"right button does nothing",
       {true, true, true, false},
       icon({TrayIconEvent::Kind::kClick, MouseButton::kRight, ButtonState::kUp}),
       {}},
      {"double click does nothing",
       {true, true, true, false},
       icon({TrayIconEvent::Kind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp}),
       {}},
      {"hover does nothing", {true, true, true, false}, icon({TrayIconEvent::Kind::kEnter}), {}},
      {"no window, nothing", {false, true, true, false}, icon(left_up), {}},
      {"show on hidden minimised",
       {true, false, false, true},
       item("tray_show"),
       {"show", "unminimize", "set_focus"}},
      {"quit exits", {true, true, true, false}, item("tray_quit"), {"exit"}},
      {"other id ignored", {true, true, true, false}, item("tray_other"), {}},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.window = c.before;
    c.act(shell);
    EXPECT_EQ(shell.ops(), c.ops) << c.name;
  }
  // The table only sees that "exit" was called; this checks the code passed to it.
  FakeShell shell;
  on_tray_menu_event(shell, "tray_quit");
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace vyr_desktop
