#pragma once
// What a server session does with each message its peer sends after the handshake:
// events are checked against the clock, stored and acknowledged, acknowledgements advance
// the session's cursor and the pairing's watermark, blob requests are served chunk by
// chunk, and blob chunks are fed to the transfers that this session opened.
//
// The messages of a batch are handled in order, every reply included; runs of events are
// stored in groups (GroupCommit: while one append syncs, the events behind it queue for the
// next) and acknowledged only once their append has returned, so an acknowledged event is
// on stable storage; an append's acknowledgements leave in one socket write, save where
// blob requests come between them.
// Refusals go to the peer as sealed "clock_skew" errors and come back as the message's
// error, which the session logs and survives. Only a failed append (or sync) ends the session: none of
// the run is acknowledged, so the peer sends it again (acks are cumulative).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/blobs/blob_refs.h"
#include "sync/blobs/blob_transfer.h"
#include "records/hlc.h"
#include "sync/protocol/group_commit.h"
#include "sync/protocol/secure.h"
#include "sync/server/sent_event_ids.h"
#include "sync/server/server_frames.h"
#include "sync/session/shared_state.h"
#include "sync/client/watermark_saves.h"
#include "sync/protocol/wire.h"

namespace vyr_core::sync {

// What one authenticated session owns; only its task touches it.
struct ServerSessionState {
  ServerSessionState(std::shared_ptr<SyncServerContext> c, WebSocket& w, SecureChannel ch)
      : ctx(std::move(c)),
        ws(w),
        channel(std::move(ch)),
        fetch_backoff(*ctx->time),
        ack_saves(w.get_executor()) {}

  std::shared_ptr<SyncServerContext> ctx;
  WebSocket& ws;
  SecureChannel channel;
  std::string peer;            // "address:port", for logs and sync events
  std::string peer_device_id;  // the Hello's deviceId
  std::string pairing_id;      // the pairing the Hello authenticated with
  std::string pairing_secret;  // its secret then, to notice a rotation
  std::optional<HlcTimestamp> sent_cursor;
  // Every event sent to the peer: a late-recorded event below the cursor is still news
  // unless it is here.
  SentEventIds sent_event_ids;
  IncomingTransfers incoming_transfers;
  BlobHashSet peer_missing_blobs;
  BlobHashSet peer_cancelled_blobs;
  BlobHashSet user_cancelled_blobs;
  BlobFetchBackoff fetch_backoff;
  // When the pairing's acknowledged watermark is written; the highest acknowledgement
  // not written yet.
  WatermarkSaves ack_saves;
  std::optional<HlcTimestamp> unsaved_ack;
};

enum class IngestVerdict { kContinue, kEndSession };

// Handles one inner message; an event is stored through `commits`, and the call returns
// once it is acknowledged. Errors (the session goes on): "rejected future-skewed event
// timestamp", "rejected future-skewed acknowledgement", or a transfer that could not begin.
boost::asio::awaitable<Result<IngestVerdict>> ingest_client_events(WireMessage message,
                                                                   ServerSessionState& s,
                                                                   GroupCommit& commits);

// The session's acknowledgements of stored events, for its GroupCommit: the store's
// announcement of each event stored, its Ack (those of one append in one socket write,
// save where blob requests come between them), then the blob requests its payload calls
// for; a request that could not begin goes to `report`, and the acknowledgements go on.
GroupCommit::Acknowledge server_acknowledgements(ServerSessionState& s,
                                                 std::function<void(const Error&)> report);

// Handles the messages in order as ingest_client_events would one by one, giving each
// error to `report`; runs of events go to `commits`, which is flushed before any other
// message is handled, so replies keep their order. Unless `end.defer`, every event is
// acknowledged when it returns.
boost::asio::awaitable<IngestVerdict> ingest_client_batch(
    std::vector<WireMessage> messages, ServerSessionState& s, GroupCommit& commits,
    const std::function<void(const Error&)>& report, BatchEnd end = {});

// Writes the acknowledged watermark left pending by `ack_saves` (nothing when none is).
// A failed write is dropped: the raise stays in memory for the next save.
boost::asio::awaitable<void> save_pending_ack(ServerSessionState& s);
// The same without suspending, for the session's exit path (also when its task was
// stopped or is being destroyed). When the list is locked at that moment the write is
// skipped: the peer is then offered those events again and only acknowledges them.
void save_pending_ack_now(ServerSessionState& s);

// Opens a transfer of the blob and sends BlobRequest for it. Error: the transfer could
// not begin. Otherwise the send's result; a failed send has dropped the transfer again.
boost::asio::awaitable<Result<Result<>>> request_blob(ServerSessionState& s, std::string hash,
                                                      std::string media_type);

// Serves one requested blob: BlobMissing, or the file in 64 KiB BlobChunk frames.
boost::asio::awaitable<void> serve_blob_request(ServerSessionState& s, std::string hash,
                                                std::string media_type);

// Drops the hash's transfer (if any) and publishes "blob-failed" with the reason.
void abort_incoming_blob_transfer(ServerSessionState& s, const std::string& hash,
                                  std::string_view reason);
// Drops every transfer idle for at least `timeout`, reporting and backing off each.
void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout);

}  // namespace vyr_core::sync
