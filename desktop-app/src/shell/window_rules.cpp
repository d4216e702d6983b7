/*
 * Turns close requests, tray clicks and tray menu choices into calls on the shell passed in,
 * keeping nothing between events. The handlers pick the case and leave window changes to the show,
 * toggle and hide helpers, which do nothing when the window is missing. The close handler's return
 * value tells its caller whether the window stays open.
 */
#include "shell/window_rules.h"

#include "app/app_state.h"

namespace vyr_desktop {

void show_main_window(vyr_shell::Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.show(kMainWindow);
  (void)shell.unminimize(kMainWindow);
  (void)shell.set_focus(kMainWindow);
}

void toggle_main_window(vyr_shell::Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  // A failed visibility query counts as hidden and a failed focus query as unfocused, so in doubt
  // the window is shown.
  bool visible = shell.is_visible(kMainWindow).value_or(false);
  auto focused = shell.is_focused(kMainWindow);
  if (visible && focused && *focused) {
    (void)shell.hide(kMainWindow);
    return;
  }
  show_main_window(shell);
}

bool hide_or_minimize(vyr_shell::Shell& shell, std::string_view label) {
  if (!shell.has_window(label)) return false;
  // A hidden window with no tray icon to show it again could only be ended, not reopened.
  return shell.has_tray() ? shell.hide(label) : shell.minimize(label);
}

void hide_or_minimize_main(vyr_shell::Shell& shell) { (void)hide_or_minimize(shell, kMainWindow); }

bool on_main_window_close_requested(vyr_shell::Shell& shell, const AppState* state) {
  auto [close_to_tray, ask] = read_close_flags(state);
  // Tested before ask: with both flags set the window hides and no event is sent.
  if (close_to_tray) {
    hide_or_minimize_main(shell);
    return true;
  }
  if (ask) {
    (void)shell.emit("close-requested",
                     shell.has_tray() ? R"({"trayIcon":true})" : R"({"trayIcon":false})");
    return true;
  }
  return false;
}

void on_tray_icon_event(vyr_shell::Shell& shell, const vyr_shell::TrayIconEvent& event) {
  if (event.kind == vyr_shell::TrayIconEvent::Kind::kClick &&
      event.button == vyr_shell::MouseButton::kLeft && event.state == vyr_shell::ButtonState::kUp) {
    toggle_main_window(shell);
  }
}

void on_tray_menu_event(vyr_shell::Shell& shell, const std::string& item_id) {
  if (item_id == kTrayShow) {
    show_main_window(shell);
  } else if (item_id == kTrayQuit) {
    shell.exit(0);
  }
}

}  // namespace vyr_desktop
