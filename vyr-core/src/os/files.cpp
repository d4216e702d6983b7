/*
 * Reads, writes and replaces whole files, and creates folders with exact modes. An atomic write
 * goes through a temporary file: write_new_file fills it, replace_file renames it over the target,
 * and with flush the file is synced before the rename and its folder after it. temp_path_beside
 * makes the default temporary names and temp_target_name recognises them again. Descriptors are
 * held by FileFd, so early returns on errors do not leak them.
 */
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "os/files_internal.h"

namespace vyr_core::files {

namespace {

using detail::fail_errno;

// Closes the descriptor on every path out of a function.
class FileFd {
 public:
  explicit FileFd(int fd) : fd_(fd) {}
  ~FileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  int get() const { return fd_; }
  // Closes early so that the caller sees an error from close, which the destructor drops. The
  // member is set to -1 first, so the destructor does not close again. Needs an open descriptor.
  Result<> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail_errno();
    return {};
  }

 private:
  int fd_;
};

Result<> write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the loop drops what was written and goes on with
  // the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> write_new_file(const stdfs::path& path, std::string_view bytes,
                        std::optional<stdfs::perms> mode, bool flush) {
  mode_t create_mode = static_cast<mode_t>(mode.value_or(kOwnerOnlyFile));
  FileFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (fd.get() < 0) return fail_errno();
  // The mode given to open is narrowed by the umask and ignored for a file that exists; only
  // fchmod makes it exact. Without a requested mode this is skipped, and an existing file keeps
  // its own.
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return fail_errno();
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (flush && ::fsync(fd.get()) != 0) return fail_errno();
  return fd.close();
}

void fsync_dir(const stdfs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder. Failures are
  // ignored here: the rename has already happened.
  FileFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
  FileFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  std::string out;
  struct stat st {};
  // The size only saves reallocations; the loop below reads until the end whatever it says.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<> create_dirs(const stdfs::path& path, stdfs::perms mode) {
  if (path.empty()) return {};
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return {};
  // Walk up to the first existing ancestor so that only folders we create get the mode.
  std::vector<stdfs::path> missing;
  // For "a/b/c" with only "a" present this collects "a/b/c", then "a/b"; the loop below runs
  // backwards so that parents are made first.
  for (stdfs::path p = path; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would otherwise never end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno != EEXIST) return fail_errno();
      continue;  // made by someone else meanwhile: theirs to set
    }
    // mkdir's mode passes through the umask; the folder must have exactly `mode`.
    ::chmod(it->c_str(), static_cast<mode_t>(mode));
  }
  // EEXIST above also covers a plain file of that name, so the end result is checked once more.
  if (!stdfs::is_directory(path, ec)) return fail(std::make_error_code(std::errc::not_a_directory));
  return {};
}

Result<> write_file_all(const stdfs::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, std::nullopt, false);
}

stdfs::path temp_path_beside(const stdfs::path& target) {
  // One generator per thread needs no lock, and each is seeded separately.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return stdfs::path(fmt::format("{}.tmp-{:016x}", target.string(), rng()));
}

std::optional<std::string_view> temp_target_name(std::string_view file_name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 16;
  // Mark and digits take 5 + 16 = 21 characters, so a name needs at least 22 to leave one for the
  // target. For "a.tmp-0123456789abcdef" the mark starts at 1 and the result is "a".
  if (file_name.size() <= kMark.size() + kDigits) return std::nullopt;
  const std::size_t mark = file_name.size() - kDigits - kMark.size();
  if (file_name.substr(mark, kMark.size()) != kMark) return std::nullopt;
  for (char c : file_name.substr(mark + kMark.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // The result is a view into file_name and lives no longer than its characters.
  return file_name.substr(0, mark);
}

Result<> replace_file(const stdfs::path& from, const stdfs::path& to, bool copy_fallback) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (!copy_fallback) return fail_errno();
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec);
  stdfs::remove(from, ec);
  // Reported as a failure although the target already has the new content.
  if (ec) return fail(ec);
  return {};
}

Result<> write_file_atomic(const stdfs::path& target, std::string_view bytes,
                           const AtomicWrite& how) {
  stdfs::path tmp = how.temp_path ? *how.temp_path : temp_path_beside(target);
  std::optional<stdfs::perms> mode = how.mode;
  if (!mode) {
    // A replaced file keeps its mode: a secret file made 0600 must not widen on rewrite.
    struct stat st {};
    // The mask drops the file type bits that st_mode also carries. When there is no target, mode
    // stays empty and the new file gets the 0600 default.
    if (::stat(target.c_str(), &st) == 0) mode = static_cast<stdfs::perms>(st.st_mode & 07777);
  }
  std::error_code ec;
  if (auto r = write_new_file(tmp, bytes, mode, how.flush); !r) {
    // The removal reports into ec, so the error that is returned stays the one from the write.
    stdfs::remove(tmp, ec);
    return r;
  }
  if (auto r = replace_file(tmp, target, how.copy_fallback); !r) {
    if (!how.temp_path || how.copy_fallback) stdfs::remove(tmp, ec);
    return r;
  }
  if (how.flush) fsync_dir(target.parent_path());
  return {};
}

}  // namespace vyr_core::files
