#include "sync/session/ingest.h"

#include <utility>

#include "log.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/blobs/blob_refs.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/session/inbound_frames.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// Whether the follow-ups of a stored event ask the peer for this blob.
bool blob_wanted(const IngestSession& s, const BlobRef& ref) {
  if (!blob_name_is_valid(ref.hash, ref.mediaType)) return false;
  if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > s.side.download_limit.load())
    return false;
  if (blob_store_contains(s.blob_dir, ref.hash, ref.mediaType) ||
      blob_store_is_evicted(s.blob_dir, ref.hash, ref.mediaType))
    return false;
  return !s.transfers.contains(ref.hash) && s.transfers.size() < s.side.max_downloads;
}

// Gives an error the session survives to the side; false when the side has no taker and
// the error ends the call.
bool take_error(const IngestSession& s, const Error& e) {
  if (!s.side.report) return false;
  s.side.report(e);
  return true;
}

// What the publication of stored events needs, all of it owned, so that it may run after
// the session ended, on the thread its append ran on.
struct PublishStored {
  std::shared_ptr<storage::EventLog> event_log;
  runtime::BroadcastSender<storage::SyncEvent> sync_events;
  runtime::BroadcastSender<ChatEventWire> event_bus;
  runtime::BroadcastReceiver<ChatEventWire>::Id own_bus;  // used while the session lives
  spdlog::logger* log;

  void operator()(const std::vector<ChatEventWire>& events, const std::vector<bool>& stored,
                  bool session_lives) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const ChatEventWire& event = events[i];
      if (!stored[i]) continue;
      if (event.payload.has_member("supersedes")) {
        auto scrubbed = storage::event_log_drop_superseded(*event_log, event.chatId);
        if (!scrubbed) {
          log->warn("supersede scrub failed for {}: {}", event.chatId, scrubbed.error().render());
        }
      }
      (void)sync_events.send(storage::sync_event_event_received(event.chatId, event.eventId));
      // Past this session's own receiver, which would only pass over it.
      if (session_lives) {
        (void)event_bus.send_past(event, own_bus);
      } else {
        (void)event_bus.send(event);
      }
    }
  }
};

asio::awaitable<Result<>> follow_up_stored(IngestSession s,
                                           const std::vector<ChatEventWire>& events,
                                           const std::vector<bool>& stored) {
  if (s.side.on_stored) co_await s.side.on_stored(events, stored);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ChatEventWire& event = events[i];
    const std::vector<BlobRef> refs =
        stored[i] ? blob_refs_in_payload(event.payload) : std::vector<BlobRef>{};
    // The Acks leave together, but never one held behind a download that may fail to
    // begin and end the session.
    const bool more = i + 1 < events.size() && refs.empty();
    const WireMessage ack = wire::Ack{event.hlc};
    if (auto acked = co_await send_secure_frame(s.ws, s.channel, ack, more); !acked) {
      s.side.log.warn("send ack failed: {}", acked.error().message());
    }
    for (const BlobRef& ref : refs) {
      if (!blob_wanted(s, ref)) continue;
      auto requested = co_await request_blob(s, ref.hash, ref.mediaType);
      if (!requested && !take_error(s, requested.error())) co_return requested;
    }
  }
  co_return Result<>();
}

// Queues the run behind the session's earlier events (clears it); with `wait`, returns
// once all of them are stored and acknowledged.
asio::awaitable<Result<>> store_received(GroupCommit& commits, std::vector<ChatEventWire>& run,
                                         BatchEnd end = {}) {
  co_return co_await commits.add(std::exchange(run, {}), end.bytes, !end.defer, end.more_waiting);
}

asio::awaitable<Result<>> handle_other(IngestSession& s, WireMessage message) {
  if (auto* request = std::get_if<wire::BlobRequest>(&message)) {
    if (s.peer_cancelled.erase(request->hash) > 0) {
      s.side.log.debug("blob {}: request already cancelled, not serving", request->hash);
    } else {
      co_await serve_blob(s.ws, s.channel, s.blob_dir, std::move(request->hash),
                          std::move(request->mediaType));
    }
  } else if (auto* chunk = std::get_if<wire::BlobChunk>(&message)) {
    BroadcastBlobEvents events(s.sync_events);
    receive_blob_chunk(std::move(*chunk), s.transfers, events, s.sync_events, s.side.log_target);
  } else if (auto* missing = std::get_if<wire::BlobMissing>(&message)) {
    s.transfers.erase(missing->hash);
    s.side.log.debug("peer reports blob {} missing", missing->hash);
    s.peer_missing.insert(std::move(missing->hash));
  } else if (auto* cancel = std::get_if<wire::BlobCancel>(&message)) {
    s.side.log.debug("blob {}: peer cancelled its download", cancel->hash);
    s.peer_cancelled.insert(std::move(cancel->hash));
  } else if (s.side.handle_own) {
    co_return co_await s.side.handle_own(std::move(message));
  }
  co_return Result<>();
}

}  // namespace

GroupCommit::Publish publish_stored_events(const IngestSession& s,
                                           std::shared_ptr<storage::EventLog> event_log) {
  return PublishStored{std::move(event_log), s.sync_events, s.event_bus, s.own_bus, &s.side.log};
}

GroupCommit::Acknowledge acknowledge_stored_events(IngestSession s) {
  return [s = std::move(s)](const std::vector<ChatEventWire>& events,
                            const std::vector<bool>& stored) {
    return follow_up_stored(s, events, stored);
  };
}

asio::awaitable<Result<>> ingest_messages(std::vector<WireMessage> messages, IngestSession& s,
                                          GroupCommit& commits, BatchEnd end) {
  std::vector<ChatEventWire> run;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    WireMessage& message = messages[i];
    if (ack_superseded_by_next(messages, i, s.time)) continue;
    if (auto* wire_event = std::get_if<wire::Event>(&message)) {
      auto event = chat_event_wire_from_json_value(std::move(wire_event->event));
      if (!event) {
        s.side.log.warn("ignored event missing required fields");
        continue;
      }
      const std::int64_t now = s.time.wall_ms();
      if (!hlc_timestamp_is_acceptable(event->hlc, now)) {
        // What came before is stored and acknowledged before the refusal, as one by one.
        if (auto stored = co_await store_received(commits, run); !stored) co_return stored;
        co_await send_sealed_error(s.ws, s.channel, "clock_skew", s.side.event_skew_text);
        if (s.side.refused_clock) {
          s.side.refused_clock(*event, now);
          continue;
        }
        auto refused = fail("rejected future-skewed event timestamp");
        if (!take_error(s, refused.error())) co_return refused;
        continue;
      }
      hlc_clock_observe(s.clock, event->hlc, now);
      // The peer has it from the moment it arrives: this session never sends it back,
      // whichever other session hears it, even one that stores its own copy first.
      s.sent_ids.insert(event->eventId);
      run.push_back(std::move(*event));
      continue;
    }
    if (!is_silent_ack(message, s.time)) {
      if (auto stored = co_await store_received(commits, run); !stored) co_return stored;
    }
    auto handled = co_await handle_other(s, std::move(message));
    if (!handled && !take_error(s, handled.error())) co_return handled;
  }
  // Beside a catch-up's write only acknowledgements come, and storing would write ours.
  if (end.beside_write && run.empty()) co_return Result<>();
  co_return co_await store_received(commits, run, end);
}

asio::awaitable<Result<>> admit_ack(IngestSession& s, const wire::Ack& ack,
                                    std::optional<HlcTimestamp>& cursor) {
  if (!hlc_timestamp_is_acceptable(ack.upToHlc, s.time.wall_ms())) {
    co_await send_sealed_error(s.ws, s.channel, "clock_skew",
                               "Remote acknowledgement clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed acknowledgement");
  }
  (void)hlc_timestamp_advance(cursor, ack.upToHlc);
  if (s.arrivals && s.arrivals->acked(ack.upToHlc)) co_await s.arrivals->save();
  co_return Result<>();
}

asio::awaitable<Result<>> request_blob(IngestSession& s, std::string hash, std::string media_type) {
  auto transfer = incoming_blob_begin(s.blob_dir, media_type, s.time);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  s.transfers.insert_or_assign(hash, std::move(*transfer));
  const WireMessage request = wire::BlobRequest{hash, media_type};
  if (auto sent = co_await send_secure_frame(s.ws, s.channel, request); !sent) {
    s.transfers.erase(hash);
    s.side.log.warn("send blob request failed: {}", sent.error().message());
  }
  co_return Result<>();
}

}  // namespace vyr_core::sync
