#pragma once
// What the data directory needs of the operating system: where the user's application
// data lives, what the machine is called and whether the desktop starts with the session. One
// source file per platform (platform_linux.cpp); callers stay free of platform tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace vyr_core::platform {

// The user's application data folder, shared by every mode so that the desktop and the
// command line find the same data. Linux: $APPDATA when set, else $XDG_DATA_HOME when set
// to an absolute path, else $HOME/.local/share (the home folder from the user database
// when HOME is unset). Empty variables count as unset. None when nothing resolves.
std::optional<std::filesystem::path> app_data_folder();

// The machine's host name as the system reports it, an empty one included; none when the
// system cannot tell or the name is not valid UTF-8 (it ends up in JSON files).
std::optional<std::string> host_name();

// The session's start-up entry that launches the desktop app at log-in. Linux: the file
// "vyr.desktop" in $XDG_CONFIG_HOME/autostart ($HOME/.config when unset or not absolute):
//   [Desktop Entry]
//   Type=Application
//   Name=Vyr
//   Exec="<path of the running executable>"
// Enabling writes it through a temporary file (creating the folder); disabling removes it,
// and an entry already gone is no error. Errors are the system's text.
Result<> set_launch_on_startup(bool enabled);
// Whether the entry exists; false when that cannot be told. Never blocks on anything but
// one metadata query, never prints.
bool launch_on_startup_enabled();

// The Exec= value that runs `executable`: the path in double quotes, with '"', '`', '$' and
// '\\' escaped by a backslash and '%' doubled, as desktop entries require.
std::string desktop_entry_exec(std::string_view executable);

}  // namespace vyr_core::platform
