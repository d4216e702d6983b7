#pragma once
// The client side's changes to a peer's entry in peers.json: the watermarks a session
// raises, what a supervisor records of a session's end (lastError, nextRetryAt) and its
// clearing of watermarks from the future. Each change is made under the write lock of the
// context's in-memory list and saves the whole list (SyncClientContext::save_peers, or
// save_peer_file for the supervisor's); a failed save leaves the change in memory for the
// list's next save.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/peers.h"
#include "records/hlc.h"
#include "sync/client/client_context.h"
#include "sync/session/watermark_saves.h"

namespace vyr_core::sync {

// Under the write lock of `peers`: applies `change` to the first entry with the id and,
// when it returns true, saves the whole list. None when there is no such entry or nothing
// changed; else the save's result. With `saves` (a watermark change), the save is left
// pending, and counts as done, unless `saves` says it is due.
boost::asio::awaitable<std::optional<Result<>>> change_stored_peer(
    SyncClientContext& ctx, std::string peer_id, std::function<bool(OutboundPeer&)> change,
    WatermarkSaves* saves = nullptr);

// Raises the peer's watermark `mark` (lastReceivedHlc: events stored from it; lastSentHlc:
// events it acknowledged) to `hlc`, never lowering it, and stamps lastSeenAt; saved as
// `saves` decides.
boost::asio::awaitable<void> raise_peer_watermark(SyncClientContext& ctx, std::string peer_id,
                                                  std::optional<HlcTimestamp> OutboundPeer::*mark,
                                                  HlcTimestamp hlc, WatermarkSaves& saves);

// Saves the peer list when `saves` has a watermark change pending; a failed save is
// dropped (the change stays in memory for the next one).
boost::asio::awaitable<void> save_pending_watermarks(SyncClientContext& ctx, WatermarkSaves& saves);
// The same without suspending, for a session's exit path (also when its task was stopped
// or is being destroyed). When the list is locked at that moment the change stays in
// memory for the list's next save.
void save_pending_watermarks_now(SyncClientContext& ctx, WatermarkSaves& saves);

// Clears the watermarks of `attempt` and of the peer's entry that are stamped too far in
// the future to be accepted now (a warning says so): the next session starts from none.
boost::asio::awaitable<void> clear_future_watermarks(SyncClientContext& ctx, OutboundPeer& attempt);

// Records a session's end in the peer's entry: the error's text (cut to 240 characters)
// as lastError when there is one, and the next retry's time (none: no retry).
boost::asio::awaitable<void> record_session_outcome(SyncClientContext& ctx, std::string peer_id,
                                                    std::optional<std::string> error_text,
                                                    std::optional<std::int64_t> next_retry_at);

// Records a trouble that does not end the session (a clock skew) in the peer's entry: its
// text, cut to 240 characters, as lastError; nothing else changes. Saved when it changed.
boost::asio::awaitable<void> record_last_error(SyncClientContext& ctx, std::string peer_id,
                                               std::string error_text);

}  // namespace vyr_core::sync
