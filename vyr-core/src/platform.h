#pragma once
// What the data directory needs of the operating system: where the user's application
// data lives and what the machine is called. One source file per platform
// (platform_linux.cpp); callers stay free of platform tests.

#include <filesystem>
#include <optional>
#include <string>

namespace vyr_core::platform {

// The user's application data folder, shared by every mode so that the desktop and the
// command line find the same data. Linux: $APPDATA when set, else $XDG_DATA_HOME when set
// to an absolute path, else $HOME/.local/share (the home folder from the user database
// when HOME is unset). Empty variables count as unset. None when nothing resolves.
std::optional<std::filesystem::path> app_data_folder();

// The machine's host name as the system reports it, an empty one included; none when the
// system cannot tell or the name is not valid UTF-8 (it ends up in JSON files).
std::optional<std::string> host_name();

}  // namespace vyr_core::platform
