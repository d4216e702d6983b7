#pragma once
// What a client session sends and how it handles each message its peer sends after the
// encrypted Welcome. Everything here runs on the session's task, which alone uses its
// WebSocket and secure channel; each frame is written whole before the call goes on.
//
// Inbound: events are checked against the clock, stored (on stable storage), announced
// ("event-received"), watermarked in peers.json and acknowledged; acknowledgements advance the
// watermarks; blob requests are served and chunks assembled (blob_exchange.h). A failed append ends
// the session unacknowledged, so the peer sends the event again.

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/client/client_context.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"
#include "sync/session/catch_up_writes.h"
#include "sync/session/group_commit.h"
#include "sync/session/sent_event_ids.h"
#include "sync/session/watermark_saves.h"

namespace vyr_core::sync {

inline constexpr std::size_t kMaxClientDownloads = 8;

// Under the write lock of `peers`: applies `change` to the first entry with the id and,
// when it returns true, saves the whole list. None when there is no such entry or nothing
// changed; else the save's result. With `saves` (a watermark change), the save is left
// pending, and counts as done, unless `saves` says it is due.
boost::asio::awaitable<std::optional<Result<>>> change_stored_peer(
    SyncClientContext& ctx, std::string peer_id, std::function<bool(OutboundPeer&)> change,
    WatermarkSaves* saves = nullptr);

// Saves the peer list when `saves` has a watermark change pending; a failed save is
// dropped (the change stays in memory for the next one).
boost::asio::awaitable<void> save_pending_watermarks(SyncClientContext& ctx, WatermarkSaves& saves);
// The same without suspending, for a session's exit path (also when its task was stopped
// or is being destroyed). When the list is locked at that moment the change stays in
// memory for the list's next save.
void save_pending_watermarks_now(SyncClientContext& ctx, WatermarkSaves& saves);

// Seals the message and sends it as one text frame. Errors: the sealing's, then the
// WebSocket's. The sequence number is spent once sealing succeeded.
boost::asio::awaitable<Result<>> send_client_frame(WebSocket& ws, SecureChannel& channel,
                                                   const WireMessage& message);

// The catch-up pass: every stored event the peer needs after `sent_watermark` (the peer's
// own ones too when there is no watermark yet), in stamp order, each advancing the
// watermark and entered in `sent_ids`. An event too big to seal is skipped with a warning
// naming it; any other send error ends the pass with that error. The frames go in runs,
// each with one socket write (write_catch_up_batch); `between` (when given) is awaited
// after every run; false stops the pass with success.
boost::asio::awaitable<Result<>> send_pending_events(std::shared_ptr<SyncClientContext> ctx,
                                                     WebSocket& ws, SecureChannel& channel,
                                                     std::string peer_id,
                                                     std::optional<HlcTimestamp>& sent_watermark,
                                                     SentEventIds& sent_ids,
                                                     BetweenCatchUpWrites between = {});

// A session's empty blob back-off, on the context's clock.
BlobFetchBackoff new_peer_session_maps(const SyncClientContext& ctx);

// Handles one opened message; the watermarks it raises are saved as `saves` decides
// (none: at once). Errors end the session: "rejected future-skewed event
// timestamp" / "rejected future-skewed acknowledgement" (after a sealed "clock_skew"),
// "peer rejected us: <code>: <message>", "append event <eventId>: <cause>", or a download
// that could not begin.
boost::asio::awaitable<Result<>> apply_server_messages(
    WireMessage message, std::shared_ptr<SyncClientContext> ctx, WebSocket& ws,
    SecureChannel& channel, std::string peer_id, std::optional<HlcTimestamp>& sent_watermark,
    IncomingTransfers& incoming_transfers, BlobHashSet& peer_missing_blobs,
    BlobHashSet& peer_cancelled_blobs, GroupCommit& commits, WatermarkSaves* saves = nullptr);

// The session's acknowledgements of stored events, for its GroupCommit: announces what an
// append stored, raises the received watermark past its events, then acknowledges each in
// order (in one socket write, save where blob requests follow one), publishing each one
// stored on the context's event bus after its Ack, past the session's own receiver
// `own_bus` (it would only pass over them). With `sent_ids`, every event received is
// entered there, so the session does not send it back. Error: a download that could not
// begin.
GroupCommit::Acknowledge client_acknowledgements(
    std::shared_ptr<SyncClientContext> ctx, WebSocket& ws, SecureChannel& channel,
    std::string peer_id, IncomingTransfers& incoming_transfers, WatermarkSaves* saves,
    SentEventIds* sent_ids = nullptr, runtime::BroadcastReceiver<ChatEventWire>::Id own_bus = {});

// Handles the messages in order as apply_server_messages would one by one, but runs of
// events go to `commits` (stored in groups, each acknowledged once its append has synced),
// which is flushed before any other message is handled, so replies keep their order;
// unless `end.defer`, every event is acknowledged when it returns. The first error
// ends the batch, with the errors of apply_server_messages.
boost::asio::awaitable<Result<>> ingest_server_batch(
    std::vector<WireMessage> messages, std::shared_ptr<SyncClientContext> ctx, WebSocket& ws,
    SecureChannel& channel, std::string peer_id, std::optional<HlcTimestamp>& sent_watermark,
    IncomingTransfers& incoming_transfers, BlobHashSet& peer_missing_blobs,
    BlobHashSet& peer_cancelled_blobs, GroupCommit& commits, BatchEnd end = {},
    WatermarkSaves* saves = nullptr);

// Opens a download of the blob and asks the peer for it. Error: the download could not
// begin. A failed send drops the download again and is otherwise ignored.
boost::asio::awaitable<Result<>> request_client_blob(SyncClientContext& ctx, WebSocket& ws,
                                                     SecureChannel& channel,
                                                     IncomingTransfers& transfers, std::string hash,
                                                     std::string media_type);

}  // namespace vyr_core::sync
