#include "sync/client/client_frames.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "log.h"
#include "sync/client/peer_records.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// Raises the received watermark past every event of an append, stored or not: the peer
// need not send any of them again.
asio::awaitable<void> record_received(ClientSessionState& s,
                                      const std::vector<ChatEventWire>& events,
                                      const std::vector<bool>& stored) {
  if (s.ctx->outcomes) {
    const auto n = static_cast<std::uint64_t>(std::count(stored.begin(), stored.end(), true));
    s.ctx->outcomes->received(s.peer_id, events.size(), n, s.ctx->time->mono());
  }
  // Never to or past an event refused for its clock: the peer would not send it again.
  std::optional<HlcTimestamp> hlc;
  for (const ChatEventWire& event : events) {
    if (s.refused_by_us && hlc_timestamp_compare(event.hlc, *s.refused_by_us) >= 0) continue;
    hlc_timestamp_advance(hlc, event.hlc);
  }
  if (!hlc) co_return;
  co_await raise_peer_watermark(*s.ctx, s.peer_id, &OutboundPeer::lastReceivedHlc, std::move(*hlc),
                                s.saves);
}

// The peer's event waits in its store until this clock is within five minutes of it.
void note_own_refusal(ClientSessionState& s, const ChatEventWire& event, std::int64_t now) {
  const std::int64_t lead = event.hlc.physicalMs - now;
  if (!s.refused_by_us) {
    client_log().warn(
        "refused future-skewed events from peer {}: event {} is stamped {} ms ahead of this "
        "clock; they are taken once this clock reaches them",
        s.peer_id, event.eventId, lead);
  }
  if (!s.refused_by_us || hlc_timestamp_compare(event.hlc, *s.refused_by_us) < 0) {
    s.refused_by_us = event.hlc;
  }
  s.ctx->clock_skews->record(s.peer_id, {.direction = ClockSkewDirection::kBehind,
                                         .skewMs = lead,
                                         .peerName = s.peer_name,
                                         .earliestWaiting = event.hlc,
                                         .recordedAt = now});
}

// The peer answers our events in the order sent: an Ack answers its event and those before
// it that a cumulative Ack covered.
void answered_by_ack(ClientSessionState& s, const HlcTimestamp& acked) {
  auto it = std::find(s.unanswered.begin(), s.unanswered.end(), acked);
  if (it != s.unanswered.end()) s.unanswered.erase(s.unanswered.begin(), it + 1);
}

// The refusal answers the first event not answered yet; the event stays in our store.
void note_peer_refusal(ClientSessionState& s) {
  std::optional<HlcTimestamp> refused;
  if (!s.unanswered.empty()) {
    refused = std::move(s.unanswered.front());
    s.unanswered.pop_front();
  }
  const bool first = !s.peer_refused_at;
  if (first) {
    s.peer_refused_at = s.ctx->time->mono();
    client_log().warn(
        "peer {} refused our events as future-skewed: this device's clock is ahead of it; "
        "they wait in the store for a later session",
        s.peer_id);
  }
  if (refused && (!s.refused_by_peer || hlc_timestamp_compare(*refused, *s.refused_by_peer) < 0)) {
    s.refused_by_peer = refused;
  }
  s.ctx->clock_skews->record(s.peer_id, {.direction = ClockSkewDirection::kAhead,
                                         .skewMs = std::nullopt,
                                         .peerName = s.peer_name,
                                         .earliestWaiting = std::move(refused),
                                         .recordedAt = s.ctx->time->wall_ms()});
}

void warn_skipped(const ChatEventWire& event, const Error& e) {
  client_log().warn("catch-up skips event {}: {}", event.eventId, e.render());
}

}  // namespace

std::function<void(std::size_t)> count_written_events(ClientSessionState& s) {
  if (!s.ctx->outcomes) return {};
  return
      [outcomes = s.ctx->outcomes, peer = s.peer_id](std::size_t n) { outcomes->wrote(peer, n); };
}

IngestSession client_ingest_session(ClientSessionState& s) {
  ClientSessionState* session = &s;
  return ingest_session_of(
      s, {.download_limit = *s.ctx->download_limit,
          .max_downloads = kMaxClientDownloads,
          .event_skew_text = "Remote clock is more than 5 minutes ahead",
          .log = client_log(),
          .log_target = kClientLogTarget,
          .on_stored =
              [session](const std::vector<ChatEventWire>& events, const std::vector<bool>& stored) {
                return record_received(*session, events, stored);
              },
          .report = {},
          .refused_clock = [session](const ChatEventWire& event,
                                     std::int64_t now) { note_own_refusal(*session, event, now); },
          .handle_own =
              [session](WireMessage message) {
                return apply_server_messages(std::move(message), *session);
              }});
}

asio::awaitable<Result<>> apply_server_messages(WireMessage message, ClientSessionState& s) {
  if (auto* ack = std::get_if<wire::Ack>(&message)) {
    IngestSession in = client_ingest_session(s);
    if (auto admitted = co_await admit_ack(in, *ack, s.sent_watermark); !admitted)
      co_return admitted;
    answered_by_ack(s, ack->upToHlc);
    // Never to or past a refused event: the next session's catch-up starts there.
    if (s.refused_by_peer && hlc_timestamp_compare(ack->upToHlc, *s.refused_by_peer) >= 0) {
      co_return Result<>();
    }
    co_await raise_peer_watermark(*s.ctx, s.peer_id, &OutboundPeer::lastSentHlc, ack->upToHlc,
                                  s.saves);
  } else if (auto* error = std::get_if<wire::Error>(&message)) {
    // One refused event leaves the session and the other events alone.
    if (error->code == "clock_skew" && error->message == kEventClockSkewText) {
      note_peer_refusal(s);
      co_return Result<>();
    }
    co_return fail("peer rejected us: {}: {}", error->code, error->message);
  }
  co_return Result<>();
}

GroupCommit::Acknowledge client_acknowledgements(ClientSessionState& s) {
  return acknowledge_stored_events(client_ingest_session(s));
}

GroupCommit::Publish client_publications(ClientSessionState& s) {
  return publish_stored_events(client_ingest_session(s), s.ctx->event_log);
}

asio::awaitable<Result<>> ingest_server_batch(std::vector<WireMessage> messages,
                                              ClientSessionState& s, GroupCommit& commits,
                                              BatchEnd end) {
  // The peer acknowledges each event it took once; counted before a run of them is
  // applied as its last.
  if (s.ctx->outcomes) {
    const auto acks = std::count_if(messages.begin(), messages.end(), [](const WireMessage& m) {
      return std::holds_alternative<wire::Ack>(m);
    });
    if (acks > 0) s.ctx->outcomes->acknowledged(s.peer_id, static_cast<std::uint64_t>(acks));
  }
  IngestSession in = client_ingest_session(s);
  auto ingested = co_await ingest_messages(std::move(messages), in, commits, end);
  if (!ingested && commits.failed_event()) {
    // One message with its cause: the supervisor records a session's outermost message
    // alone.
    co_return fail("append event {}: {}", *commits.failed_event(), ingested.error().render());
  }
  co_return ingested;
}

asio::awaitable<Result<>> send_pending_events(ClientSessionState& s, bool after_lag,
                                              BetweenCatchUpWrites between) {
  CatchUpWrites writes{s.peer_id,          false,         &s.sent_event_ids,
                       std::move(between), &client_log(), warn_skipped};
  writes.arrivals = &s.arrivals;
  writes.after_lag = after_lag;
  writes.sent_stamps = &s.unanswered;
  writes.on_written = count_written_events(s);
  co_return co_await write_catch_up_pass(s.ws, s.channel, s.ctx->event_log, s.catch_up_since,
                                         std::move(writes), s.sent_watermark);
}

}  // namespace vyr_core::sync
