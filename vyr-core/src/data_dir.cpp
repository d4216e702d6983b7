/*
 * Works out where the application's data lives and reads, writes and rescues the files there.
 * Saves go through files::write_file_atomic after the parent folders exist. A load ends as absent,
 * as an error or as bytes: on an error the caller can move the file away with
 * set_aside_unreadable, and on bytes it cannot parse it can store them with keep_unreadable_copy.
 * Either step belongs before the next save, which would replace the file. Secrets and UUIDs both
 * draw on crypto::fill_random.
 */
#include "data_dir.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base64.h"
#include "crypto/secret.h"
#include "json/messages.h"
#include "log.h"
#include "platform.h"

namespace vyr_core {
namespace {

// Boost.Uuid's random UUIDs drawn from the same secure per-thread generator as secrets.
struct SecureRandomSource {
  using result_type = unsigned long;
  // The declared range must match operator(), which fills every byte of v, so any value of the
  // type can come out.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() {
    result_type v = 0;
    crypto::fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  }
};

// The suffix is the current time in Unix milliseconds, so files set aside at different times stay
// side by side: at 1700000000000, peers.json becomes peers.json.unreadable-1700000000000 in the
// same folder.
stdfs::path unreadable_path_for(const stdfs::path& path) {
  return stdfs::path(fmt::format("{}.unreadable-{}", path.string(), now_unix_ms()));
}

}  // namespace

DataDirPaths data_dir_paths_new(stdfs::path root) {
  DataDirPaths p;
  p.identity = root / "identity.json";
  p.pairings = root / "pairings.json";
  p.peers = root / "peers.json";
  p.events = root / "events";
  p.blobs = root / "blobs";
  p.settings = root / "settings.json";
  // The root is moved last because the lines above still read it.
  p.root = std::move(root);
  return p;
}

Result<stdfs::path> desktop_data_dir() {
  auto folder = platform::app_data_folder();
  if (!folder) return fail("APPDATA is not set");
  return *folder / kAppIdentifier / "vyr";
}

Result<stdfs::path> cli_data_dir() {
  // An empty VYR_DATA_DIR counts as unset. A set one is used as it stands, without the identifier
  // and "vyr" appended: /data stays /data.
  if (const char* dir = std::getenv("VYR_DATA_DIR"); dir != nullptr && *dir != '\0')
    return stdfs::path(dir);
  return desktop_data_dir();
}

Result<> create_data_dir(const stdfs::path& root) {
  return files::create_dirs(root, files::kOwnerOnlyDir);
}

std::string generate_secret_b64() {
  std::array<std::uint8_t, 32> bytes;
  crypto::fill_random(bytes);
  std::string secret = base64_encode(bytes);
  // Clears the raw bytes before the array leaves scope; the returned text still holds the secret.
  crypto::wipe(bytes.data(), bytes.size());
  return secret;
}

std::string new_uuid_v4() {
  // One generator per thread, so calls need no lock.
  thread_local boost::uuids::basic_random_generator<SecureRandomSource> generate;
  return boost::uuids::to_string(generate());
}

Result<> write_data_file(const stdfs::path& path, std::string_view bytes, FileSecrecy secrecy) {
  if (path.has_parent_path()) {
    if (auto r = files::create_dirs(path.parent_path(), files::kOwnerOnlyDir); !r) return r;
  }
  files::AtomicWrite how;
  // For kPlain the mode stays unset, and a rewrite then keeps the mode of the existing file.
  if (secrecy == FileSecrecy::kSecret) how.mode = files::kOwnerOnlyFile;
  return files::write_file_atomic(path, bytes, how);
}

Result<std::optional<std::string>> read_data_file(const stdfs::path& path) {
  std::error_code ec;
  // Tested before ec, because status may report a missing path there too, and an absent file would
  // then become an error.
  if (stdfs::status(path, ec).type() == stdfs::file_type::not_found) return std::nullopt;
  if (ec) return fail(ec);
  auto bytes = files::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

bool set_aside_unreadable(const stdfs::path& path, const Error& why, std::string_view log_target,
                          std::string_view consequence) {
  auto& log = log::logger(log_target);
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (st.type() == stdfs::file_type::not_found) return true;
  // A file we cannot read now may be readable later (its mode fixed): move it out of the
  // way of the next save instead of letting the save replace it.
  if (stdfs::is_regular_file(st)) {
    stdfs::path aside = unreadable_path_for(path);
    stdfs::rename(path, aside, ec);
    if (!ec) {
      log.warn("could not read {}: {}; moved it to {}; {}", path.string(), why, aside.string(),
               consequence);
      return true;
    }
  }
  // Reached when the path is not a regular file or the rename failed; false tells the caller that
  // a save would still meet the old entry.
  log.warn("could not read {}: {}; {}", path.string(), why, consequence);
  return false;
}

Result<stdfs::path> keep_unreadable_copy(const stdfs::path& path, std::string_view bytes,
                                         const Error& why, std::string_view log_target,
                                         std::string_view consequence, FileSecrecy secrecy) {
  auto& log = log::logger(log_target);
  // A parse error can quote strings found in the file, so only the redacted text goes to the log.
  const std::string reason = json::redact_found_strings(why.render());
  stdfs::path aside = unreadable_path_for(path);
  files::AtomicWrite how;
  if (secrecy == FileSecrecy::kSecret) how.mode = files::kOwnerOnlyFile;
  if (auto r = files::write_file_atomic(aside, bytes, how); !r) {
    log.warn("{} is not valid: {}; could not keep a copy as {}: {}; {}", path.string(), reason,
             aside.string(), r.error(), consequence);
    // The error is moved out only after the warning above has printed it.
    return std::unexpected(std::move(r.error()));
  }
  log.warn("{} is not valid: {}; kept a copy as {}; {}", path.string(), reason, aside.string(),
           consequence);
  return aside;
}

}  // namespace vyr_core
