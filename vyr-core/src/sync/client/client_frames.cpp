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
  HlcTimestamp hlc = events.front().hlc;
  for (const ChatEventWire& event : events) {
    if (hlc_timestamp_compare(event.hlc, hlc) > 0) hlc = event.hlc;
  }
  co_await raise_peer_watermark(*s.ctx, s.peer_id, &OutboundPeer::lastReceivedHlc, std::move(hlc),
                                s.saves);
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
    co_await raise_peer_watermark(*s.ctx, s.peer_id, &OutboundPeer::lastSentHlc, ack->upToHlc,
                                  s.saves);
  } else if (auto* error = std::get_if<wire::Error>(&message)) {
    co_return fail("peer rejected us: {}: {}", error->code, error->message);
  }
  co_return Result<>();
}

GroupCommit::Acknowledge client_acknowledgements(ClientSessionState& s) {
  return acknowledge_stored_events(client_ingest_session(s));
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

asio::awaitable<Result<>> send_pending_events(ClientSessionState& s, BetweenCatchUpWrites between) {
  CatchUpWrites writes{s.peer_id,          false,         &s.sent_event_ids,
                       std::move(between), &client_log(), warn_skipped};
  writes.on_written = count_written_events(s);
  co_return co_await write_catch_up_pass(s.ws, s.channel, s.ctx->event_log, s.catch_up_since,
                                         std::move(writes), s.sent_watermark);
}

}  // namespace vyr_core::sync
