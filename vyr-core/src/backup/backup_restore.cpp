/*
 * Reads a backup archive back into a store, in two separate walks over its entries. backup_check
 * writes nothing and fails on the first event whose clock is unacceptable; backup_merge appends
 * the events, records chat tombstones and places blobs, without making that clock check itself.
 * Both sort entries by name and stream event entries through the same line splitter, so they see
 * the same events. A merge that fails midway keeps what it has stored and returns its counts
 * beside the error.
 */
#include "backup/backup_restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "backup/zip_archive.h"
#include "crypto/digest.h"
#include "profile/data_dir.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "storage/arrival_journal.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"
#include "storage/tombstones.h"
#include "sync/blobs/blob.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace vyr_core::backup {
namespace fs = std::filesystem;
namespace {

// 64 MiB, the most that is buffered for a single line; a longer one is discarded while it streams.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
constexpr std::size_t kRestoreBatchEvents = 4096;
constexpr std::string_view kMessageTombstonesEntry = "events/message-tombstones.ndjson";
constexpr std::string_view kChatTombstonesEntry = "events/chat-tombstones.graveyard";

enum class EntryKind { ChatLog, MessageTombstones, ChatTombstones, Blob, Ignored };

// 64 hex digits are the 32 bytes of a SHA-256 digest. Callers pass the text through lower() before
// comparing it.
bool is_hash_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

// Changes only A to F, which is enough because callers have already checked that the text is all
// hex digits.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The two exact names are tested first: "events/message-tombstones.ndjson" would otherwise pass
// for a chat log and be counted as a chat. Below "events/" only direct children count, so
// "events/a.ndjson" is a log and "events/x/a.ndjson" is ignored.
EntryKind classify(std::string_view name) {
  if (name.ends_with('/') || name.ends_with('\\')) return EntryKind::Ignored;
  if (name == kMessageTombstonesEntry) return EntryKind::MessageTombstones;
  if (name == kChatTombstonesEntry) return EntryKind::ChatTombstones;
  if (name.starts_with("events/")) {
    const std::string_view rest = name.substr(7);
    if (rest.ends_with(".ndjson") && rest.find('/') == std::string_view::npos)
      return EntryKind::ChatLog;
    return EntryKind::Ignored;
  }
  if (name.starts_with("blobs/")) return EntryKind::Blob;
  return EntryKind::Ignored;
}

// The hash part and the file name the blob is stored under (hash lower-cased), or none
// when the name is not a blob file name. Names never climb out of the blob folder.
struct BlobName {
  std::string hash;
  std::string file_name;
};
std::optional<BlobName> parse_blob_name(std::string_view entry) {
  // Skips "blobs/", six characters that classify() has already matched; substr would throw on a
  // shorter name.
  const std::string_view rest = entry.substr(6);
  if (rest.empty() || rest.find('/') != std::string_view::npos ||
      rest.find('\\') != std::string_view::npos || rest.find("..") != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos)
    return std::nullopt;
  // A name under 64 characters yields a short hash, which the check below rejects. 64 digits plus
  // ".jpg" pass, as do the digits alone, but ".JPG" does not: only the hash may vary in case.
  const std::string_view hash = rest.substr(0, 64);
  const std::string_view ext = rest.size() > 64 ? rest.substr(64) : std::string_view();
  if (!is_hash_text(hash)) return std::nullopt;
  if (!ext.empty() && ext != ".m4a" && ext != ".jpg" && ext != ".bin") return std::nullopt;
  BlobName out{lower(hash), {}};
  out.file_name = out.hash + std::string(ext);
  return out;
}

// Splits an entry's stream into lines and hands over every one that parses as an event. A
// line that is not UTF-8 is skipped with the warning every reader of the logs gives (line
// feeds never sit inside a multi-byte sequence, so the lines around it are whole).
class EventLines {
 public:
  EventLines(std::string_view entry, std::function<Result<>(const ChatEventWire&)> on_event)
      : entry_(entry), on_event_(std::move(on_event)) {}

  // Pieces can break anywhere, so an unfinished line waits in `line_`: "ab\ncd" followed by "ef\n"
  // gives the lines "ab" and "cdef". An error from the callback stops the stream.
  Result<> feed(ByteView piece) {
    std::string_view text = as_chars(piece);
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      const std::string_view part = text.substr(0, lf);
      if (!overlong_) {
        // Tested before appending, so `line_` never grows past the limit. The rest of an overlong
        // line is ignored up to its line feed.
        if (line_.size() + part.size() > kMaxLineBytes) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      if (auto r = end_line(); !r) return r;
      text.remove_prefix(lf + 1);
    }
    return {};
  }
  // Hands over a last line that has no line feed. After text that ends in one, `line_` is empty
  // and nothing is passed on.
  Result<> finish() { return end_line(); }

 private:
  Result<> end_line() {
    // Counts blank, dropped and unparsable lines too, so the number in a warning matches the
    // position in the entry.
    ++line_number_;
    if (overlong_) {  // dropped unread as it streamed: it could not be an event anyway
      overlong_ = false;
      return {};
    }
    Result<> out;
    if (!utf8_is_valid(line_)) {
      storage::detail::warn_line_not_utf8(entry_, line_number_);
      line_.clear();
      return out;
    }
    const std::string_view trimmed = trim_white_space(line_);
    if (!trimmed.empty()) {
      if (auto event = chat_event_wire_parse_line(trimmed)) out = on_event_(*event);
    }
    // `trimmed` is a view into `line_`, so the buffer may be emptied only after the event has been
    // parsed and handed over.
    line_.clear();
    return out;
  }

  std::string entry_;
  std::function<Result<>(const ChatEventWire&)> on_event_;
  std::string line_;
  std::size_t line_number_ = 0;
  bool overlong_ = false;
};

bool is_event_entry(EntryKind kind) {
  return kind == EntryKind::ChatLog || kind == EntryKind::MessageTombstones ||
         kind == EntryKind::ChatTombstones;
}

Result<> read_events(ZipReader& zip, std::string_view entry,
                     std::function<Result<>(const ChatEventWire&)> on_event) {
  EventLines lines(entry, std::move(on_event));
  // On a read error the unfinished last line is not handed over, but events from earlier pieces
  // already have been.
  if (auto r = zip.read([&](ByteView piece) { return lines.feed(piece); }); !r) return r;
  return lines.finish();
}

// Owns the temporary file of one restored blob; removes it unless renamed into place.
class BlobPart {
 public:
  // The part lies in the blob folder itself because a rename cannot cross file systems. Nothing is
  // on disk until create().
  explicit BlobPart(const fs::path& dir)
      : path_(dir / fmt::format(".incoming_{}.part", new_uuid_v4())) {}
  BlobPart(const BlobPart&) = delete;
  ~BlobPart() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  bool create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd_ >= 0;
  }
  // write() may take only part of a piece: if 40000 of 65536 bytes go out, the loop continues with
  // the remaining 25536. An interrupted call is repeated.
  bool write(ByteView piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes, then moves the part onto `target` unless something is there already.
  bool place(const fs::path& target) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return false;
    // The kernel checks and moves in one step, so a blob that appeared at `target` after
    // restore_blob() looked is not overwritten; the part is then removed.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
      return false;
    placed_ = true;
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Reads one blob entry. Returns the reader's error, else whether a new blob file was
// written. Failed writes and rejected content are not errors: the entry is just skipped.
Result<bool> restore_blob(ZipReader& zip, const ZipReader::Entry& entry, const fs::path& blob_dir) {
  const auto name = parse_blob_name(entry.name);
  if (!name) return false;
  const fs::path target = blob_dir / name->file_name;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone.
  const bool exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
  if (exists || (entry.size && *entry.size > sync::kMaxBlobBytes)) {
    if (exists) {
      // The content is read and thrown away, so a damaged entry still ends the merge although its
      // blob is already held.
      if (auto r = zip.read([](ByteView) -> Result<> { return {}; }); !r)
        return std::unexpected(std::move(r.error()));
    }
    return false;
  }

  BlobPart part(blob_dir);
  bool writable = part.create();
  std::uint64_t total = 0;
  crypto::Sha256 digest;
  auto read = zip.read([&](ByteView piece) -> Result<> {
    total += piece.size();
    // The entry may carry no size, so the limit is also held against the bytes that really arrive.
    // Once `writable` is false, reading goes on without writing, so reader errors still come out.
    if (total > sync::kMaxBlobBytes) writable = false;
    if (!writable) return {};
    digest.update(piece);
    writable = part.write(piece);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!writable) return false;
  auto hash = digest.finish();
  // A blob is placed only if its content hashes to the name it will be stored under; otherwise it
  // is skipped and its part removed.
  if (!hash || sync::hex_lower_32(*hash) != name->hash) return false;
  return part.place(target);
}

}  // namespace

std::string backup_import_summary_to_json(const BackupImportSummary& summary) {
  std::string out;
  json::write(summary, out);
  return out;
}

// Takes the bare hash in either case, without an extension, and returns it in lower case when the
// content matches.
std::optional<std::string> backup_blob_name_verified(std::string_view name, ByteView content) {
  if (!is_hash_text(name)) return std::nullopt;
  const std::string wanted = lower(name);
  auto hash = sync::sha256_hex(content);
  if (!hash || *hash != wanted) return std::nullopt;
  return wanted;
}

Result<> backup_check(const fs::path& src, std::int64_t now_ms) {
  auto zip = ZipReader::open(src);
  if (!zip) return std::unexpected(std::move(zip.error()));
  for (;;) {
    auto entry = zip->next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    // An entry result without a value marks the end of the archive; reaching it means every event
    // passed. Blobs are not read here, and lines that do not parse go unnoticed, as they do in the
    // merge.
    if (!*entry) return {};
    if (!is_event_entry(classify((*entry)->name))) continue;
    auto checked = read_events(*zip, (*entry)->name, [&](const ChatEventWire& event) -> Result<> {
      if (!hlc_timestamp_is_acceptable(event.hlc, now_ms))
        return fail("backup contains an invalid or future-skewed event clock");
      return {};
    });
    if (!checked) return checked;
  }
}

BackupMerge backup_merge(const fs::path& src, const RestoreTargets& targets) {
  BackupMerge out;
  std::unordered_set<std::string> chat_logs;
  std::unordered_set<std::string> touched;
  auto zip = ZipReader::open(src);
  if (!zip) {
    out.error = std::move(zip.error());
    return out;
  }
  for (;;) {
    auto entry = zip->next();
    if (!entry) {
      out.error = std::move(entry.error());
      break;
    }
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    const EntryKind kind = classify(name);
    if (kind == EntryKind::Ignored) continue;
    if (kind == EntryKind::Blob) {
      auto written = restore_blob(*zip, **entry, targets.blob_dir);
      if (!written) {
        out.error = std::move(written.error());
        break;
      }
      if (*written) ++out.summary.blobs;
      continue;
    }
    if (kind == EntryKind::ChatLog) chat_logs.insert(name.substr(7));
    // Appended a batch at a time: each batch's logs are synced together, not each event.
    std::vector<ChatEventWire> batch;
    // The result holds one flag for each event, in batch order; only events flagged as stored are
    // counted and mark their chat as touched.
    auto append_batch = [&] {
      auto stored = storage::event_log_append_all(*targets.log, batch);
      for (std::size_t i = 0; stored && i < batch.size(); ++i) {
        if (!(*stored)[i]) continue;
        touched.insert(batch[i].chatId);
        ++out.summary.events;
      }
      batch.clear();
    };
    auto merged = read_events(*zip, name, [&](const ChatEventWire& event) -> Result<> {
      // Every event is shown to the clock, even one the log already holds, so that local stamps
      // made later can sort after the imported ones.
      hlc_clock_observe(*targets.clock, event.hlc, targets.time->wall_ms());
      if (kind != EntryKind::ChatTombstones) {
        batch.push_back(event);
        // 10000 events in one entry are appended as 4096, 4096 and, after the read, 1808.
        if (batch.size() >= kRestoreBatchEvents) append_batch();
        return {};
      }
      auto stored = storage::event_log_record_chat_tombstone(*targets.log, event);
      if (stored && *stored) {
        touched.insert(event.chatId);
        ++out.summary.events;
      }
      return {};
    });
    // Comes before the error check, so events read ahead of a damaged spot are still appended.
    if (!batch.empty()) append_batch();
    if (!merged) {
      out.error = std::move(merged.error());
      break;
    }
  }
  // Counts the chat logs in the archive, whether or not they brought anything new: three logs of
  // which one adds two events give 3 chats, 2 events and 1 touched chat.
  out.summary.chats = chat_logs.size();
  out.touched_chats.assign(touched.begin(), touched.end());
  // What the peers were sent no longer says what they lack: each gets the whole store once.
  if (targets.log->arrivals) {
    // Done after a failed walk too, since part of the archive may have been stored by then. An
    // earlier error is kept over one from the reset.
    if (auto reset = targets.log->arrivals->reset(); !reset && !out.error)
      out.error = std::move(reset.error());
  }
  if (out.error) return out;
  // Runs once for each touched chat after all entries are in, and only when nothing failed; its
  // own result does not affect the outcome.
  for (const std::string& chat_id : out.touched_chats)
    (void)storage::event_log_drop_superseded(*targets.log, chat_id);
  return out;
}

}  // namespace vyr_core::backup
