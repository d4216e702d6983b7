/*
 * Produces the server's configuration by laying the values of a TOML file over built-in defaults.
 * `load_server_config` accepts that the file is absent and otherwise hands over to
 * `read_server_config_file`, which reads the text, checks its encoding, parses it, warns about
 * unknown keys and converts the table. The small typed readers share one rule: an absent key
 * leaves the caller's value alone, and a wrong one yields an error with its position. The first
 * such error ends the conversion, so no partly filled configuration is returned.
 */
#include "config.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "log.h"
#include "os/files.h"
#include "os/platform.h"
#include "text/utf8.h"

namespace vyr_server {
namespace {

namespace stdfs = std::filesystem;
using vyr_core::Error;

constexpr std::string_view kLogTarget = "vyr_server";
constexpr std::uint64_t kMaxDownloadLimitMb = 1024;

std::string position_of(const toml::source_region& where) {
  return fmt::format("line {}, column {}", where.begin.line, where.begin.column);
}

// A node of the wrong type: the key, what it needed and where the value stands.
Error wrong_type(std::string_view key, std::string_view expected, const toml::node& node) {
  return Error(fmt::format("invalid type for `{}`: expected {} at {}", key, expected,
                           position_of(node.source())));
}

// `out` must hold the default before the call, since it is changed just when the key is present
// and valid. The other readers work the same way.
Result<> read_text_key(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (!node) return {};
  if (!node->is_string()) return std::unexpected(wrong_type(key, "a string", *node));
  out = node->as_string()->get();
  return {};
}

// Presence is tested here because `read_text_key` also succeeds for an absent key, which would
// turn "not set" into an empty path. A key set to empty text does give a present, empty path.
Result<> read_path_key(const toml::table& table, std::string_view key,
                       std::optional<stdfs::path>& out) {
  std::string text;
  if (!table.get(key)) return {};
  if (auto r = read_text_key(table, key, text); !r) return r;
  out = stdfs::path(text);
  return {};
}

Result<> read_bool_key(const toml::table& table, std::string_view key, bool& out) {
  const toml::node* node = table.get(key);
  if (!node) return {};
  // No conversion takes place: `"true"` in quotes is a string and is refused.
  if (!node->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", *node));
  out = node->as_boolean()->get();
  return {};
}

// An integer in [min, max].
Result<> read_integer_key(const toml::table& table, std::string_view key, std::int64_t min,
                          std::int64_t max, std::int64_t& out) {
  const toml::node* node = table.get(key);
  if (!node) return {};
  if (!node->is_integer()) return std::unexpected(wrong_type(key, "an integer", *node));
  const std::int64_t value = node->as_integer()->get();
  // Both ends are allowed. For `port`, 65535 passes and 65536 gives "invalid value 65536 for
  // `port`: expected 0..65535" with its position.
  if (value < min || value > max) {
    return std::unexpected(Error(fmt::format("invalid value {} for `{}`: expected {}..{} at {}",
                                             value, key, min, max, position_of(node->source()))));
  }
  out = value;
  return {};
}

// Must match the keys read in `config_from_table`. A key that is read there but absent here would
// take effect and still be reported as ignored.
constexpr std::array<std::string_view, 10> kKnownKeys = {"device_name",
                                                         "port",
                                                         "data_dir",
                                                         "whisper_dir",
                                                         "discoverable",
                                                         "transcription_enabled",
                                                         "sync_transport_mode",
                                                         "automatic_file_download_limit_mb",
                                                         "pear_runtime_path",
                                                         "pear_bundle_path"};

// A misspelt key would otherwise leave its setting at the default without a word. In the
// file's order: the table keeps its keys sorted.
void warn_unknown_keys(const toml::table& table, const stdfs::path& path) {
  std::vector<std::pair<toml::source_index, std::string_view>> unknown;
  for (const auto& [key, node] : table) {
    // Just the top level is walked, so an unknown sub-table gives one warning for its name and
    // none for its contents.
    if (std::ranges::find(kKnownKeys, key.str()) == kKnownKeys.end())
      unknown.emplace_back(key.source().begin.line, key.str());
  }
  std::ranges::sort(unknown);
  for (const auto& [line, key] : unknown) {
    vyr_core::log::logger(kLogTarget)
        .warn("config {}: unknown key `{}` at line {} is ignored", path.string(), key, line);
  }
}

// `r` carries the first failure, and each later step is skipped once it is set. With several bad
// values the order of the calls here, not the order in the file, decides which one is reported.
Result<Config> config_from_table(const toml::table& table) {
  Config c = default_server_config();
  // The reader works with 64-bit signed numbers, so both integers go through wide copies. They
  // start at the defaults, which keeps those when the keys are absent.
  std::int64_t port = c.port;
  std::int64_t limit = static_cast<std::int64_t>(c.automatic_file_download_limit_mb);
  std::optional<stdfs::path> data_dir;
  std::string mode_name;
  Result<> r = read_text_key(table, "device_name", c.device_name);
  if (r) r = read_integer_key(table, "port", 0, 65535, port);
  if (r) r = read_path_key(table, "data_dir", data_dir);
  if (r) r = read_path_key(table, "whisper_dir", c.whisper_dir);
  if (r) r = read_bool_key(table, "discoverable", c.discoverable);
  if (r) r = read_bool_key(table, "transcription_enabled", c.transcription_enabled);
  if (r) r = read_text_key(table, "sync_transport_mode", mode_name);
  // Without this test a missing key would leave the name empty, and the empty text would be looked
  // up as a mode.
  if (r && table.get("sync_transport_mode")) {
    auto mode = vyr_core::sync_transport_mode_from_name(mode_name);
    if (!mode) {
      r = std::unexpected(
          std::move(mode.error())
              .context(fmt::format("invalid value for `sync_transport_mode` at {}",
                                   position_of(table.get("sync_transport_mode")->source()))));
    } else {
      c.sync_transport_mode = *mode;
    }
  }
  if (r) {
    // The lower bound of 0 protects the later cast to an unsigned type, where -1 would become a
    // huge limit. There is no practical upper bound, because the cap is applied when the limit is
    // turned into bytes.
    r = read_integer_key(table, "automatic_file_download_limit_mb", 0,
                         std::numeric_limits<std::int64_t>::max(), limit);
  }
  if (r) r = read_path_key(table, "pear_runtime_path", c.pear_runtime_path);
  if (r) r = read_path_key(table, "pear_bundle_path", c.pear_bundle_path);
  if (!r) return std::unexpected(std::move(r.error()));
  // Nothing is lost in this cast, since the value was checked to be within 0..65535 or is still
  // the default.
  c.port = static_cast<std::uint16_t>(port);
  c.automatic_file_download_limit_mb = static_cast<std::uint64_t>(limit);
  if (data_dir) c.data_dir = std::move(*data_dir);
  return c;
}

}  // namespace

// The fallback "." is relative, so the paths built from it then depend on the directory the
// process was started in.
stdfs::path server_base_folder() {
  return vyr_core::platform::app_data_folder().value_or(stdfs::path("."));
}

Config default_server_config() {
  Config c;
  auto host = vyr_core::platform::host_name();
  c.device_name = host ? fmt::format("{} (vyr-server)", *host) : "Vyr Server";
  c.data_dir = server_base_folder() / "vyr-server" / "data";
  return c;
}

stdfs::path default_server_config_path() {
  return server_base_folder() / "vyr-server" / "config.toml";
}

Result<Config> load_server_config(const stdfs::path& path) {
  // With an error code the lookup reports trouble through `ec` and does not throw. It settles just
  // whether something is there, not whether it can be read.
  std::error_code ec;
  (void)stdfs::status(path, ec);
  if (ec) {
    // Only a file that is not there means "use the defaults"; a folder we may not search
    // or a broken link is the operator's mistake to hear about.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      // This is also reached when a part of the path that should be a folder is a file.
      Config defaults = default_server_config();
      vyr_core::log::logger(kLogTarget)
          .warn("no config at {} — using defaults (data_dir {}). Write one to customize.",
                path.string(), defaults.data_dir.string());
      return defaults;
    }
    return std::unexpected(
        vyr_core::error_from(ec).context(fmt::format("read config {}", path.string())));
  }
  vyr_core::log::logger(kLogTarget).info("config: {}", path.string());
  // A file that disappears after the lookup above is reported as a read error and no longer
  // replaced by the defaults.
  return read_server_config_file(path);
}

Result<Config> read_server_config_file(const stdfs::path& path) {
  auto text = vyr_core::files::read_file(path);
  // Bad encoding is turned into a failed read, so it gets the same "read config" context as an
  // unreadable file and never reaches the TOML parser.
  if (text && !vyr_core::utf8_is_valid(*text)) {
    text = std::unexpected(Error("stream did not contain valid UTF-8"));
  }
  if (!text) {
    return std::unexpected(
        std::move(text.error()).context(fmt::format("read config {}", path.string())));
  }
  // This form of the result exists when toml++ is built without exceptions: a syntax error makes
  // it test false. With exceptions on, `parse` would return a table and throw.
  toml::parse_result doc = toml::parse(*text, path.string());
  if (!doc) {
    const toml::parse_error& e = doc.error();
    return std::unexpected(Error(fmt::format("{} at {}", e.description(), position_of(e.source())))
                               .context(fmt::format("parse config {}", path.string())));
  }
  // Runs before the conversion, so misspelt keys are reported even when a wrong value then makes
  // the load fail.
  warn_unknown_keys(doc.table(), path);
  return vyr_core::with_context(config_from_table(doc.table()),
                                fmt::format("parse config {}", path.string()));
}

// Checks just that both keys were set. Whether the paths exist is not looked at, and an empty path
// counts as set.
Result<std::pair<stdfs::path, stdfs::path>> validate_server_pear_paths(const Config& config) {
  if (!config.pear_runtime_path) {
    return vyr_core::fail("pear_runtime_path is required when Pear transport is enabled");
  }
  if (!config.pear_bundle_path) {
    return vyr_core::fail("pear_bundle_path is required when Pear transport is enabled");
  }
  return std::pair{*config.pear_runtime_path, *config.pear_bundle_path};
}

std::uint64_t automatic_file_download_limit_bytes(const Config& config) {
  // The cap comes before the multiplication, so even the largest configured value cannot overflow.
  // 100 gives 104857600 bytes, 5000 is cut to 1024 and gives 1073741824, and 0 stays 0.
  return std::min(config.automatic_file_download_limit_mb, kMaxDownloadLimitMb) * 1024 * 1024;
}

}  // namespace vyr_server
