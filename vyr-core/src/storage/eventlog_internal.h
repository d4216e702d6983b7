#pragma once
// What the event store's modules (log, graveyards, compaction, superseding) share: the
// pieces of a read-modify-write of a chat log, for callers that hold the chat's lock from
// the read to the rename.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat_event.h"
#include "errors.h"
#include "storage/eventlog.h"

namespace vyr_core::storage::detail {

// Holds one chat's lock for its life.
class ChatLock {
 public:
  ChatLock(EventLog& log, std::string_view chat_id)
      : mutex_(event_log_chat_lock(log, chat_id)), lock_(*mutex_) {}
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The open's summary of the log at `path` while the file is still the one it read, with the
// same size and modification time; none otherwise.
std::optional<OpenedLogSummary> unchanged_log_summary(EventLog& log,
                                                      const std::filesystem::path& path);
// Drops the log's summary; called by every writer of the log before it writes.
void forget_log_summary(EventLog& log, const std::filesystem::path& path);
// The number of the message graveyard's records of each chatId, as read_chat_events sees
// them.
Result<std::unordered_map<std::string, std::size_t>> message_graveyard_counts(const EventLog& log);

// Whether the file's metadata can be read (false when it is absent).
bool metadata_readable(const std::filesystem::path& path);

// Whether the set holds the key, under its mutex.
template <class Table, class Key>
bool guarded_contains(Guarded<Table>& table, const Key& key) {
  std::lock_guard lock(table.mutex);
  return table.value.contains(key);
}

// One log line (not blank) as the log's readers take it: none, after a warning naming the
// file and line, for a line that does not parse or has another wire version than 1.
std::optional<ChatEventWire> parse_log_event(std::string_view line,
                                             const std::filesystem::path& log_path,
                                             std::size_t line_number);
// The log's events as event_log_read_chat_file gives them; the caller holds the lock. A long
// log is read on up to `max_threads` threads (the caller's among them).
Result<std::vector<ChatEventWire>> read_log_events(const std::filesystem::path& log_path,
                                                   std::size_t max_threads);
// The chat's events as event_log_read_chat gives them; the caller holds the chat's lock.
Result<std::vector<ChatEventWire>> read_chat_events(EventLog& log, std::string_view chat_id);
// event_log_replace_chat without taking the chat's lock, which the caller holds.
Result<> replace_chat_events(EventLog& log, std::string_view chat_id,
                             std::span<const ChatEventWire> events);
// Writes the events, one line each, to "<log>.tmp" and renames it over the log. Errors:
// "create <tmp>", the cause alone for a write, "rename <tmp> -> <log>"; the temporary file
// then stays and the log is as it was.
Result<> write_log(const std::filesystem::path& log_path,
                   std::span<const ChatEventWire* const> events);
// event_log_record_chat_tombstone for a caller that holds the chat's lock.
Result<bool> record_chat_tombstone_locked(EventLog& log, const ChatEventWire& event);

// Sorts by HLC, stably.
void sort_by_hlc(std::vector<ChatEventWire>& events);
void sort_by_hlc(std::vector<const ChatEventWire*>& events);

}  // namespace vyr_core::storage::detail
