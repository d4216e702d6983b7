#include "profile/pairing_file_writer.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "profile/data_dir.h"

namespace vyr_core {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The slots of the file as it is now: none for a missing or empty file, the reader's
// error for text that does not parse.
Result<std::optional<std::vector<Pairing>>> read_current(const std::filesystem::path& path,
                                                         std::optional<std::string>& text) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  text = std::move(*bytes);
  if (!text || text->empty()) return std::optional<std::vector<Pairing>>();
  auto list = pairing_file_from_json_str(*text);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional(std::move(*list));
}

}  // namespace

std::filesystem::path pairing_lock_path(const std::filesystem::path& pairings_path) {
  std::filesystem::path lock = pairings_path;
  lock += ".lock";
  return lock;
}

Result<PairingFileLock> PairingFileLock::acquire(const std::filesystem::path& pairings_path) {
  const std::filesystem::path lock = pairing_lock_path(pairings_path);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_from(last_error()).context(lock.string()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(error_from(ec).context(lock.string()));
  }
  return PairingFileLock(fd);
}

PairingFileLock::~PairingFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

PairingFileWriter::PairingFileWriter(std::filesystem::path path,
                                     std::optional<std::string> accepted,
                                     PairingReloadReport on_reload)
    : path_(std::move(path)), accepted_(std::move(accepted)), on_reload_(std::move(on_reload)) {}

void PairingFileWriter::adopted(std::string text, std::size_t count) {
  accept(std::move(text));
  if (on_reload_) on_reload_(count);
}

std::optional<std::string> PairingFileWriter::accepted_text() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void PairingFileWriter::accept(std::string text) {
  std::lock_guard lock(mutex_);
  accepted_ = std::move(text);
}

Result<> PairingFileWriter::save(std::vector<Pairing>& list, const PairingChange& change) {
  if (path_.has_parent_path()) {
    if (auto r = files::create_dirs(path_.parent_path(), files::kOwnerOnlyDir); !r) {
      change(list);
      return r;
    }
  }
  auto lock = PairingFileLock::acquire(path_);
  if (!lock) {
    change(list);
    return std::unexpected(std::move(lock.error()));
  }
  std::optional<std::string> text;
  auto current = read_current(path_, text);
  // A revoke or a new slot written by another process since we last looked must survive
  // this write: take its list, then make our change on top of it.
  if (current && *current && text != accepted_text()) {
    list = std::move(**current);
    // Accepted now, so that the watcher, seeing the text later, does not take it again;
    // the report is then this save's to make.
    if (on_reload_) on_reload_(list.size());
  }
  change(list);
  std::string written = pairing_file_to_json(list);
  if (auto r = write_data_file(path_, written); !r) return r;
  accept(std::move(written));
  return {};
}

Result<> update_pairing_file(const std::filesystem::path& path, bool strict,
                             const std::function<Result<bool>(std::vector<Pairing>&)>& change) {
  if (path.has_parent_path()) {
    if (auto r = files::create_dirs(path.parent_path(), files::kOwnerOnlyDir); !r) return r;
  }
  auto lock = PairingFileLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<std::string> text;
  auto current = read_current(path, text);
  std::vector<Pairing> list;
  if (!current) {
    if (!text) return std::unexpected(std::move(current.error()));  // unreadable: keep it
    // Saving over a file we could not understand would revoke every slot in it.
    if (strict) {
      return std::unexpected(std::move(current.error())
                                 .context(fmt::format("pairings file {} does not parse; "
                                                      "fix or remove it first",
                                                      path.string())));
    }
  } else if (*current) {
    list = std::move(**current);
  }
  auto write = change(list);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!*write) return {};
  return write_data_file(path, pairing_file_to_json(list));
}

}  // namespace vyr_core
