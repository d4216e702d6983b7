#pragma once
// What one authenticated client session owns, from the Welcome to its end.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/client/client_context.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/session/arrival_sends.h"
#include "sync/session/sent_event_ids.h"
#include "sync/session/watermark_saves.h"
#include "wall_clock.h"

namespace vyr_core::sync {

// What one authenticated session owns; only its task touches it. The stream and channel
// are the handshake's, which outlive it.
struct ClientSessionState {
  ClientSessionState(std::shared_ptr<SyncClientContext> c, WebSocket& w, SecureChannel& ch,
                     std::string peer, std::optional<HlcTimestamp> watermark,
                     runtime::BroadcastReceiver<ChatEventWire>::Id bus)
      : ctx(std::move(c)),
        ws(w),
        channel(ch),
        peer_id(std::move(peer)),
        sent_watermark(watermark),
        catch_up_since(std::move(watermark)),
        own_bus(bus),
        fetch_backoff(*ctx->time),
        arrivals(ctx->event_log->arrivals, client_arrival_key(peer_id), peer_id) {}

  std::shared_ptr<SyncClientContext> ctx;
  WebSocket& ws;
  SecureChannel& channel;
  std::string peer_id;  // the peer's entry in peers.json
  // The peer's lastSentHlc: raised by its Acks and by what the session sends.
  std::optional<HlcTimestamp> sent_watermark;
  // The watermark the session began with: where every catch-up pass starts.
  const std::optional<HlcTimestamp> catch_up_since;
  // Every event sent to the peer or stored from it: never sent (back) again.
  SentEventIds sent_event_ids;
  // The session's own receiver of the event bus, moved past what the session publishes.
  runtime::BroadcastReceiver<ChatEventWire>::Id own_bus;
  // When the peer's watermarks are written to peers.json.
  WatermarkSaves saves;
  // Declared after the blob state that refers to nothing; destroyed first on any end,
  // which deletes the temporary files of unfinished downloads.
  BlobHashSet peer_missing_blobs;
  BlobFetchBackoff fetch_backoff;
  BlobHashSet peer_cancelled_blobs;
  BlobHashSet user_cancelled_blobs;
  IncomingTransfers incoming_transfers;
  // Where the peer stands in the store's arrival order.
  ArrivalSends arrivals;
  // The name the peer announced (else its label), for the record of a clock skew.
  std::string peer_name;
  // The stamps of the events sent this session that the peer has not answered yet, in the
  // order sent: the peer answers each in that order, with an Ack or a refusal.
  std::deque<HlcTimestamp> unanswered;
  // The earliest of our events the peer refused for its clock this session, and when;
  // lastSentHlc is never raised to or past it, so the next session offers it again.
  std::optional<HlcTimestamp> refused_by_peer;
  std::optional<Clock::MonoTime> peer_refused_at;
  // The earliest of the peer's events this session refused for their clock; lastReceivedHlc
  // stays below it, so the peer sends it again once this clock reaches it.
  std::optional<HlcTimestamp> refused_by_us;
};

}  // namespace vyr_core::sync
