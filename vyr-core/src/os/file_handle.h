#pragma once
// An open file owned by one object: for files read or written in pieces (blob transfers,
// streamed imports), where the whole-file helpers of files.h would hold everything in
// memory. Reads and writes go straight to the operating system, unbuffered; nothing is
// flushed to stable storage but by sync_data. Errors are the operating system's text
// without context.
//
// While a file is open, other users may still read, write, rename or delete it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "bytes.h"
#include "errors.h"
#include "os/files.h"

namespace vyr_core::files {

class FileHandle {
 public:
  // Opens an existing file for reading only.
  static Result<FileHandle> open_read(const std::filesystem::path& path);
  // Creates the file for writing only, truncating it when it exists. The parent folder
  // is not created. A new file gets `mode` less the umask; an existing one keeps its own.
  static Result<FileHandle> create_write(const std::filesystem::path& path,
                                         std::filesystem::perms mode = kOwnerOnlyFile);

  // Opens the file for reading and appending, creating it (0600) when it is missing: every
  // write goes to the end of the file, whatever the position.
  static Result<FileHandle> open_append(const std::filesystem::path& path);

  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // Reads up to `buf.size()` bytes from the current position; 0 at the end of the file.
  Result<std::size_t> read_some(std::span<std::uint8_t> buf);
  // Reads up to `buf.size()` bytes at `offset` without moving the position; 0 at the end.
  Result<std::size_t> read_some_at(std::span<std::uint8_t> buf, std::uint64_t offset);
  // Reads from the current position to the end of the file.
  Result<Bytes> read_to_end();
  // Reads exactly `buf.size()` bytes at `offset` without moving the position; reaching the
  // end of the file first is an error.
  Result<> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset);
  // The file's size in bytes.
  Result<std::uint64_t> size() const;
  // The file's size and how many names it has (0 once deleted or renamed over), from one
  // look at the open file.
  struct Status {
    std::uint64_t size = 0;
    std::uint64_t links = 0;
  };
  Result<Status> status() const;
  // Waits until the file's data, and the metadata needed to read it back (its size), are
  // on stable storage (fdatasync). Also takes a handle opened on a folder.
  Result<> sync_data();
  // Takes an exclusive advisory lock (flock) on the open file without waiting: false when
  // another open of the file holds it. The lock goes with the last handle of this open.
  Result<bool> try_lock_exclusive();
  // Cuts the file (or extends it with zeros) to `size` bytes.
  Result<> truncate(std::uint64_t size);
  // Writes every byte at the current position. After a failure part of the data may
  // have been written.
  Result<> write_all(ByteView data);
  // Closes the file and reports the system's error for the close; a closed handle stays
  // closed either way. Closing a closed handle does nothing.
  Result<> close();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vyr_core::files
