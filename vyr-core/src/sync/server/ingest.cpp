/*
 * Gives the shared ingest its server side: server_ingest_session builds a view with the session's
 * limits, texts, logger and callbacks, and batches, acknowledgements and publications go through
 * such a view. A peer's Ack comes back through handle_own to ingest_client_events, which raises
 * the pairing's watermark under the write lock and then either saves the list or parks the stamp
 * in unsaved_ack. A parked stamp is written later by save_pending_ack or, where nothing can be
 * awaited, by save_pending_ack_now. The callbacks point at the session state, which must outlive
 * them.
 */
#include "sync/server/ingest.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "profile/pairings.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/server/server_log.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// Raises the slot's watermark, never lowers it; safe to apply again to a list that
// another process wrote meanwhile.
bool raise_acknowledged(std::vector<Pairing>& list, const std::string& pairing_id,
                        const HlcTimestamp& acked) {
  for (Pairing& p : list) {
    if (p.id != pairing_id) continue;
    // An equal stamp is no raise, so a repeated Ack costs no write: with the watermark at 100,
    // acks of 90 and 100 return false and 101 is taken. A pairing without a watermark takes
    // whatever stamp comes first.
    if (p.lastSentToPhoneHlc && hlc_timestamp_compare(acked, *p.lastSentToPhoneHlc) <= 0) {
      return false;
    }
    p.lastSentToPhoneHlc = acked;
    return true;
  }
  return false;
}

// The raise is passed on as a function and not only as the changed list, so that it can be made
// again on the list that save_pairing_change adopts.
void save_acknowledged(SyncServerContext& ctx, std::vector<Pairing>& list,
                       const std::string& pairing_id, const HlcTimestamp& acked) {
  (void)save_pairing_change(ctx, list, [&pairing_id, &acked](std::vector<Pairing>& adopted) {
    (void)raise_acknowledged(adopted, pairing_id, acked);
  });
}

// Under the pairings' write lock.
void write_pending_ack(ServerSessionState& s, std::vector<Pairing>& list) {
  // Asked again under the lock, because save_pending_ack may have waited for it and an Ack handled
  // meanwhile may have saved a newer stamp and cleared this one.
  if (!s.ack_saves.take_pending() || !s.unsaved_ack) return;
  // The exchange empties unsaved_ack before the save, so a stamp is handed over once even if the
  // write fails; the temporary it returns lives until the call is over.
  save_acknowledged(*s.ctx, list, s.pairing_id, *std::exchange(s.unsaved_ack, std::nullopt));
}

void report_inbound_error(const Error& e) { server_log().warn("inbound error: {}", e.render()); }

// The event is kept by its device, which offers it again in a later session: once this
// clock is within five minutes of the stamp, it is accepted.
void note_skew_refusal(ServerSessionState& s, const ChatEventWire& event, std::int64_t now) {
  // Only the first refusal of a session warns: a device with a wrong clock that sends 500 such
  // events gives one warning and 499 debug lines.
  if (s.skew_refusals++ > 0) {
    server_log().debug("refused future-skewed event {} from device {}", event.eventId,
                       s.peer_device_id);
    return;
  }
  server_log().warn(
      "refused future-skewed events from device {} (peer={}): event {} is stamped {} ms "
      "ahead of this clock; they are accepted once this clock reaches them",
      s.peer_device_id, s.peer, event.eventId, event.hlc.physicalMs - now);
}

void warn_skipped(const ChatEventWire& event, const Error& e) {
  server_log().warn("catch-up skips event {} of chat {}: {}", event.eventId, event.chatId,
                    e.render());
}

}  // namespace

IngestSession server_ingest_session(ServerSessionState& s) {
  return ingest_session_of(s, {.download_limit = *s.ctx->file_download_limit,
                               .max_downloads = std::numeric_limits<std::size_t>::max(),
                               .event_skew_text = kEventClockSkewText,
                               .log = server_log(),
                               .log_target = kServerLogTarget,
                               .on_stored = {},
                               .report = report_inbound_error,
                               .refused_clock =
                                   [session = &s](const ChatEventWire& event, std::int64_t now) {
                                     note_skew_refusal(*session, event, now);
                                   },
                               .handle_own =
                                   [session = &s](WireMessage message) {
                                     return ingest_client_events(std::move(message), *session);
                                   }});
}

asio::awaitable<Result<>> ingest_client_events(WireMessage message, ServerSessionState& s) {
  auto* ack = std::get_if<wire::Ack>(&message);
  if (!ack) co_return Result<>();
  IngestSession in = server_ingest_session(s);
  // Comes before the lock: a refused Ack returns here and does not touch the pairing's watermark.
  if (auto admitted = co_await admit_ack(in, *ack, s.sent_cursor); !admitted) co_return admitted;
  auto pairings = co_await s.ctx->pairings->write();
  if (!raise_acknowledged(*pairings, s.pairing_id, ack->upToHlc)) co_return Result<>();
  if (!s.ack_saves.save_now()) {
    // Only the latest stamp is parked, since a watermark covers the ones below it: acks 10, 11 and
    // 12 with no save between them leave 12.
    s.unsaved_ack = ack->upToHlc;
    co_return Result<>();
  }
  // The stamp saved next covers a parked one, which would otherwise be left for a needless later
  // write.
  s.unsaved_ack.reset();
  save_acknowledged(*s.ctx, *pairings, s.pairing_id, ack->upToHlc);
  co_return Result<>();
}

GroupCommit::Acknowledge server_acknowledgements(ServerSessionState& s) {
  return acknowledge_stored_events(server_ingest_session(s));
}

GroupCommit::Publish server_publications(ServerSessionState& s) {
  return publish_stored_events(server_ingest_session(s), s.ctx->event_log);
}

asio::awaitable<IngestVerdict> ingest_client_batch(std::vector<WireMessage> messages,
                                                   ServerSessionState& s, GroupCommit& commits,
                                                   BatchEnd end) {
  IngestSession in = server_ingest_session(s);
  auto ingested = co_await ingest_messages(std::move(messages), in, commits, end);
  if (!ingested) {
    // Not acknowledged: acks are cumulative, so the peer resends from its last
    // acknowledged stamp once it reconnects, and nothing is lost.
    server_log().warn("append of event {} from {} failed, ending the session: {}",
                      commits.failed_event().value_or(""), s.peer, ingested.error().render());
    co_return IngestVerdict::kEndSession;
  }
  co_return IngestVerdict::kContinue;
}

asio::awaitable<Result<>> stream_catch_up_events(ServerSessionState& s, bool after_lag,
                                                 BetweenCatchUpWrites between) {
  CatchUpWrites writes{s.peer_device_id,   false,         &s.sent_event_ids,
                       std::move(between), &server_log(), warn_skipped};
  writes.arrivals = &s.arrivals;
  writes.after_lag = after_lag;
  co_return co_await write_catch_up_pass(s.ws, s.channel, s.ctx->event_log, s.catch_up_since,
                                         std::move(writes), s.sent_cursor);
}

asio::awaitable<void> save_pending_ack(ServerSessionState& s) {
  // Checked before the lock, so a session with nothing parked does not wait for other users of the
  // list.
  if (!s.unsaved_ack) co_return;
  // Locked before the pending save is taken: a wait cut short leaves it to the exit path.
  auto pairings = co_await s.ctx->pairings->write();
  write_pending_ack(s, *pairings);
}

void save_pending_ack_now(ServerSessionState& s) {
  if (!s.unsaved_ack) return;
  if (auto pairings = s.ctx->pairings->try_write()) write_pending_ack(s, **pairings);
}

void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout) {
  BroadcastBlobEvents events(s.ctx->sync_events);
  sync::sweep_stalled_incoming_blobs(s.incoming_transfers, timeout, events, s.fetch_backoff);
}

}  // namespace vyr_core::sync
