/*
 * Finds per-user folders from environment variables first and the user database last, and keeps
 * the log-in entry as a plain file whose presence is the whole state. Enabling, disabling and
 * querying all go through autostart_entry_path(), so they agree on the file as long as the
 * environment stays the same between calls. Nothing is cached.
 */
#include "os/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <cerrno>
#include <system_error>

#include "os/files.h"
#include "text/utf8.h"

namespace vyr_core::platform {
namespace {

// The view points into the environment itself, so a later setenv of the same name can leave it
// dangling; callers copy it into a path at once. It is never empty, which lets them call front()
// without a check.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  // sysconf answers -1 when it knows no limit; the fallback size is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> autostart_entry_path() {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
    return std::filesystem::path(*xdg) / "autostart" / "vyr.desktop";
  if (auto home = home_folder()) return *home / ".config" / "autostart" / "vyr.desktop";
  return std::nullopt;
}

}  // namespace

std::string desktop_entry_exec(std::string_view executable) {
  std::string out = "\"";
  for (char c : executable) {
    // Example: a$b% comes out as "a\$b%%", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<> set_launch_on_startup(bool enabled) {
  const auto entry = autostart_entry_path();
  if (!entry) return fail("no home folder for the start-up entry");
  std::error_code ec;
  if (!enabled) {
    if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
      return fail(std::error_code(errno, std::system_category()));
    return {};
  }
  // Read before the folder is created, so that a failure here leaves nothing on disk.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec);
  std::filesystem::create_directories(entry->parent_path(), ec);
  if (ec) return fail(ec);
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Vyr\nExec=" + desktop_entry_exec(exe.string()) +
      "\n";
  return files::write_file_atomic(*entry, text);
}

bool launch_on_startup_enabled() {
  const auto entry = autostart_entry_path();
  if (!entry) return false;
  std::error_code ec;
  // The error_code overload turns a failed query into false instead of an exception.
  return std::filesystem::exists(*entry, ec) && !ec;
}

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
  if (!utf8_is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace vyr_core::platform
