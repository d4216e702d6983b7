#pragma once
// Test helpers for the modes of what a program leaves on disk.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vyr_core::testing {

// Sets the process's umask for one scope and puts the old one back after it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Every entry under `root`, `root` itself included, that is not owner-only (a folder 0700,
// a file 0600), as "<path relative to root> <octal mode>"; links are not followed. Empty
// when the whole tree is private.
inline std::vector<std::string> entries_not_owner_only(const std::filesystem::path& root) {
  std::vector<std::string> found;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
      found.push_back(
          fmt::format("{} {:o}", std::filesystem::relative(p, root).string(), st.st_mode & 07777));
  };
  check(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec))
    check(it->path());
  return found;
}

}  // namespace vyr_core::testing
