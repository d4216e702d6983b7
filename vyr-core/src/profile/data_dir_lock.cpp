#include "profile/data_dir_lock.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vyr_core {
namespace {

std::error_code lock_error() { return {errno, std::generic_category()}; }

// The holder's id as it wrote it: digits only, else nothing (a holder that has the lock
// but has not written yet, or a file from an older holder being rewritten).
std::string holder_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

std::filesystem::path data_dir_lock_path(const std::filesystem::path& root) {
  return root / "vyr.lock";
}

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& root) {
  const std::filesystem::path path = data_dir_lock_path(root);
  // Never truncated on open: the file names the holder while it runs.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_from(lock_error()).context(path.string()));
  DataDirLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK)
      return std::unexpected(error_from(lock_error()).context(fmt::format("lock {}", path.string())));
    const std::string pid = holder_pid(fd);
    return fail("data folder {} is in use by another Vyr process{}", root.string(),
                pid.empty() ? std::string() : fmt::format(" (pid {})", pid));
  }
  // The id is a courtesy for the refusal's text; a lock whose file cannot be written is
  // still held.
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return lock;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace vyr_core
