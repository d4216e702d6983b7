#include "sync/client/client_frames.h"

#include <cstdint>
#include <vector>

#include "log.h"
#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/blobs/blob_refs.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure_frame.h"
#include "sync/session/catch_up.h"
#include "sync/session/inbound_frames.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

bool is_seal_size_refusal(const Error& e) { return e.message() == kInnerFrameTooLargeError; }

asio::awaitable<void> send_client_error(WebSocket& ws, SecureChannel& channel,
                                        std::string_view code, std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_client_frame(ws, channel, error);
}

// What a session's inbound events need of it.
struct EventSink {
  std::shared_ptr<SyncClientContext> ctx;
  WebSocket& ws;
  SecureChannel& channel;
  std::string peer_id;
  IncomingTransfers& transfers;
  WatermarkSaves* saves;
  SentEventIds* sent_ids;  // where the events received are entered (the peer has them)
  runtime::BroadcastReceiver<ChatEventWire>::Id own_bus = {};  // the session's, moved past
};

// Announces what an append stored, raises the received watermark past its events, then
// acknowledges each event in order, each followed by the event on the bus (when stored)
// and its blob requests. Error: a download that could not begin.
asio::awaitable<Result<>> acknowledge_stored(EventSink sink,
                                             const std::vector<ChatEventWire>& events,
                                             const std::vector<bool>& stored) {
  SyncClientContext& ctx = *sink.ctx;
  HlcTimestamp hlc = events.front().hlc;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ChatEventWire& event = events[i];
    if (hlc_timestamp_compare(event.hlc, hlc) > 0) hlc = event.hlc;
    if (!stored[i]) continue;
    if (event.payload.has_member("supersedes")) {
      auto scrubbed = storage::event_log_drop_superseded(*ctx.event_log, event.chatId);
      if (!scrubbed) {
        client_log().warn("supersede scrub failed for {}: {}", event.chatId,
                          scrubbed.error().render());
      }
    }
    (void)ctx.sync_events.send(storage::sync_event_event_received(event.chatId, event.eventId));
    if (ctx.transfer_counts) ctx.transfer_counts->add(sink.peer_id, 0, 1);
  }
  const Clock* time = ctx.time;
  std::function<bool(OutboundPeer&)> mark = [hlc, time](OutboundPeer& p) {
    if (!hlc_timestamp_advance(p.lastReceivedHlc, hlc)) return false;
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(ctx, sink.peer_id, std::move(mark), sink.saves);
  // The peer has them: this session never sends them back, whichever other session hears
  // them.
  if (sink.sent_ids) {
    for (const ChatEventWire& event : events) sink.sent_ids->insert(event.eventId);
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ChatEventWire& event = events[i];
    const std::vector<BlobRef> refs =
        stored[i] ? blob_refs_in_payload(event.payload) : std::vector<BlobRef>{};
    // The Acks leave together, but never one held behind a download that may fail to
    // begin and end the session.
    const bool more = i + 1 < events.size() && refs.empty();
    const WireMessage ack = wire::Ack{event.hlc};
    (void)co_await send_secure_frame(sink.ws, sink.channel, ack, more);
    if (stored[i]) (void)ctx.event_bus.send_past(event, sink.own_bus);
    for (const BlobRef& ref : refs) {
      if (!blob_name_is_valid(ref.hash, ref.mediaType)) continue;
      if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > ctx.download_limit->load())
        continue;
      if (blob_store_contains(ctx.blob_dir, ref.hash, ref.mediaType) ||
          blob_store_is_evicted(ctx.blob_dir, ref.hash, ref.mediaType))
        continue;
      if (sink.transfers.contains(ref.hash) || sink.transfers.size() >= kMaxClientDownloads)
        continue;
      auto requested = co_await request_client_blob(ctx, sink.ws, sink.channel, sink.transfers,
                                                    ref.hash, ref.mediaType);
      if (!requested) co_return requested;
    }
  }
  co_return Result<>();
}

// Queues the run behind the session's earlier events (clears it); with `wait`, returns once
// all of them are stored and acknowledged. Errors end the session: "append event <first>:
// <cause>" (none of that append acknowledged, nor the watermark raised past it), or a
// download that could not begin.
asio::awaitable<Result<>> store_run(GroupCommit& commits, std::vector<ChatEventWire>& run,
                                    std::size_t bytes = 0, bool wait = true,
                                    bool more_coming = false) {
  auto stored = co_await commits.add(std::exchange(run, {}), bytes, wait, more_coming);
  if (!stored && commits.failed_event()) {
    // One message with its cause: the supervisor records a session's outermost message
    // alone.
    co_return fail("append event {}: {}", *commits.failed_event(), stored.error().render());
  }
  co_return stored;
}

// Adds the message's event to the run once its stamp is accepted and observed; an event
// lacking a field is passed over. Error, after the run before it is stored and the
// sealed "clock_skew" sent: "rejected future-skewed event timestamp".
asio::awaitable<Result<>> take_event(EventSink sink, GroupCommit& commits, wire::Event message,
                                     std::vector<ChatEventWire>& run) {
  auto read = chat_event_wire_from_json_value(std::move(message.event));
  if (!read) co_return Result<>();
  const std::int64_t now = sink.ctx->time->wall_ms();
  if (!hlc_timestamp_is_acceptable(read->hlc, now)) {
    if (auto stored = co_await store_run(commits, run); !stored) co_return stored;
    co_await send_client_error(sink.ws, sink.channel, "clock_skew",
                               "Remote clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed event timestamp");
  }
  hlc_clock_observe(*sink.ctx->clock, read->hlc, now);
  run.push_back(std::move(*read));
  co_return Result<>();
}

asio::awaitable<Result<>> apply_ack(wire::Ack ack, std::shared_ptr<SyncClientContext> ctx,
                                    WebSocket& ws, SecureChannel& channel, std::string peer_id,
                                    std::optional<HlcTimestamp>& sent_watermark,
                                    WatermarkSaves* saves) {
  if (!hlc_timestamp_is_acceptable(ack.upToHlc, ctx->time->wall_ms())) {
    co_await send_client_error(ws, channel, "clock_skew",
                               "Remote acknowledgement clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed acknowledgement");
  }
  (void)hlc_timestamp_advance(sent_watermark, ack.upToHlc);
  const HlcTimestamp hlc = ack.upToHlc;
  const Clock* time = ctx->time;
  std::function<bool(OutboundPeer&)> mark = [hlc, time](OutboundPeer& p) {
    if (!hlc_timestamp_advance(p.lastSentHlc, hlc)) return false;
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(*ctx, peer_id, std::move(mark), saves);
  co_return Result<>();
}

}  // namespace

asio::awaitable<std::optional<Result<>>> change_stored_peer(
    SyncClientContext& ctx, std::string peer_id, std::function<bool(OutboundPeer&)> change,
    WatermarkSaves* saves) {
  auto peers = co_await ctx.peers->write();
  for (OutboundPeer& p : *peers) {
    if (p.id != peer_id) continue;
    if (!change(p)) co_return std::nullopt;
    if (saves && !saves->save_now()) co_return Result<>();
    co_return ctx.save_peers(ctx.peers_path, *peers);
  }
  co_return std::nullopt;
}

asio::awaitable<void> save_pending_watermarks(SyncClientContext& ctx, WatermarkSaves& saves) {
  if (!saves.pending()) co_return;
  // Locked before the pending save is taken: a wait cut short leaves it to the exit path.
  auto peers = co_await ctx.peers->write();
  if (saves.take_pending()) (void)ctx.save_peers(ctx.peers_path, *peers);
}

void save_pending_watermarks_now(SyncClientContext& ctx, WatermarkSaves& saves) {
  if (!saves.pending()) return;
  if (auto peers = ctx.peers->try_write(); peers && saves.take_pending())
    (void)ctx.save_peers(ctx.peers_path, **peers);
}

asio::awaitable<Result<>> send_client_frame(WebSocket& ws, SecureChannel& channel,
                                            const WireMessage& message) {
  co_return co_await send_secure_frame(ws, channel, message);
}

asio::awaitable<Result<>> send_pending_events(std::shared_ptr<SyncClientContext> ctx, WebSocket& ws,
                                              SecureChannel& channel, std::string peer_id,
                                              std::optional<HlcTimestamp>& sent_watermark,
                                              SentEventIds& sent_ids,
                                              BetweenCatchUpWrites between) {
  const bool allow_echo = !sent_watermark;
  auto opened = CatchUpReader::open(ctx->event_log, sent_watermark);
  if (!opened) co_return Result<>();
  CatchUpBatches batches(std::make_shared<CatchUpReader>(std::move(*opened)));
  CatchUpWrites writes{peer_id, allow_echo, &sent_ids, std::move(between),
                       [](const ChatEventWire& event, const Error& e) {
                         if (!is_seal_size_refusal(e)) return false;
                         client_log().warn("catch-up skips event {}: {}", event.eventId,
                                           e.render());
                         return true;
                       }};
  for (;;) {
    auto more = co_await batches.next();
    if (!more || !*more || !**more) co_return Result<>();
    auto wrote =
        co_await write_catch_up_batch(ws, channel, writes, batches.batch(), sent_watermark);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    if (!*wrote) co_return Result<>();
  }
}

BlobFetchBackoff new_peer_session_maps(const SyncClientContext& ctx) {
  return BlobFetchBackoff(*ctx.time);
}

asio::awaitable<Result<>> request_client_blob(SyncClientContext& ctx, WebSocket& ws,
                                              SecureChannel& channel, IncomingTransfers& transfers,
                                              std::string hash, std::string media_type) {
  auto transfer = incoming_blob_begin(ctx.blob_dir, media_type, *ctx.time);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  transfers.insert_or_assign(hash, std::move(*transfer));
  const WireMessage request = wire::BlobRequest{hash, media_type};
  if (auto sent = co_await send_client_frame(ws, channel, request); !sent) transfers.erase(hash);
  co_return Result<>();
}

asio::awaitable<Result<>> apply_server_messages(
    WireMessage message, std::shared_ptr<SyncClientContext> ctx, WebSocket& ws,
    SecureChannel& channel, std::string peer_id, std::optional<HlcTimestamp>& sent_watermark,
    IncomingTransfers& incoming_transfers, BlobHashSet& peer_missing_blobs,
    BlobHashSet& peer_cancelled_blobs, GroupCommit& commits, WatermarkSaves* saves) {
  if (auto* event = std::get_if<wire::Event>(&message)) {
    EventSink sink{ctx, ws, channel, peer_id, incoming_transfers, saves, nullptr, {}};
    std::vector<ChatEventWire> run;
    if (auto taken = co_await take_event(sink, commits, std::move(*event), run); !taken)
      co_return taken;
    co_return co_await store_run(commits, run);
  }
  if (auto* ack = std::get_if<wire::Ack>(&message)) {
    co_return co_await apply_ack(std::move(*ack), ctx, ws, channel, peer_id, sent_watermark, saves);
  }
  if (auto* error = std::get_if<wire::Error>(&message)) {
    co_return fail("peer rejected us: {}: {}", error->code, error->message);
  }
  if (auto* request = std::get_if<wire::BlobRequest>(&message)) {
    if (peer_cancelled_blobs.erase(request->hash) > 0) {
      client_log().debug("blob {}: request already cancelled, not serving", request->hash);
      co_return Result<>();
    }
    co_await serve_blob(ws, channel, ctx->blob_dir, std::move(request->hash),
                        std::move(request->mediaType));
  } else if (auto* chunk = std::get_if<wire::BlobChunk>(&message)) {
    BroadcastBlobEvents events(ctx->sync_events);
    receive_blob_chunk(std::move(*chunk), incoming_transfers, events, ctx->sync_events,
                       kClientLogTarget);
  } else if (auto* missing = std::get_if<wire::BlobMissing>(&message)) {
    incoming_transfers.erase(missing->hash);
    peer_missing_blobs.insert(std::move(missing->hash));
  } else if (auto* cancel = std::get_if<wire::BlobCancel>(&message)) {
    client_log().debug("blob {}: peer cancelled its download", cancel->hash);
    peer_cancelled_blobs.insert(std::move(cancel->hash));
  }
  co_return Result<>();
}

}  // namespace vyr_core::sync

namespace vyr_core::sync {

GroupCommit::Acknowledge client_acknowledgements(
    std::shared_ptr<SyncClientContext> ctx, WebSocket& ws, SecureChannel& channel,
    std::string peer_id, IncomingTransfers& incoming_transfers, WatermarkSaves* saves,
    SentEventIds* sent_ids, runtime::BroadcastReceiver<ChatEventWire>::Id own_bus) {
  EventSink sink{std::move(ctx),     ws,    channel,  std::move(peer_id),
                 incoming_transfers, saves, sent_ids, own_bus};
  return [sink](const std::vector<ChatEventWire>& events, const std::vector<bool>& stored) {
    return acknowledge_stored(sink, events, stored);
  };
}

asio::awaitable<Result<>> ingest_server_batch(
    std::vector<WireMessage> messages, std::shared_ptr<SyncClientContext> ctx, WebSocket& ws,
    SecureChannel& channel, std::string peer_id, std::optional<HlcTimestamp>& sent_watermark,
    IncomingTransfers& incoming_transfers, BlobHashSet& peer_missing_blobs,
    BlobHashSet& peer_cancelled_blobs, GroupCommit& commits, BatchEnd end, WatermarkSaves* saves) {
  EventSink sink{ctx, ws, channel, peer_id, incoming_transfers, saves, nullptr, {}};
  std::vector<ChatEventWire> run;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    WireMessage& message = messages[i];
    // The peer acknowledges each event it took once; counted before a run of them is
    // applied as its last.
    if (ctx->transfer_counts && std::holds_alternative<wire::Ack>(message))
      ctx->transfer_counts->add(peer_id, 1, 0);
    if (ack_superseded_by_next(messages, i, *ctx->time)) continue;
    if (auto* event = std::get_if<wire::Event>(&message)) {
      if (auto taken = co_await take_event(sink, commits, std::move(*event), run); !taken)
        co_return taken;
      continue;
    }
    if (!is_silent_ack(message, *ctx->time)) {
      if (auto stored = co_await store_run(commits, run); !stored) co_return stored;
    }
    auto applied = co_await apply_server_messages(
        std::move(message), ctx, ws, channel, peer_id, sent_watermark, incoming_transfers,
        peer_missing_blobs, peer_cancelled_blobs, commits, saves);
    if (!applied) co_return applied;
  }
  co_return co_await store_run(commits, run, end.bytes, !end.defer, end.more_waiting);
}

}  // namespace vyr_core::sync
