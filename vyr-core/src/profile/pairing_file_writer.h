#pragma once
// Read-modify-write of pairings.json by several processes at once: the running server
// (its sessions, console and file watcher) and one-shot admin commands in other processes.
//
// Every writer holds an exclusive flock on the sibling "pairings.json.lock" from its read
// to its rename, so that no change made by another process between the two is lost. The
// file itself is always replaced whole through a temporary file (0600).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "profile/pairings.h"

namespace vyr_core {

// An exclusive lock on "<pairings>.lock" while it lives (blocking until it is free).
class PairingFileLock {
 public:
  // The folder must exist. Errors: opening or locking the lock file (the bare I/O error
  // with the lock file's path as context).
  static Result<PairingFileLock> acquire(const std::filesystem::path& pairings_path);
  PairingFileLock(PairingFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PairingFileLock& operator=(PairingFileLock&&) = delete;
  PairingFileLock(const PairingFileLock&) = delete;
  ~PairingFileLock();

 private:
  explicit PairingFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::filesystem::path pairing_lock_path(const std::filesystem::path& pairings_path);

using PairingChange = std::function<void(std::vector<Pairing>&)>;

// Told the number of slots each time a list changed by another process is taken from the
// file, whoever takes it (a save's merge, or the file watcher through adopted()).
using PairingReloadReport = std::function<void(std::size_t count)>;

// The running server's writer. It remembers the text it last accepted (written itself, or
// adopted by the file watcher); a file that differs from it was changed by someone else.
// Callers hold the in-memory list's write lock around every call, which orders the
// writer and the watcher.
class PairingFileWriter {
 public:
  explicit PairingFileWriter(std::filesystem::path path,
                             std::optional<std::string> accepted = std::nullopt,
                             PairingReloadReport on_reload = {});

  // Under the file lock: when the file's text is not the accepted one and parses, `list`
  // becomes its slots first (another process changed them), which is reported as a reload;
  // then `change` is applied to `list`, the list written, and its text accepted. A file
  // that does not parse is overwritten, as the in-memory list is the last valid one. On a
  // failed write the change stays in memory. The bare I/O error.
  Result<> save(std::vector<Pairing>& list, const PairingChange& change);

  // For a list of `count` slots taken from the file's `text` by someone else (the file
  // watcher): accepts the text and reports the reload.
  void adopted(std::string text, std::size_t count);

  const std::filesystem::path& path() const { return path_; }
  std::optional<std::string> accepted_text() const;
  void accept(std::string text);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::optional<std::string> accepted_;
  PairingReloadReport on_reload_;
};

// The one-shot form for a process without a running list: under the file lock, reads the
// slots (`strict`: text that does not parse is an error naming the file; otherwise it
// counts as no slots), applies `change` (its error aborts, nothing written) and writes
// the list when `change` says so (returns true).
Result<> update_pairing_file(const std::filesystem::path& path, bool strict,
                             const std::function<Result<bool>(std::vector<Pairing>&)>& change);

}  // namespace vyr_core
