#pragma once
// The event store: every chat's history as an append-only log of events, one file per chat
// in the events folder, and in memory the identifiers of the stored events and the deleted
// chats and messages. Every event that enters or leaves storage passes through here.
//
// EventLog, the state every module of the store shares, is defined here; the logs' format
// and locks are described in chat_log.h, which this header includes; the graveyards beside
// the logs belong to tombstones.h.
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

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "storage/chat_log.h"
#include "storage/log_append.h"

namespace vyr_core::storage {

class ArrivalJournal;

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
  // The store's order of arrival, when it keeps one (event_store_open_arrivals): every
  // append records its events there. Set before any append.
  std::shared_ptr<ArrivalJournal> arrivals;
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

// Creates the folder (with its parents; error "create <folder>"), indexes the logs' event
// identifiers and loads both graveyards; any error ends the open.
Result<std::shared_ptr<EventLog>> event_store_open(const std::filesystem::path& events_dir);

// Opens the arrival journal of the data folder `data_dir` (arrival_journal.h) into
// `log.arrivals`, before any append. Errors: the journal's.
Result<> event_store_open_arrivals(EventLog& log, const std::filesystem::path& data_dir);

// event_log_append and event_log_append_all, which store events durably: log_append.h.

// The chat's log events and its message graveyard records (as MessageTombstoned events,
// once each), sorted by HLC, stably: equal stamps keep log order, then graveyard order.
// With a `limit`, the log's lines past it are left out and never held whole
// (event_log_read_chat_file).
Result<std::vector<ChatEventWire>> event_log_read_chat(EventLog& log, std::string_view chat_id,
                                                       const LogLineLimit* limit = nullptr);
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
Result<std::optional<HlcTimestamp>> event_log_latest_hlc_of_chat(EventLog& log,
                                                                 std::string_view chat_id);
// Adds the eventId of every line of every log that parses, and keeps the summary of each
// log all of whose lines are events of version 1 (a step of the open).
Result<> event_log_index_event_ids(EventLog& log);

// False when the event names a deleted message of its chat.
bool event_not_tombstoned(EventLog& log, const ChatEventWire& event);

}  // namespace vyr_core::storage
