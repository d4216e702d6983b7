#pragma once
// A window launch that finds its data folder taken: the name by which it asks the window
// holding the folder to come forward, and what it tells the user when no window answers
// (the command line or the daemon holds the folder, or there is no session bus to ask over).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyr_desktop {

// The application id of the window on `data_dir`: `identifier` and a digest of the folder's
// path, so that two profiles' windows on one desktop never answer for each other. Always a
// valid application id for a valid `identifier`; the same for the same folder in every run.
std::string desktop_instance_id(std::string_view identifier, const std::filesystem::path& data_dir);

// The command line of the process whose id the folder's lock file holds ("vyr-desktop
// client sync --seconds 30"), the program's file name first, control characters escaped;
// none when the file names no process that still runs.
std::optional<std::string> folder_holder_command(const std::filesystem::path& data_dir);

// The dialog's headline and details for `refusal` (the lock's error text) and the holder.
struct FolderInUseMessage {
  std::string headline;
  std::string details;
};
FolderInUseMessage folder_in_use_message(std::string_view refusal,
                                         const std::optional<std::string>& holder);

}  // namespace vyr_desktop
