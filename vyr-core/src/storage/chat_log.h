#pragma once
// The chat logs: one log file per chat in the events folder, with its path, its lock, the
// folder's listing and the plain read of one log, and the tables the event store (EventLog,
// eventlog.h) keeps beside them. The store stores events through these; the graveyards
// (tombstones.h) keep their sets in the store.
//
// Chat log "<stem>.ndjson", <stem> being chat_log_file_stem of the chat identifier: UTF-8,
// one ChatEventWire per line in its compact text form (keys v, type, eventId, hlc,
// originDevice, chatId, profileId, profileName, payload), each line ended by one "\n".
// Lines are only added at the end; a log is replaced whole only through
// "<stem>.ndjson.tmp" and a rename, the temporary file flushed first. Appends are synced
// before they return (log_append.h). Readers also
// take "\r\n", a last line without "\n" and blank lines (skipped); reads return only events
// of wire version 1 and skip, with a warning, lines that are not UTF-8 or do not parse. A line's
// chatId is not checked against its file. The graveyards beside the logs belong to tombstones.h.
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

#include "errors.h"
#include "os/file_handle.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "storage/event_ids.h"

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
  std::optional<HlcTimestamp> latest;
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

class EventLog;  // eventlog.h

// A bound on the log lines a read holds, for readers that could not use a longer line
// anyway: a line longer than `bytes` is never held whole but left out, and `cut` is given
// its number, its first `bytes` bytes and its whole length (its line feed left out).
struct LogLineLimit {
  std::size_t bytes = 0;
  std::function<void(std::size_t line_number, std::string_view head, std::uint64_t bytes)> cut;
};

// The log's own events in file order; no log gives an empty list and creates nothing. A
// failed read fails the whole read; a line that is not UTF-8 is skipped with the warning of
// a line that does not parse. With a `limit` the log is read a line at a time, on the
// caller's thread alone, and the lines past it are left out.
Result<std::vector<ChatEventWire>> event_log_read_chat_file(EventLog& log, std::string_view chat_id,
                                                            const LogLineLimit* limit = nullptr);
// The stems of the logs in the folder, in listing order.
Result<std::vector<std::string>> event_log_list_chat_ids(const EventLog& log);
// The same for the events folder `events_dir`, read without opening a store (a folder that
// another process writes).
Result<std::vector<std::string>> event_log_list_chat_ids_in(
    const std::filesystem::path& events_dir);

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
