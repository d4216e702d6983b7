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
#include "sync/server/catch_up.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure_frame.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

spdlog::logger& client_log() { return log::logger(kClientLogTarget); }

bool is_seal_size_refusal(const Error& e) { return e.message() == "inner frame exceeds 1 MiB"; }

bool advance(std::optional<HlcTimestamp>& mark, const HlcTimestamp& to) {
  if (mark && hlc_timestamp_compare(to, *mark) <= 0) return false;
  mark = to;
  return true;
}

asio::awaitable<void> send_client_error(WebSocket& ws, SecureChannel& channel,
                                        std::string_view code, std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_client_frame(ws, channel, error);
}

asio::awaitable<Result<>> apply_event(wire::Event message, std::shared_ptr<SyncClientContext> ctx,
                                      WebSocket& ws, SecureChannel& channel, std::string peer_id,
                                      IncomingTransfers& transfers, WatermarkSaves* saves) {
  auto read = chat_event_wire_from_json_value(std::move(message.event));
  if (!read) co_return Result<>();
  ChatEventWire& event = *read;
  const std::int64_t now = ctx->time->wall_ms();
  if (!hlc_timestamp_is_acceptable(event.hlc, now)) {
    co_await send_client_error(ws, channel, "clock_skew",
                               "Remote clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed event timestamp");
  }
  hlc_clock_observe(*ctx->clock, event.hlc, now);
  auto appended = storage::event_log_append(*ctx->event_log, event);
  if (!appended) {
    // No watermark and no Ack: the peer offers the event again next time. One message with
    // its cause: the supervisor records a session's outermost message alone.
    co_return fail("append event {}: {}", event.eventId, appended.error().render());
  }
  const bool stored = *appended;
  if (stored) {
    if (event.payload.has_member("supersedes")) {
      auto scrubbed = storage::event_log_drop_superseded(*ctx->event_log, event.chatId);
      if (!scrubbed) {
        client_log().warn("supersede scrub failed for {}: {}", event.chatId,
                          scrubbed.error().render());
      }
    }
    (void)ctx->sync_events.send(sync_event_event_received(event.chatId, event.eventId));
  }
  const HlcTimestamp hlc = event.hlc;
  const Clock* time = ctx->time;
  std::function<bool(OutboundPeer&)> mark = [hlc, time](OutboundPeer& p) {
    if (!advance(p.lastReceivedHlc, hlc)) return false;
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(*ctx, peer_id, std::move(mark), saves);
  const WireMessage ack = wire::Ack{event.hlc};
  (void)co_await send_client_frame(ws, channel, ack);
  if (!stored) co_return Result<>();
  for (const BlobRef& ref : blob_refs_in_payload(event.payload)) {
    if (!blob_name_is_valid(ref.hash, ref.mediaType)) continue;
    if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > ctx->download_limit->load())
      continue;
    if (blob_store_contains(ctx->blob_dir, ref.hash, ref.mediaType) ||
        blob_store_is_evicted(ctx->blob_dir, ref.hash, ref.mediaType))
      continue;
    if (transfers.contains(ref.hash) || transfers.size() >= kMaxClientDownloads) continue;
    auto requested =
        co_await request_client_blob(*ctx, ws, channel, transfers, ref.hash, ref.mediaType);
    if (!requested) co_return requested;
  }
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
  (void)advance(sent_watermark, ack.upToHlc);
  const HlcTimestamp hlc = ack.upToHlc;
  const Clock* time = ctx->time;
  std::function<bool(OutboundPeer&)> mark = [hlc, time](OutboundPeer& p) {
    if (!advance(p.lastSentHlc, hlc)) return false;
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

asio::awaitable<Result<>> send_pending_events(std::shared_ptr<SyncClientContext> ctx,
                                              WebSocket& ws, SecureChannel& channel,
                                              std::string peer_id,
                                              std::optional<HlcTimestamp>& sent_watermark,
                                              SentEventIds& sent_ids,
                                              BetweenCatchUpWrites between) {
  const bool allow_echo = !sent_watermark;
  auto opened = CatchUpReader::open(ctx->event_log, sent_watermark);
  if (!opened) co_return Result<>();
  NextCatchUpBatch next{std::make_shared<CatchUpReader>(std::move(*opened)),
                 std::make_shared<std::vector<ChatEventWire>>()};
  for (;;) {
    auto more = co_await runtime::run_blocking(next);
    if (!more || !*more || !**more) co_return Result<>();
    for (const ChatEventWire& event : *next.out) {
      if (!event_needed_by_peer_allow_echo(event, peer_id, sent_watermark, allow_echo)) continue;
      std::string text;
      auto sealed = seal_event_frame_append(channel, event, text);
      if (!sealed) {
        if (!is_seal_size_refusal(sealed.error())) co_return std::unexpected(sealed.error());
        client_log().warn("catch-up skips event {}: {}", event.eventId, sealed.error().render());
        continue;
      }
      auto sent = co_await send_text_frame(ws, std::move(text));
      if (!sent) co_return sent;
      sent_watermark = event.hlc;
      sent_ids.insert(event.eventId);
      if (between) {
        const bool go_on = co_await between();
        if (!go_on) co_return Result<>();
      }
    }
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
    BlobHashSet& peer_cancelled_blobs, WatermarkSaves* saves) {
  if (auto* event = std::get_if<wire::Event>(&message)) {
    co_return co_await apply_event(std::move(*event), ctx, ws, channel, peer_id,
                                   incoming_transfers, saves);
  }
  if (auto* ack = std::get_if<wire::Ack>(&message)) {
    co_return co_await apply_ack(std::move(*ack), ctx, ws, channel, peer_id, sent_watermark,
                                 saves);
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
