#pragma once
// Storing events at the end of the chat logs, durably: an append returns once the lines it
// wrote are on stable storage (EventLog::sync_file), so that an event acknowledged to a peer,
// or recorded here and offered to one, outlives a power loss.
//
// A batch writes each chat's lines with one write, then syncs every log it wrote at once, on
// the calling thread and up to kMaxSyncThreads - 1 threads of a pool shared by every batch
// (started with the first batch that needs them and kept for the process's life), so that
// the file system commits its journal once for all of them rather than once per log; the
// events folder is synced with them when a log was created. Appends keep the logs open
// (EventLog::append_handles): at most kMaxAppendHandles, each closed once idle for
// EventLog::append_handle_idle (kAppendHandleIdle) by a thread of its own, whether or not
// another append comes, before a rewrite or deletion of its log, and with the store; a
// handle whose file was deleted or renamed over (by another process, say) is reopened.
//
// Callable from any thread; blocks on file I/O and the locks of chat_log.h, except
// event_log_append_run, which waits for the same work on the blocking pool.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "storage/chat_log.h"

namespace vyr_core::storage {

inline constexpr std::size_t kMaxAppendHandles = 64;
// The syncs of one batch run on at most this many threads at once, its caller's among them.
inline constexpr std::size_t kMaxSyncThreads = 8;

// Stores one event. False, with nothing written, when its chat is deleted, its identifier
// is known or it names a deleted message. A MessageTombstoned event is never written to
// the log: it is recorded in the message graveyard (false when already recorded or naming
// no message) and the message's events are scrubbed from the log. An error leaves the
// identifier unknown, so a redelivery is stored. A torn last line left by a crash is
// repaired first: completed when it holds a whole event, else cut off. Errors: "open
// <log>", "repair <log>", the cause alone for a write, "sync <log or folder>: <cause>".
Result<bool> event_log_append(EventLog& log, const ChatEventWire& event);

// Stores the events as event_log_append would one after the other, and says for each
// whether it was stored; the lines are synced before it returns. The first error ends the
// batch, the lines already written being synced still: the lines of a log whose sync failed
// are cut off again (unless another append wrote behind them meanwhile) and their
// identifiers forgotten, so a redelivery is stored once. After an error the caller knows
// only that some of the batch may be stored, and acknowledges none of it.
// `source` names the peer the events came from (empty: authored here) in the store's
// arrival journal (arrival_journal.h), whose entries are written before the lines and
// synced with them.
Result<std::vector<bool>> event_log_append_all(EventLog& log, std::span<const ChatEventWire> events,
                                               std::string_view source = {});

// event_log_append_all run on the caller's runtime's blocking pool, so that a session's task
// does not wait out the sync on its thread. The store and the events are shared with the
// job, which runs to its end even when the caller stops waiting. Errors: those of
// event_log_append_all, or the pool's ("blocking work abandoned" once it stops).
boost::asio::awaitable<Result<std::vector<bool>>> event_log_append_run(
    std::shared_ptr<EventLog> log, std::shared_ptr<const std::vector<ChatEventWire>> events,
    std::string source = {});

}  // namespace vyr_core::storage
