#pragma once
// The server mode's configuration, config.toml: ten top-level keys, each optional.
//
//   device_name = "attic (vyr-server)"      # name of a newly made identity and sent to peers
//   port = 8765                             # sync server TCP port, 0..65535
//   data_dir = "/home/u/.local/share/vyr-server/data"
//   whisper_dir = "/opt/whisper"            # none: <data_dir>/whisper
//   discoverable = false                    # mDNS announcement
//   transcription_enabled = false
//   sync_transport_mode = "localOnly"       # localOnly, pearOnly, localPreferred, pearPreferred
//   automatic_file_download_limit_mb = 100  # MiB; the effective limit is capped at 1024
//   pear_runtime_path = "..."               # none: the executable's default
//   pear_bundle_path = "..."
//
// A missing key takes its default; unknown keys and every sub-table are ignored, each with a
// warning that names it and its line. Paths are taken as written. The file is only read,
// never written: a missing one at the default path means defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "errors.h"
#include "profile/settings.h"

namespace vyr_server {

using vyr_core::Result;
using vyr_core::SyncTransportMode;

struct Config {
  std::string device_name;
  std::uint16_t port = 8765;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> whisper_dir;
  bool discoverable = false;
  bool transcription_enabled = false;
  SyncTransportMode sync_transport_mode = SyncTransportMode::localOnly;
  std::uint64_t automatic_file_download_limit_mb = 100;
  std::optional<std::filesystem::path> pear_runtime_path;
  std::optional<std::filesystem::path> pear_bundle_path;

  friend bool operator==(const Config&, const Config&) = default;
};

// The folder above vyr-server/: the user's application data folder, or "." when the
// platform resolves none.
std::filesystem::path server_base_folder();

// Every key at its default: "<host name> (vyr-server)" (or "Vyr Server"), port 8765, the
// data in <base>/vyr-server/data.
Config default_server_config();
// <base>/vyr-server/config.toml.
std::filesystem::path default_server_config_path();

// The file at `path`, or the defaults (with a warning) when nothing is there. Any other
// trouble finding the file is "read config <path>: <cause>".
Result<Config> load_server_config(const std::filesystem::path& path);
// Errors: "read config <path>: <cause>" (unreadable, a folder, not UTF-8) and
// "parse config <path>: <reader's message with line and column>" (syntax, a wrong type, an
// out-of-range integer, an unknown transport mode). A file named on the command line is
// read with this: its absence is an error too.
Result<Config> read_server_config_file(const std::filesystem::path& path);

// The two Pear paths, or which one is missing (the runtime path is checked first).
Result<std::pair<std::filesystem::path, std::filesystem::path>> validate_server_pear_paths(
    const Config& config);

// The automatic download limit in bytes: min(limit_mb, 1024) MiB.
std::uint64_t automatic_file_download_limit_bytes(const Config& config);

}  // namespace vyr_server
