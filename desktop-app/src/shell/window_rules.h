#pragma once
// The window and tray rules: what a close request, a tray click and the tray's two items do
// to the window "main". All run on the main thread over the shell interface; every window
// operation that fails is ignored and the next one still runs.
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace vyr_desktop {

struct AppState;

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayShow = "tray_show";
inline constexpr const char* kTrayQuit = "tray_quit";

// Shows, un-minimises and focuses the window.
void show_main_window(vyr_shell::Shell& shell);
// Hides the window when it is visible and focused, else shows it.
void toggle_main_window(vyr_shell::Shell& shell);
// Hides the window `label`, or minimises it when there is no tray to bring it back from;
// false when the window is missing or the operation failed.
bool hide_or_minimize(vyr_shell::Shell& shell, std::string_view label);
void hide_or_minimize_main(vyr_shell::Shell& shell);

// A close request of "main": true keeps the window open. closeToTray hides it (or minimises
// it, see above); else askCloseToTray sends "close-requested" with {"trayIcon": whether
// there is a tray icon to reopen it from}; else the window closes. Without a state the
// flags read (false, true).
bool on_main_window_close_requested(vyr_shell::Shell& shell, const AppState* state);

// The left button's release toggles the window; everything else is ignored.
void on_tray_icon_event(vyr_shell::Shell& shell, const vyr_shell::TrayIconEvent& event);
// "tray_show" shows the window, "tray_quit" exits with 0; other ids are ignored.
void on_tray_menu_event(vyr_shell::Shell& shell, const std::string& item_id);

}  // namespace vyr_desktop
