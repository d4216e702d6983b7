/*
 * Packs chat logs, blobs and both kinds of tombstones into one ZIP archive that appears at its
 * destination only when whole. write_backup_zip opens a temporary file, has the folder walk and
 * the single-file helper stream their entries into it, adds the message graveyard from memory,
 * then finishes, closes and renames. The first error returned along the way ends the backup, and
 * the temporary file's owner removes it on every such return.
 */
#include "backup/backup_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "os/file_handle.h"
#include "os/files.h"
#include "records/chat_event.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "text/utf8.h"

namespace vyr_core::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kExportPieceBytes = 64 * 1024;

// Streams the file into one entry of the size it had when opened: a log appended to
// meanwhile is captured as it stood.
Result<> add_file_entry(ZipWriter& zip, const fs::path& path, const std::string& name) {
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto size = file->size();
  if (!size) return std::unexpected(std::move(size.error()));
  return zip.add_entry(name, *size, [&](const ZipWriter::Sink& sink) -> Result<> {
    std::array<std::uint8_t, kExportPieceBytes> buffer;
    // Counts down from the opening size, so bytes appended later are never read. With full reads,
    // 150000 bytes go out as 65536, 65536 and 18928; a short read just means another turn.
    std::uint64_t left = *size;
    while (left > 0) {
      const std::size_t want =
          left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
      auto n = file->read_some(std::span(buffer.data(), want));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;  // shrank: the writer reports it
      if (auto sent = sink(ByteView(buffer.data(), *n)); !sent) return sent;
      left -= *n;
    }
    return {};
  });
}

// Removes the temporary archive unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }
  Result<> close() {
    // Cleared before closing so the destructor cannot close the same number again, even when
    // close() reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(std::error_code(errno, std::system_category()));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

Result<> backup_add_directory(ZipWriter& zip, const fs::path& folder, std::string_view prefix,
                              bool event_logs_only) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& item = *it;
    // An error code of its own: a failed type check skips this one item, while `ec` stays reserved
    // for the listing itself.
    std::error_code type_ec;
    if (!item.is_regular_file(type_ec) || type_ec) continue;  // links followed
    const std::string name = item.path().filename().string();
    if (!utf8_is_valid(name)) continue;
    if (name.find(".tmp.") != std::string::npos) continue;
    if (event_logs_only && !name.ends_with(".ndjson")) continue;
    if (auto added = add_file_entry(zip, item.path(), fmt::format("{}/{}", prefix, name)); !added)
      return added;
  }
  return {};
}

Result<> write_backup_zip(const fs::path& dest, const BackupSources& sources, std::int64_t now_ms) {
  // Folder missing, no access: the same failures a direct create of `dest` would meet,
  // reported for the destination the user named.
  TemporaryFile temp(files::temp_path_beside(dest));
  // O_EXCL makes the call fail rather than reuse an existing file, and mode 0600 keeps the chats
  // readable by their owner alone.
  const int fd = ::open(temp.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(fmt::format("create {}: {}", dest.string(),
                            std::error_code(errno, std::system_category()).message()));
  temp.set_fd(fd);

  // The writer only borrows the descriptor. `temp` still owns it and, being declared first,
  // outlives the writer.
  auto zip = ZipWriter::start(temp.fd(), dos_time_utc(now_ms));
  if (!zip) return std::unexpected(std::move(zip.error()));
  if (auto r = backup_add_directory(*zip, sources.events_dir, "events", true); !r) return r;
  if (auto r = backup_add_directory(*zip, sources.blob_dir, "blobs", false); !r) return r;

  const fs::path chat_graveyard = sources.events_dir / storage::kChatGraveyardName;
  std::error_code ec;
  if (fs::is_regular_file(chat_graveyard, ec)) {
    if (auto r = add_file_entry(*zip, chat_graveyard, "events/chat-tombstones.graveyard"); !r)
      return r;
  }

  // `sources.log` is dereferenced here, so the caller must have set it; its default is null.
  auto tombstones = storage::message_graveyard_events(*sources.log);
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));
  if (!tombstones->empty()) {
    std::string lines;
    // Only a starting capacity of 256 bytes an event; longer lines make the string grow.
    lines.reserve(tombstones->size() * 256);
    for (const ChatEventWire& event : *tombstones) {
      chat_event_wire_write_json(event, lines);
      lines.push_back('\n');
    }
    if (auto r = zip->add_entry("events/message-tombstones.ndjson", as_bytes(lines)); !r) return r;
  }

  // The order matters: finish() completes the archive, close() can still report a write error the
  // system held back, and only then is the destination replaced. keep() comes last so that a
  // failure in any of these steps still removes the temporary file.
  if (auto r = zip->finish(); !r) return r;
  if (auto r = temp.close(); !r) return r;
  if (auto r = files::replace_file(temp.path(), dest, false); !r) return r;
  temp.keep();
  return {};
}

}  // namespace vyr_core::backup
