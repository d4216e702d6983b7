/*
 * Wraps one file descriptor in a movable owner, with -1 standing for "no file". The open functions
 * hand a fresh descriptor to the private constructor, moves pass it on, and close or the
 * destructor gives it back once. Reads and writes may transfer less than asked: the read_some pair
 * passes that on to the caller, while read_to_end, read_exact_at and write_all loop until done.
 * Calls interrupted by a signal (EINTR) are repeated in the read, write, sync and lock methods;
 * other errors are returned from errno.
 */
#include "os/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "os/files_internal.h"

namespace vyr_core::files {
namespace {

using detail::fail_errno;

}  // namespace

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::create_write(const std::filesystem::path& path,
                                            std::filesystem::perms mode) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts with
  // exec.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail_errno();
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::open_append(const std::filesystem::path& path) {
  // O_APPEND makes the system seek to the end as part of each write, so a read that moved the
  // position cannot cause an overwrite.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC,
                  static_cast<mode_t>(kOwnerOnlyFile));
  if (fd < 0) return fail_errno();
  return FileHandle(fd);
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check a self-move would close the descriptor and then store its dead number
  // again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::size_t> FileHandle::read_some(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // Zero means the end of the file, or an empty buffer.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

Result<std::size_t> FileHandle::read_some_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

Result<Bytes> FileHandle::read_to_end() {
  Bytes out;
  struct stat st {};
  // The size is only a first guess for the buffer: it counts from the start of the file, not from
  // the current position, and a failed stat just leaves the buffer to grow in the loop.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0)
    out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (true) {
    // A file that grew since the stat is still read whole.
    if (have == out.size()) out.resize(have + 64 * 1024);
    auto n = read_some(std::span(out).subspan(have));
    if (!n) return std::unexpected(std::move(n.error()));
    // Only a read of 0 bytes ends the loop. A 200,000-byte file read from the start fills its
    // buffer exactly, so the buffer grows by 65,536 bytes for the one more read that finds the
    // end; the final resize cuts that off.
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

Result<> FileHandle::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (!buf.empty()) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // The buffer still has room here, so 0 can only mean that the file ended too early.
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    // Buffer and offset advance together: after 3 of 10 bytes at offset 100, the next read asks
    // for 7 at 103.
    buf = buf.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::uint64_t> FileHandle::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileHandle::Status> FileHandle::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return Status{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_nlink)};
}

Result<> FileHandle::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  return {};
}

Result<bool> FileHandle::try_lock_exclusive() {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB turns waiting into this error; a lock held elsewhere is an ordinary answer, not a
    // failure.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail_errno();
  }
  return true;
}

Result<> FileHandle::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail_errno();
  return {};
}

Result<> FileHandle::write_all(ByteView data) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // Without progress the loop would never end, so a write of 0 bytes counts as an error.
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> FileHandle::close() {
  if (fd_ < 0) return {};
  // The member is cleared before the result is known: after a failed close the number may already
  // belong to another file, and the destructor must not close it again.
  if (::close(std::exchange(fd_, -1)) != 0) return fail_errno();
  return {};
}

}  // namespace vyr_core::files
