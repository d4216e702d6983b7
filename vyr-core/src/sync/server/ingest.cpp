#include "sync/server/ingest.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "log.h"
#include "profile/pairings.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/server/server_log.h"
#include "sync/session/group_commit.h"
#include "sync/session/inbound_frames.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// Raises the slot's watermark, never lowers it; safe to apply again to a list that
// another process wrote meanwhile.
bool raise_acknowledged(std::vector<Pairing>& list, const std::string& pairing_id,
                        const HlcTimestamp& acked) {
  for (Pairing& p : list) {
    if (p.id != pairing_id) continue;
    if (p.lastSentToPhoneHlc && hlc_timestamp_compare(acked, *p.lastSentToPhoneHlc) <= 0) {
      return false;
    }
    p.lastSentToPhoneHlc = acked;
    return true;
  }
  return false;
}

void save_acknowledged(SyncServerContext& ctx, std::vector<Pairing>& list,
                       const std::string& pairing_id, const HlcTimestamp& acked) {
  (void)save_pairing_change(ctx, list, [&pairing_id, &acked](std::vector<Pairing>& adopted) {
    (void)raise_acknowledged(adopted, pairing_id, acked);
  });
}

// What follows the storing of one event: the store's announcement, the Ack, the event on
// the bus for every other live session, the blob requests. With `more`, another frame
// follows at once, and the Ack is held for it. Error: a transfer that could not begin.
asio::awaitable<Result<>> acknowledge_event(ServerSessionState& s, const ChatEventWire& event,
                                            bool stored, bool more) {
  SyncServerContext& ctx = *s.ctx;
  // The peer has it: this session never sends it back, whichever other session hears it.
  s.sent_event_ids.insert(event.eventId);
  if (stored) {
    if (event.payload.has_member("supersedes")) {
      auto scrubbed = storage::event_log_drop_superseded(*ctx.event_log, event.chatId);
      if (!scrubbed) {
        server_log().warn("supersede scrub failed for {}: {}", event.chatId,
                          scrubbed.error().render());
      }
    }
    publish_sync_event(ctx, storage::sync_event_event_received(event.chatId, event.eventId));
  }
  const WireMessage ack = wire::Ack{event.hlc};
  if (auto acked = co_await send_secure_frame(s.ws, s.channel, ack, more); !acked) {
    server_log().warn("send ack failed: {}", acked.error().message());
  }
  if (!stored) co_return Result<>();
  // Past this session's own receiver, which would only pass over it.
  (void)ctx.event_bus.send_past(event, s.own_bus);
  const std::uint64_t limit = ctx.file_download_limit->load();
  for (const BlobRef& ref : blob_refs_in_payload(event.payload)) {
    if (!blob_name_is_valid(ref.hash, ref.mediaType)) continue;
    if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > limit) continue;
    if (blob_store_contains(ctx.blob_dir, ref.hash, ref.mediaType) ||
        blob_store_is_evicted(ctx.blob_dir, ref.hash, ref.mediaType)) {
      continue;
    }
    if (s.incoming_transfers.contains(ref.hash)) continue;
    auto requested = co_await request_blob(s, ref.hash, ref.mediaType);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    if (!*requested)
      server_log().warn("send blob request failed: {}", requested->error().message());
  }
  co_return Result<>();
}

// Queues the run behind the session's earlier events (clears it); with `wait`, returns
// once all of them are stored and acknowledged. kEndSession when an append failed (none of
// its events acknowledged).
asio::awaitable<IngestVerdict> store_run(ServerSessionState& s, GroupCommit& commits,
                                         std::vector<ChatEventWire>& run, std::size_t bytes,
                                         bool wait, bool more_coming = false) {
  auto stored = co_await commits.add(std::exchange(run, {}), bytes, wait, more_coming);
  if (!stored) {
    // Not acknowledged: acks are cumulative, so the peer resends from its last
    // acknowledged stamp once it reconnects, and nothing is lost.
    server_log().warn("append of event {} from {} failed, ending the session: {}",
                      commits.failed_event().value_or(""), s.peer, stored.error().render());
    co_return IngestVerdict::kEndSession;
  }
  co_return IngestVerdict::kContinue;
}

// The event of an Event message; none, after a warning, when it lacks a field.
std::optional<ChatEventWire> read_event(wire::Event message) {
  auto read = chat_event_wire_from_json_value(std::move(message.event));
  if (read) return std::move(*read);
  server_log().warn("ignored event missing required fields");
  return std::nullopt;
}

// Whether the event's stamp is acceptable, observed by the clock when it is; the refusal
// is sent when not. The caller has stored and acknowledged what came before.
asio::awaitable<Result<>> admit_event(ServerSessionState& s, const ChatEventWire& event) {
  SyncServerContext& ctx = *s.ctx;
  const std::int64_t now = ctx.time->wall_ms();
  if (!hlc_timestamp_is_acceptable(event.hlc, now)) {
    co_await send_sealed_error(s.ws, s.channel, "clock_skew",
                               "Remote event clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed event timestamp");
  }
  hlc_clock_observe(*ctx.clock, event.hlc, now);
  co_return Result<>();
}

asio::awaitable<Result<>> ingest_ack(ServerSessionState& s, wire::Ack ack) {
  SyncServerContext& ctx = *s.ctx;
  if (!hlc_timestamp_is_acceptable(ack.upToHlc, ctx.time->wall_ms())) {
    co_await send_sealed_error(s.ws, s.channel, "clock_skew",
                               "Remote acknowledgement clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed acknowledgement");
  }
  if (!s.sent_cursor || hlc_timestamp_compare(ack.upToHlc, *s.sent_cursor) > 0) {
    s.sent_cursor = ack.upToHlc;
  }
  auto pairings = co_await ctx.pairings->write();
  if (!raise_acknowledged(*pairings, s.pairing_id, ack.upToHlc)) co_return Result<>();
  if (!s.ack_saves.save_now()) {
    s.unsaved_ack = ack.upToHlc;
    co_return Result<>();
  }
  s.unsaved_ack.reset();
  save_acknowledged(ctx, *pairings, s.pairing_id, ack.upToHlc);
  co_return Result<>();
}

// Under the pairings' write lock.
void write_pending_ack(ServerSessionState& s, std::vector<Pairing>& list) {
  if (!s.ack_saves.take_pending() || !s.unsaved_ack) return;
  save_acknowledged(*s.ctx, list, s.pairing_id, *std::exchange(s.unsaved_ack, std::nullopt));
}

}  // namespace

asio::awaitable<void> save_pending_ack(ServerSessionState& s) {
  if (!s.unsaved_ack) co_return;
  // Locked before the pending save is taken: a wait cut short leaves it to the exit path.
  auto pairings = co_await s.ctx->pairings->write();
  write_pending_ack(s, *pairings);
}

void save_pending_ack_now(ServerSessionState& s) {
  if (!s.unsaved_ack) return;
  if (auto pairings = s.ctx->pairings->try_write()) write_pending_ack(s, **pairings);
}

asio::awaitable<Result<Result<>>> request_blob(ServerSessionState& s, std::string hash,
                                               std::string media_type) {
  auto transfer = incoming_blob_begin(s.ctx->blob_dir, media_type, *s.ctx->time);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  s.incoming_transfers.insert_or_assign(hash, std::move(*transfer));
  const WireMessage request = wire::BlobRequest{hash, media_type};
  auto sent = co_await send_secure_frame(s.ws, s.channel, request);
  if (!sent) s.incoming_transfers.erase(hash);
  co_return sent;
}

asio::awaitable<void> serve_blob_request(ServerSessionState& s, std::string hash,
                                         std::string media_type) {
  co_await serve_blob(s.ws, s.channel, s.ctx->blob_dir, std::move(hash), std::move(media_type));
}

void abort_incoming_blob_transfer(ServerSessionState& s, const std::string& hash,
                                  std::string_view reason) {
  BroadcastBlobEvents events(s.ctx->sync_events);
  sync::abort_incoming_blob_transfer(events, s.incoming_transfers, hash, reason);
}

void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout) {
  BroadcastBlobEvents events(s.ctx->sync_events);
  sync::sweep_stalled_incoming_blobs(s.incoming_transfers, timeout, events, s.fetch_backoff);
}

GroupCommit::Acknowledge server_acknowledgements(ServerSessionState& s,
                                                 std::function<void(const Error&)> report) {
  return [&s, report = std::move(report)](
             const std::vector<ChatEventWire>& events,
             const std::vector<bool>& stored) -> asio::awaitable<Result<>> {
    // The Acks leave in one socket write (unless blob requests come between them); a
    // failed blob request goes to `report`, and the events after it are still acknowledged.
    for (std::size_t i = 0; i < events.size(); ++i) {
      const bool more = i + 1 < events.size();
      auto acked = co_await acknowledge_event(s, events[i], stored[i], more);
      if (!acked) report(acked.error());
    }
    co_return Result<>();
  };
}

asio::awaitable<IngestVerdict> ingest_client_batch(std::vector<WireMessage> messages,
                                                   ServerSessionState& s, GroupCommit& commits,
                                                   const std::function<void(const Error&)>& report,
                                                   BatchEnd end) {
  std::vector<ChatEventWire> run;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    WireMessage& message = messages[i];
    if (ack_superseded_by_next(messages, i, *s.ctx->time)) continue;
    if (auto* wire_event = std::get_if<wire::Event>(&message)) {
      auto event = read_event(std::move(*wire_event));
      if (!event) continue;
      if (!hlc_timestamp_is_acceptable(event->hlc, s.ctx->time->wall_ms())) {
        // What came before is stored and acknowledged before the refusal, as one by one.
        if (co_await store_run(s, commits, run, 0, true) == IngestVerdict::kEndSession)
          co_return IngestVerdict::kEndSession;
      }
      if (auto admitted = co_await admit_event(s, *event); !admitted) {
        report(admitted.error());
        continue;
      }
      run.push_back(std::move(*event));
      continue;
    }
    if (!is_silent_ack(message, *s.ctx->time) &&
        co_await store_run(s, commits, run, 0, true) == IngestVerdict::kEndSession)
      co_return IngestVerdict::kEndSession;
    auto verdict = co_await ingest_client_events(std::move(message), s, commits);
    if (!verdict) {
      report(verdict.error());
    } else if (*verdict == IngestVerdict::kEndSession) {
      co_return IngestVerdict::kEndSession;
    }
  }
  co_return co_await store_run(s, commits, run, end.bytes, !end.defer, end.more_waiting);
}

asio::awaitable<Result<IngestVerdict>> ingest_client_events(WireMessage message,
                                                            ServerSessionState& s,
                                                            GroupCommit& commits) {
  if (auto* wire_event = std::get_if<wire::Event>(&message)) {
    auto event = read_event(std::move(*wire_event));
    if (!event) co_return IngestVerdict::kContinue;
    if (auto admitted = co_await admit_event(s, *event); !admitted)
      co_return std::unexpected(std::move(admitted.error()));
    std::vector<ChatEventWire> run;
    run.push_back(std::move(*event));
    co_return co_await store_run(s, commits, run, 0, true);
  }
  if (auto* ack = std::get_if<wire::Ack>(&message)) {
    auto done = co_await ingest_ack(s, std::move(*ack));
    if (!done) co_return std::unexpected(std::move(done.error()));
  } else if (auto* request = std::get_if<wire::BlobRequest>(&message)) {
    if (s.peer_cancelled_blobs.erase(request->hash) > 0) {
      server_log().debug("blob {}: request already cancelled, not serving", request->hash);
    } else {
      co_await serve_blob_request(s, std::move(request->hash), std::move(request->mediaType));
    }
  } else if (auto* chunk = std::get_if<wire::BlobChunk>(&message)) {
    BroadcastBlobEvents events(s.ctx->sync_events);
    receive_blob_chunk(std::move(*chunk), s.incoming_transfers, events, s.ctx->sync_events,
                       kServerLogTarget);
  } else if (auto* missing = std::get_if<wire::BlobMissing>(&message)) {
    s.incoming_transfers.erase(missing->hash);
    server_log().debug("peer reports blob {} missing", missing->hash);
    s.peer_missing_blobs.insert(std::move(missing->hash));
  } else if (auto* cancel = std::get_if<wire::BlobCancel>(&message)) {
    server_log().debug("blob {}: peer cancelled its download", cancel->hash);
    s.peer_cancelled_blobs.insert(std::move(cancel->hash));
  }
  co_return IngestVerdict::kContinue;
}

}  // namespace vyr_core::sync
