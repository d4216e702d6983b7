#include "profile/data_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "crypto/secret.h"
#include "json/error_texts.h"
#include "log.h"
#include "os/platform.h"

namespace vyr_core {
namespace {

// Boost.Uuid's random UUIDs drawn from the same secure per-thread generator as secrets.
struct SecureRandomSource {
  using result_type = unsigned long;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() {
    result_type v = 0;
    crypto::fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  }
};

constexpr std::string_view kDataDirLogTarget = "vyr_core::data_dir";

// The files saved whole in the root: the only ones whose temporary files the start-up
// sweep may remove.
constexpr std::array<std::string_view, 7> kSavedMembers = {
    "identity.json",      "settings.json", "pairings.json",      "peers.json",
    "desktop_prefs.json", "pear-seed.txt", "pear-public-key.txt"};

// Whether `name` is a saved member or the copy kept of an unreadable one
// ("<member>.unreadable-<ms>").
bool is_saved_member(std::string_view name) {
  constexpr std::string_view kUnreadable = ".unreadable-";
  if (auto at = name.rfind(kUnreadable); at != std::string_view::npos) {
    const std::string_view ms = name.substr(at + kUnreadable.size());
    if (ms.empty() ||
        !std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    name = name.substr(0, at);
  }
  return std::find(kSavedMembers.begin(), kSavedMembers.end(), name) != kSavedMembers.end();
}

// A name no kept copy has yet: two damaged versions set aside in one millisecond must not
// land on one name, the second replacing the first.
stdfs::path unreadable_path_for(const stdfs::path& path) {
  for (std::int64_t ms = now_unix_ms();; ++ms) {
    stdfs::path aside(fmt::format("{}.unreadable-{}", path.string(), ms));
    std::error_code ec;  // a name that cannot be looked at is tried as free: the write tells
    if (!stdfs::exists(stdfs::symlink_status(aside, ec))) return aside;
  }
}

// A copy already kept of `path` holding exactly `bytes`: while the damage stays, each start
// reads the same bytes, and one copy of them is enough.
std::optional<stdfs::path> kept_copy_of(const stdfs::path& path, std::string_view bytes) {
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::error_code ec;
  stdfs::directory_iterator it(path.parent_path(), ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_saved_member(name)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->file_size(type_ec) != bytes.size() || type_ec)
      continue;
    auto kept = files::read_file(it->path());
    if (kept && *kept == bytes) return it->path();
  }
  return std::nullopt;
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
  p.root = std::move(root);
  return p;
}

Result<stdfs::path> desktop_data_dir() {
  auto folder = platform::app_data_folder();
  if (!folder) return fail("APPDATA is not set");
  return *folder / kAppIdentifier / "vyr";
}

Result<stdfs::path> cli_data_dir() {
  if (const char* dir = std::getenv("VYR_DATA_DIR"); dir != nullptr) return stdfs::path(dir);
  return desktop_data_dir();
}

Result<> create_data_dir(const stdfs::path& root) {
  if (auto made = files::create_dirs(root, files::kOwnerOnlyDir); !made) {
    return std::unexpected(
        std::move(made.error()).context(fmt::format("create data dir {}", root.string())));
  }
  // A folder made by an older version or by hand under a wide umask would still let
  // others list the profile and read whatever was made in it before.
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  if (::chmod(root.c_str(), st.st_mode & 07700) != 0)
    log::logger(kDataDirLogTarget)
        .warn("could not make {} private: {}", root.string(),
              std::error_code(errno, std::system_category()).message());
  return {};
}

void remove_stale_temp_files(const stdfs::path& root, std::int64_t now_ms) {
  std::error_code ec;
  stdfs::directory_iterator it(root.empty() ? stdfs::path(".") : root, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    auto target = files::temp_target_name(name);
    if (!target || !is_saved_member(*target)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t modified_ms =
        std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (now_ms - modified_ms <= kStaleTempFileAgeMs) continue;
    const stdfs::path path = root / name;
    if (std::error_code removed; stdfs::remove(path, removed) && !removed)
      log::logger(kDataDirLogTarget).debug("removed stale temporary file {}", path.string());
  }
}

std::string generate_secret_b64() { return crypto::random_base64(32); }

std::string new_uuid_v4() {
  thread_local boost::uuids::basic_random_generator<SecureRandomSource> generate;
  return boost::uuids::to_string(generate());
}

Result<> write_data_file(const stdfs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    if (auto r = files::create_dirs(path.parent_path(), files::kOwnerOnlyDir); !r) return r;
  }
  // Exactly 0600 even over a file an older version left wider.
  return files::write_file_atomic(path, bytes, {.mode = files::kOwnerOnlyFile});
}

Result<std::optional<std::string>> read_data_file(const stdfs::path& path) {
  std::error_code ec;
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
  log.warn("could not read {}: {}; {}", path.string(), why, consequence);
  return false;
}

Result<stdfs::path> keep_unreadable_copy(const stdfs::path& path, std::string_view bytes,
                                         const Error& why, std::string_view log_target,
                                         std::string_view consequence) {
  auto& log = log::logger(log_target);
  const std::string reason = json::redact_found_strings(why.render());
  if (auto kept = kept_copy_of(path, bytes)) {
    log.warn("{} is not valid: {}; its copy is kept as {}; {}", path.string(), reason,
             kept->string(), consequence);
    return *kept;
  }
  stdfs::path aside = unreadable_path_for(path);
  if (auto r = files::write_file_atomic(aside, bytes, {.mode = files::kOwnerOnlyFile}); !r) {
    log.warn("{} is not valid: {}; could not keep a copy as {}: {}; {}", path.string(), reason,
             aside.string(), r.error(), consequence);
    return std::unexpected(std::move(r.error()));
  }
  log.warn("{} is not valid: {}; kept a copy as {}; {}", path.string(), reason, aside.string(),
           consequence);
  return aside;
}

}  // namespace vyr_core
