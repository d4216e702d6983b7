#pragma once
// The event store: every chat's history as an append-only log of events, one file per chat
// in the events folder, and in memory the identifiers of the stored events and the deleted
// chats and messages. Every event that enters or leaves storage passes through here.
//
// The logs' format and locks, and the store's state (EventLog), are described in
// chat_log.h, which this header includes; the graveyards beside the logs belong to
// tombstones.h.
//
// Every operation may be called from any thread; each blocks on file I/O and the locks
// of chat_log.h and waits for nothing else, so async callers run it briefly or on a
// blocking pool.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat_event.h"
#include "errors.h"
#include "storage/chat_log.h"
#include "storage/log_append.h"
#include "sync/clock.h"

namespace vyr_core::storage {

// Creates the folder (with its parents; error "create <folder>"), indexes the logs' event
// identifiers and loads both graveyards; any error ends the open.
Result<std::shared_ptr<EventLog>> event_store_open(const std::filesystem::path& events_dir);

// event_log_append and event_log_append_all, which store events durably: log_append.h.

// The chat's log events and its message graveyard records (as MessageTombstoned events,
// once each), sorted by HLC, stably: equal stamps keep log order, then graveyard order.
Result<std::vector<ChatEventWire>> event_log_read_chat(EventLog& log, std::string_view chat_id);
// Every listed chat's events as event_log_read_chat gives them, several chats at a time:
// `take(i, events)` receives chat_ids[i]'s, once per chat, on the thread that read it, so it
// must be safe to call for different chats at once. The error is the one a loop of
// event_log_read_chat over the list would stop at; chats after it may have been taken.
Result<> event_log_read_chats(
    EventLog& log, std::span<const std::string> chat_ids,
    const std::function<void(std::size_t, std::vector<ChatEventWire>)>& take);

// Rewrites the chat's log with the events: MessageTombstoned ones are recorded in the
// message graveyard instead, events of deleted messages are left out, the rest are written
// in order whatever their chatId and v, and their identifiers become known. On an error
// the log is as it was.
Result<> event_log_replace_chat(EventLog& log, std::string_view chat_id,
                                std::span<const ChatEventWire> events);

// The greatest stamp of event_log_read_chat's events, none when there are none.
Result<std::optional<sync::HlcTimestamp>> event_log_latest_hlc_of_chat(EventLog& log,
                                                                       std::string_view chat_id);
// Adds the eventId of every line of every log that parses, and keeps the summary of each
// log all of whose lines are events of version 1 (a step of the open).
Result<> event_log_index_event_ids(EventLog& log);

// False when the event names a deleted message of its chat.
bool event_not_tombstoned(EventLog& log, const ChatEventWire& event);

}  // namespace vyr_core::storage
