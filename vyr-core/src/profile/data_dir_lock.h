#pragma once
// The data directory's owner: one process at a time works on a data folder. Two writers of
// one chat log would each take the other's half-written line for a torn tail and cut it,
// so every mode that writes (the window, the headless client, the daemon) holds this lock
// for its whole life, taken at start-up before anything in the folder is read or written.
//
// The lock is an exclusive flock on "<root>/vyr.lock", which also holds the holder's
// process id in decimal (for the refusal's text only). The kernel releases it when the
// process ends however it ends, so a crash never leaves a stale lock; the file itself
// stays. A second holder in the same process is refused too (flock locks belong to the
// open file, not to the process). Child processes do not inherit it.

#include <filesystem>
#include <utility>

#include "errors.h"
#include "os/file_handle.h"

namespace vyr_core {

class DataDirLock {
 public:
  // Takes the lock of the existing folder `root` without waiting. Fails, naming the folder,
  // with "data folder <root> is in use by another Vyr process (pid <n>)" (the pid left out
  // when the holder has not written it yet), or with the I/O error of the lock file.
  static Result<DataDirLock> acquire(const std::filesystem::path& root);

  DataDirLock() = default;

  bool held() const { return file_.is_open(); }

 private:
  explicit DataDirLock(files::FileHandle file) : file_(std::move(file)) {}
  files::FileHandle file_;  // closing it releases the lock
};

// The lock file's path in `root`.
std::filesystem::path data_dir_lock_path(const std::filesystem::path& root);

}  // namespace vyr_core
