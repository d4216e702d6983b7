#pragma once
// What one authenticated server session owns, from the Welcome to its end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/blobs/blob_refs.h"
#include "sync/blobs/blob_transfer.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/server/server_context.h"
#include "sync/session/arrival_sends.h"
#include "sync/session/sent_event_ids.h"
#include "sync/session/watermark_saves.h"

namespace vyr_core::sync {

// What one authenticated session owns; only its task touches it.
struct ServerSessionState {
  ServerSessionState(std::shared_ptr<SyncServerContext> c, WebSocket& w, SecureChannel ch)
      : ctx(std::move(c)), ws(w), channel(std::move(ch)), fetch_backoff(*ctx->time) {}

  std::shared_ptr<SyncServerContext> ctx;
  WebSocket& ws;
  SecureChannel channel;
  std::string peer;            // "address:port", for logs and sync events
  std::string peer_device_id;  // the Hello's deviceId
  std::string pairing_id;      // the pairing the Hello authenticated with
  std::string pairing_secret;  // its secret then, to notice a rotation
  std::optional<HlcTimestamp> sent_cursor;
  // The Hello's sinceHlc: where every catch-up pass of the session starts.
  std::optional<HlcTimestamp> catch_up_since;
  // Every event sent to the peer: a late-recorded event below the cursor is still news
  // unless it is here.
  SentEventIds sent_event_ids;
  // The session's own receiver of the event bus, moved past what the session publishes.
  runtime::BroadcastReceiver<ChatEventWire>::Id own_bus;
  IncomingTransfers incoming_transfers;
  BlobHashSet peer_missing_blobs;
  BlobHashSet peer_cancelled_blobs;
  BlobHashSet user_cancelled_blobs;
  BlobFetchBackoff fetch_backoff;
  // When the pairing's acknowledged watermark is written; the highest acknowledgement
  // not written yet.
  WatermarkSaves ack_saves;
  std::optional<HlcTimestamp> unsaved_ack;
  // Where the peer stands in the store's arrival order; set when the session goes live.
  ArrivalSends arrivals;
  // The device's place among the live sessions, and how a returning device asks whether
  // this session still hears it. The place is given up as the session's close begins.
  std::shared_ptr<LiveProbe> probe = std::make_shared<LiveProbe>();
  std::optional<LiveConnectionGuard> live;
  // Events refused this session because their stamps lead the clock; the first is warned
  // of, the rest only counted, so a device with a wrong clock cannot flood the log.
  std::uint64_t skew_refusals = 0;
};

}  // namespace vyr_core::sync
