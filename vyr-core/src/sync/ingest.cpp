/*
 * Handles the messages a peer sends during a sync session. `ingest_client_events` picks the
 * handler by message kind: an event is appended to the log, acknowledged and then searched for
 * blobs to request, an ack moves the sent cursors forward, and a blob request is answered with the
 * file in chunks. Incoming blobs live in `s.incoming_transfers`, keyed by hash, from
 * `request_blob` until the last chunk, an abort, a missing reply or the stall sweep removes them.
 * A chunk is accepted only while its entry exists.
 */
#include "sync/ingest.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base64.h"
#include "log.h"
#include "pairings.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"
#include "sync/blob.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunkBytes = 65'536;
// Must admit a full chunk in base64: 65,536 bytes become 21,846 groups of four, or 87,384
// characters, which fits. Checking the text length first bounds the memory used by decoding.
constexpr std::size_t kMaxChunkBase64 = 92'160;
constexpr std::uint64_t kProgressBlock = 262'144;

spdlog::logger& server_log() { return log::logger(kServerLogTarget); }

// An error result means the event was refused or a blob transfer could not begin; `kEndSession`
// means the log could not store it. Failed sends of the ack or of a blob request are only logged.
asio::awaitable<Result<IngestVerdict>> ingest_event(ServerSessionState& s, wire::Event message) {
  // An unreadable event is skipped without an ack, and the session goes on.
  auto read = chat_event_wire_from_json_value(std::move(message.event));
  if (!read) {
    server_log().warn("ignored event missing required fields");
    co_return IngestVerdict::kContinue;
  }
  ChatEventWire& event = *read;
  SyncServerContext& ctx = *s.ctx;
  const std::int64_t now = ctx.time->wall_ms();
  // Must come before `hlc_clock_observe`: observing a stamp far ahead would pull the local clock
  // forward with it.
  if (!hlc_timestamp_is_acceptable(event.hlc, now)) {
    co_await send_sealed_error(s.ws, s.channel, "clock_skew",
                               "Remote event clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed event timestamp");
  }
  hlc_clock_observe(*ctx.clock, event.hlc, now);
  auto appended = storage::event_log_append(*ctx.event_log, event);
  if (!appended) {
    // Not acknowledged: acks are cumulative, so the peer resends from its last
    // acknowledged stamp once it reconnects, and nothing is lost.
    server_log().warn("append of event {} from {} failed, ending the session: {}", event.eventId,
                      s.peer, appended.error().render());
    co_return IngestVerdict::kEndSession;
  }
  // When false, the event is still acknowledged, so the peer can move on, but it is not published
  // again and its blobs are not requested.
  const bool stored = *appended;
  if (stored) {
    if (event.payload.is_object() && event.payload.find("supersedes")) {
      auto scrubbed = storage::event_log_drop_superseded(*ctx.event_log, event.chatId);
      // The event itself is already in the log, so a failed scrub does not hold back its
      // publication or its ack.
      if (!scrubbed) {
        server_log().warn("supersede scrub failed for {}: {}", event.chatId,
                          scrubbed.error().render());
      }
    }
    publish_sync_event(ctx, sync_event_event_received(event.chatId, event.eventId));
  }
  // Sent only after the append succeeded, since the peer takes it as proof that everything up to
  // this stamp has been stored.
  const WireMessage ack = wire::Ack{event.hlc};
  if (auto acked = co_await send_secure_frame(s.ws, s.channel, ack); !acked) {
    server_log().warn("send ack failed: {}", acked.error().message());
  }
  if (!stored) co_return IngestVerdict::kContinue;
  const std::uint64_t limit = ctx.file_download_limit->load();
  for (const BlobRef& ref : blob_refs_in_json(event.payload)) {
    // The limit applies only to "file" blobs that declare a size; a file of exactly the limit, or
    // one without a size, is still requested.
    if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > limit) continue;
    if (blob_store_contains(ctx.blob_dir, ref.hash, ref.mediaType) ||
        blob_store_is_evicted(ctx.blob_dir, ref.hash, ref.mediaType)) {
      continue;
    }
    // `request_blob` replaces an existing entry, so a second request here would throw away the
    // bytes already received.
    if (s.incoming_transfers.contains(ref.hash)) continue;
    auto requested = co_await request_blob(s, ref.hash, ref.mediaType);
    // The outer error, a transfer that could not begin locally, ends the handler; the inner one, a
    // failed send, is logged and the next blob is tried.
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    if (!*requested)
      server_log().warn("send blob request failed: {}", requested->error().message());
  }
  co_return IngestVerdict::kContinue;
}

asio::awaitable<Result<>> ingest_ack(ServerSessionState& s, wire::Ack ack) {
  SyncServerContext& ctx = *s.ctx;
  // The cursors below only move forward, so a stamp from the future would stick and hide later
  // events behind it.
  if (!hlc_timestamp_is_acceptable(ack.upToHlc, ctx.time->wall_ms())) {
    co_await send_sealed_error(s.ws, s.channel, "clock_skew",
                               "Remote acknowledgement clock is more than 5 minutes ahead");
    co_return fail("rejected future-skewed acknowledgement");
  }
  // A repeated or older ack compares as not greater and leaves the cursor where it is.
  if (!s.sent_cursor || hlc_timestamp_compare(ack.upToHlc, *s.sent_cursor) > 0) {
    s.sent_cursor = ack.upToHlc;
  }
  // The write guard is held through the save, so no other writer can change the list while it goes
  // to the file. The file is written only when the stored stamp advances.
  auto pairings = co_await ctx.pairings->write();
  for (Pairing& p : *pairings) {
    if (p.id != s.pairing_id) continue;
    if (!p.lastSentToPhoneHlc || hlc_timestamp_compare(ack.upToHlc, *p.lastSentToPhoneHlc) > 0) {
      p.lastSentToPhoneHlc = ack.upToHlc;
      (void)save_pairing_file(ctx.pairings_path, *pairings);
    }
    break;
  }
  co_return Result<>();
}

// Adds one chunk to its transfer. Size, encoding and order are checked before anything is written,
// and a chunk that fails any of them aborts the whole transfer.
void receive_chunk(ServerSessionState& s, wire::BlobChunk chunk) {
  const std::string& hash = chunk.hash;
  if (chunk.totalSize > kMaxBlobBytes || chunk.data.size() > kMaxChunkBase64) {
    server_log().warn("blob {}: oversized chunk (total {}, {} b64 chars) — dropping", hash,
                      chunk.totalSize, chunk.data.size());
    abort_incoming_blob_transfer(s, hash, "oversized chunk");
    return;
  }
  auto it = s.incoming_transfers.find(hash);
  // After an abort the peer may still be sending the rest of the blob; those chunks end up here
  // and are ignored.
  if (it == s.incoming_transfers.end()) {
    server_log().debug("blob {}: chunk at {} for an unknown transfer", hash, chunk.offset);
    return;
  }
  IncomingBlob& transfer = it->second;
  const std::uint64_t before = transfer.received();
  if (before == 0)
    server_log().debug("blob {}: first chunk, total {} bytes", hash, chunk.totalSize);
  auto bytes = base64_decode(chunk.data);
  if (!bytes) {
    server_log().warn("blob {}: bad base64 — dropping: {}", hash, bytes.error().message());
    abort_incoming_blob_transfer(s, hash, "corrupt chunk encoding");
    return;
  }
  const std::uint64_t sum = before + bytes->size();  // cannot wrap: both are small
  if (bytes->size() > kChunkBytes || sum > chunk.totalSize) {
    server_log().warn("blob {}: chunk overruns declared size ({} + {} > {}) — dropping", hash,
                      before, bytes->size(), chunk.totalSize);
    abort_incoming_blob_transfer(s, hash, "chunk overran declared size");
    return;
  }
  // Chunks must arrive without gaps or repeats: after one full chunk the only accepted offset is
  // 65,536, and offset 0 again would abort.
  if (chunk.offset != before) {
    server_log().warn("blob {}: out-of-order chunk (got {}, expected {})", hash, chunk.offset,
                      before);
    abort_incoming_blob_transfer(s, hash, "chunks arrived out of order");
    return;
  }
  if (!incoming_blob_write_chunk(transfer, chunk.offset, chunk.totalSize, *bytes)) {
    abort_incoming_blob_transfer(s, hash, "could not write chunk");
    return;
  }
  const std::uint64_t after = transfer.received();
  // True when this chunk crosses a multiple of 262,144 bytes: going from 196,608 to 262,144
  // changes the quotient from 0 to 1 and publishes, the next full chunk stays at 1 and does not.
  if (before / kProgressBlock != after / kProgressBlock) {
    publish_sync_event(
        *s.ctx, sync_event_blob_progress(hash, after, chunk.totalSize));
  }
  if (!chunk.isLast) return;
  // Moved out first because the erase destroys the entry. `hash` belongs to the chunk, not to the
  // map, so it stays valid below.
  IncomingBlob finished = std::move(it->second);
  s.incoming_transfers.erase(it);
  if (auto done = incoming_blob_finish(std::move(finished), hash, chunk.totalSize); !done) {
    server_log().warn("blob {}: persist failed: {}", hash, done.error().render());
    return;
  }
  publish_sync_event(*s.ctx, sync_event_blob_arrived(hash));
}

asio::awaitable<void> send_blob_missing(ServerSessionState& s, std::string hash) {
  const WireMessage missing = wire::BlobMissing{std::move(hash)};
  (void)co_await send_secure_frame(s.ws, s.channel, missing);
}

}  // namespace

// The outer result fails when the local transfer cannot begin, the inner one when the request
// cannot be sent.
asio::awaitable<Result<Result<>>> request_blob(ServerSessionState& s, std::string hash,
                                               std::string media_type) {
  auto transfer = incoming_blob_begin(s.ctx->blob_dir, media_type, *s.ctx->time);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  // Registered before the send, so the entry is there when the first chunk comes; a failed send
  // takes it out again.
  s.incoming_transfers.insert_or_assign(hash, std::move(*transfer));
  const WireMessage request = wire::BlobRequest{hash, media_type};
  auto sent = co_await send_secure_frame(s.ws, s.channel, request);
  if (!sent) s.incoming_transfers.erase(hash);
  co_return sent;
}

// Answers with the blob in chunks, or with one missing message when it is absent, over the size
// limit or cannot be opened.
asio::awaitable<void> serve_blob_request(ServerSessionState& s, std::string hash,
                                         std::string media_type) {
  const std::filesystem::path& dir = s.ctx->blob_dir;
  if (!blob_store_contains(dir, hash, media_type)) co_return co_await send_blob_missing(s, hash);
  auto size = blob_store_file_size(dir, hash, media_type);
  if (!size || !blob_size_within_limit(*size)) co_return co_await send_blob_missing(s, hash);
  auto file = blob_store_open(dir, hash, media_type);
  if (!file) {
    server_log().warn("blob {}: read failed: {}", hash, file.error().render());
    co_return co_await send_blob_missing(s, hash);
  }
  const auto total = static_cast<std::uint32_t>(*size);
  // An empty file would never enter the loop below, so its single, empty last chunk is sent here.
  if (total == 0) {
    const WireMessage empty = wire::BlobChunk{hash, media_type, 0, 0, "", true};
    (void)co_await send_secure_frame(s.ws, s.channel, empty);
    co_return;
  }
  std::vector<std::uint8_t> buffer(kChunkBytes);
  std::uint64_t position = 0;
  std::string data;
  while (position < *size) {
    auto n = file->read_some(buffer);
    // A read error or a file that ends early stops without a last chunk, so the peer does not take
    // the part it has for the whole.
    if (!n || *n == 0) co_return;
    data.clear();
    base64_encode_append(ByteView(buffer.data(), *n), data);
    // Judged by position, not by a short read: with full reads, a file of 100,000 bytes goes out
    // as 65,536 and then 34,464 bytes, and only the second is last.
    const bool last = position + *n >= *size;
    const WireMessage chunk =
        wire::BlobChunk{hash, media_type, static_cast<std::uint32_t>(position), total, data, last};
    auto sent = co_await send_secure_frame(s.ws, s.channel, chunk);
    if (!sent) co_return;
    position += *n;
  }
}

// `hash` must not refer to the key inside the map, because it is read again after the erase.
// Without an entry the erase does nothing and the failure is still published.
void abort_incoming_blob_transfer(ServerSessionState& s, const std::string& hash,
                                  std::string_view reason) {
  s.incoming_transfers.erase(hash);
  publish_sync_event(*s.ctx, sync_event_blob_failed(hash, reason));
}

void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout) {
  for (auto it = s.incoming_transfers.begin(); it != s.incoming_transfers.end();) {
    if (!incoming_blob_idle_at_least(it->second, timeout)) {
      ++it;
      continue;
    }
    publish_sync_event(
        *s.ctx, sync_event_blob_failed(it->first,
                                       fmt::format("no data for {}s", timeout.count())));
    auto idle =
        std::chrono::duration_cast<std::chrono::seconds>(incoming_blob_idle_duration(it->second));
    server_log().warn("discarding stalled blob transfer {}: {} bytes received, idle {}s", it->first,
                      it->second.received(), idle.count());
    blob_fetch_backoff_record_failure(s.fetch_backoff, it->first);
    // Comes last, since the steps above read the key and the transfer; `erase` returns the next
    // entry, which keeps the loop valid.
    it = s.incoming_transfers.erase(it);
  }
}

// Only an event can yield a verdict other than `kContinue`. Message kinds not tested here are
// ignored.
asio::awaitable<Result<IngestVerdict>> ingest_client_events(WireMessage message,
                                                            ServerSessionState& s) {
  if (auto* event = std::get_if<wire::Event>(&message)) {
    co_return co_await ingest_event(s, std::move(*event));
  }
  if (auto* ack = std::get_if<wire::Ack>(&message)) {
    auto done = co_await ingest_ack(s, std::move(*ack));
    if (!done) co_return std::unexpected(std::move(done.error()));
  } else if (auto* request = std::get_if<wire::BlobRequest>(&message)) {
    // A cancel received before its request is used up here: the erase returns 1 and this request
    // is skipped, while a later one for the same hash is served.
    if (s.peer_cancelled_blobs.erase(request->hash) > 0) {
      server_log().debug("blob {}: request already cancelled, not serving", request->hash);
    } else {
      co_await serve_blob_request(s, std::move(request->hash), std::move(request->mediaType));
    }
  } else if (auto* chunk = std::get_if<wire::BlobChunk>(&message)) {
    receive_chunk(s, std::move(*chunk));
  } else if (auto* missing = std::get_if<wire::BlobMissing>(&message)) {
    s.incoming_transfers.erase(missing->hash);
    server_log().debug("peer reports blob {} missing", missing->hash);
    // The move is last because the lines above still read the hash.
    s.peer_missing_blobs.insert(std::move(missing->hash));
  } else if (auto* cancel = std::get_if<wire::BlobCancel>(&message)) {
    server_log().debug("blob {}: peer cancelled its download", cancel->hash);
    s.peer_cancelled_blobs.insert(std::move(cancel->hash));
  }
  co_return IngestVerdict::kContinue;
}

}  // namespace vyr_core::sync
