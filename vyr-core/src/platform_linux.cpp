/*
 * Finds the data folder and the host name from the environment, the user database and the system,
 * turning each failure into an empty optional.
 */
#include "platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/read.h"

namespace vyr_core::platform {
namespace {

// The view points into the process environment, so callers copy it into a path at once.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; the buffer then gets 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user id without an entry still returns 0 but leaves found null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0')
    return std::nullopt;
  // pw_dir points into buf, so the path has to copy it before the buffer goes.
  return std::filesystem::path(pw.pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() {
  if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata);
  // A relative XDG_DATA_HOME is invalid by its own rules and is ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->front() == '/')
    return std::filesystem::path(*xdg);
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
  std::string name(buf);
  if (!json::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace vyr_core::platform
