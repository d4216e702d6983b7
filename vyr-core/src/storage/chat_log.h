#pragma once
// The chat logs and the state the event store keeps beside them: one log file per chat in
// the events folder, with its path, its lock, the folder's listing and the plain read of
// one log, and EventLog, the state every module of the store shares. The event store
// (eventlog.h) stores events through it; the graveyards (tombstones.h) keep their sets in it.
//
// Chat log "<stem>.ndjson", <stem> being chat_log_file_stem of the chat identifier: UTF-8,
// one ChatEventWire per line in its compact text form (keys v, type, eventId, hlc,
// originDevice, chatId, profileId, profileName, payload), each line ended by one "\n".
// Lines are only added at the end; a log is replaced whole only through
// "<stem>.ndjson.tmp" and a rename, the temporary file flushed first. Appends are synced
// before they return (log_append.h). Readers also
// take "\r\n", a last line without "\n" and blank lines (skipped); reads return only events
// of wire version 1 and skip, with a warning, lines that are not UTF-8 or do not parse. A line's chatId is
// not checked against its file. The graveyards beside the logs belong to tombstones.h.
//
// Locks. Each chat's log has a lock, shared by all identifiers with the same stem; every
// read, append and rewrite of the log holds it, and so does every operation that reads a
// log to rewrite or delete it, from the read to the rename. Each table has a mutex of its
// own. Order, never reversed: a chat's lock, then tombstoned_chats, tombstoned_messages,
// known_event_ids, opened_logs, append_handles. Never two chat locks at once, and no chat
// lock while a table is held. The closer of idle append handles (log_append.h) takes its own
// mutex before append_handles.
// tombstoned_chats and tombstoned_messages also guard their graveyard files.
//
// Every operation may be called from any thread; each blocks on file I/O and the locks
// above and waits for nothing else, so async callers run it briefly or on a blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat_event.h"
#include "errors.h"
#include "file_handle.h"
#include "storage/event_ids.h"
#include "sync/clock.h"

namespace vyr_core::storage {

// A deleted message: (chatId, messageId).
using ChatMessagePair = std::pair<std::string, std::string>;
struct ChatMessagePairHash {
  std::size_t operator()(const ChatMessagePair& p) const noexcept;
};

// A table and the mutex that guards it.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

// What the open learnt of one log whose every non-blank line is an event of wire version 1,
// so that the start-up passes after it need not read that log again while it is unchanged:
// the same file (device, inode), size and modification time.
struct LogFileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const LogFileState&, const LogFileState&) = default;
};
struct OpenedLogSummary {
  LogFileState file;
  std::size_t events = 0;
  bool has_chat_tombstone = false;  // some line's type is ChatTombstoned
  std::optional<sync::HlcTimestamp> latest;
};

// A log an append keeps open for the next one (log_append.h): the file, its size when the
// append left it, and when that was. Closed once idle for this long.
inline constexpr std::chrono::seconds kAppendHandleIdle{30};
struct AppendHandle {
  files::FileHandle file;
  std::uint64_t size = 0;
  std::chrono::steady_clock::time_point used;
};

// Puts what was written through `file` (a log, or the events folder after a log was
// created in it) on stable storage; the error is the cause alone.
using SyncFile = std::function<Result<>(files::FileHandle& file, const std::filesystem::path&)>;
// The product's: fdatasync.
Result<> sync_file_data(files::FileHandle& file, const std::filesystem::path& path);

// One store per events folder and process, shared by every task for the process's life.
class EventLog {
 public:
  explicit EventLog(std::filesystem::path events_dir) : events_dir_(std::move(events_dir)) {}
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::filesystem::path& events_dir() const { return events_dir_; }

  // Chats in the chat graveyard or deleted since opening: no event of theirs is stored.
  Guarded<std::unordered_set<std::string>> tombstoned_chats;
  // Messages in the message graveyard: no event naming one is stored or rewritten.
  Guarded<std::unordered_set<ChatMessagePair, ChatMessagePairHash>> tombstoned_messages;
  // Identifiers of the stored events and recorded message tombstones.
  Guarded<EventIdSet> known_event_ids;
  // The open's summaries, by log path; a log this store writes loses its summary.
  Guarded<std::unordered_map<std::string, OpenedLogSummary>> opened_logs;
  // The logs kept open by appends, by path; a rewrite or deletion of a log closes its handle
  // first (forget_log_summary). Closed when idle and with the store.
  Guarded<std::unordered_map<std::string, AppendHandle>> append_handles;
  // How appends make their lines durable; replaced by tests only, before any append.
  SyncFile sync_file = &sync_file_data;
  // How long a kept append handle may stay unused; replaced by tests only, before any append.
  std::chrono::steady_clock::duration append_handle_idle = kAppendHandleIdle;

 private:
  friend std::shared_ptr<std::mutex> event_log_chat_lock(EventLog& log, std::string_view chat_id);

  const std::filesystem::path events_dir_;
  std::mutex chat_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> chat_locks_;  // by stem
};

// The log's own events in file order; no log gives an empty list and creates nothing. A
// failed read fails the whole read; a line that is not UTF-8 is skipped with the warning of
// a line that does not parse.
Result<std::vector<ChatEventWire>> event_log_read_chat_file(EventLog& log,
                                                            std::string_view chat_id);
// The stems of the logs in the folder, in listing order.
Result<std::vector<std::string>> event_log_list_chat_ids(const EventLog& log);

// The chat's lock, not yet locked; created on first use and kept for the store's life.
std::shared_ptr<std::mutex> event_log_chat_lock(EventLog& log, std::string_view chat_id);
// events_dir / "<stem>.ndjson".
std::filesystem::path event_log_chat_path(const EventLog& log, std::string_view chat_id);
// The identifier with every character other than an ASCII letter, digit or '-' replaced
// by one '_'. A stem is its own stem.
std::string chat_log_file_stem(std::string_view chat_id);

// The message a MessageCreated, MessageEdited or MessageTombstoned event names: the
// payload's "id" when present (none unless a string), else its "messageId" string.
std::optional<std::string_view> event_message_id(const ChatEventWire& event);

}  // namespace vyr_core::storage
