#pragma once
// What the event store's modules (log, compaction, superseding) share: the pieces of a
// read-modify-write of a chat's events, for callers that hold the chat's lock from the read
// to the rename. The log file's own pieces (ChatLock, the plain read and write) are in
// chat_log_internal.h, included here.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"

namespace vyr_core::storage::detail {

// The number of the message graveyard's records of each chatId, as read_chat_events sees
// them.
Result<std::unordered_map<std::string, std::size_t>> message_graveyard_counts(const EventLog& log);

// Whether the set holds the key, under its mutex.
template <class Table, class Key>
bool guarded_contains(Guarded<Table>& table, const Key& key) {
  std::lock_guard lock(table.mutex);
  return table.value.contains(key);
}

// The chat's events as event_log_read_chat gives them; the caller holds the chat's lock.
Result<std::vector<ChatEventWire>> read_chat_events(EventLog& log, std::string_view chat_id);
// event_log_replace_chat without taking the chat's lock, which the caller holds.
Result<> replace_chat_events(EventLog& log, std::string_view chat_id,
                             std::span<const ChatEventWire> events);

// Sorts by HLC, stably.
void sort_by_hlc(std::vector<ChatEventWire>& events);
void sort_by_hlc(std::vector<const ChatEventWire*>& events);

}  // namespace vyr_core::storage::detail
