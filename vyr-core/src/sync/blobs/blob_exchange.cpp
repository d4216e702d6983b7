/*
 * Moves blobs between peers as base64 chunks inside secure frames. serve_blob reads a stored blob
 * and sends it in order, or answers BlobMissing when it cannot start. receive_blob_chunk adds a
 * chunk to a transfer that must already be in the map under its hash; it never starts one. Each
 * chunk must begin where the bytes received so far end. The last one takes the transfer out of the
 * map, finishes it and announces success or failure.
 */
#include "sync/blobs/blob_exchange.h"

#include <cstdint>
#include <vector>

#include "log.h"
#include "sync/blobs/blob.h"
#include "text/base64.h"

namespace vyr_core::sync {

namespace {

constexpr std::uint64_t kProgressBlock = 262'144;

// The hash is taken by value so that it lives in the coroutine frame while the send is suspended.
// A failed send is ignored.
boost::asio::awaitable<void> send_blob_missing(WebSocket& ws, SecureChannel& channel,
                                               std::string hash) {
  const WireMessage missing = wire::BlobMissing{std::move(hash)};
  (void)co_await send_secure_frame(ws, channel, missing);
}

}  // namespace

bool blob_name_is_valid(std::string_view hash, std::string_view media_type) {
  return blob_hash_is_valid(hash) && blob_media_type_is_known(media_type);
}

// Owns its two strings, but the socket, channel and folder are references and must outlive the
// coroutine.
boost::asio::awaitable<void> serve_blob(WebSocket& ws, SecureChannel& channel,
                                        const std::filesystem::path& blob_dir, std::string hash,
                                        std::string media_type) {
  if (!blob_name_is_valid(hash, media_type) || !blob_store_contains(blob_dir, hash, media_type)) {
    co_return co_await send_blob_missing(ws, channel, std::move(hash));
  }
  auto size = blob_store_file_size(blob_dir, hash, media_type);
  // Also makes the narrowing below exact: the limit of 2^30 bytes fits in 32 bits.
  if (!size || !blob_size_within_limit(*size)) {
    co_return co_await send_blob_missing(ws, channel, std::move(hash));
  }
  auto file = blob_store_open(blob_dir, hash, media_type);
  if (!file) co_return co_await send_blob_missing(ws, channel, std::move(hash));
  const auto total = static_cast<std::uint32_t>(*size);
  // The loop below would send nothing for an empty blob, so one empty chunk marked as last lets
  // the receiver finish.
  if (total == 0) {
    const WireMessage empty = wire::BlobChunk{hash, media_type, 0, 0, "", true};
    (void)co_await send_secure_frame(ws, channel, empty);
    co_return;
  }
  std::vector<std::uint8_t> buffer(kBlobChunkBytes);
  std::uint64_t position = 0;
  std::string data;
  while (position < *size) {
    // A read error or an early end stops the sending without a last chunk and without BlobMissing.
    auto n = file->read_some(buffer);
    if (!n || *n == 0) co_return;
    data.clear();
    base64_encode_append(ByteView(buffer.data(), *n), data);
    // Short reads are fine, since the position moves by what was read. For 1000 bytes read as 600
    // and 400, the first chunk is not last and the second is, as 600 + 400 reaches 1000.
    const bool last = position + *n >= *size;
    const WireMessage chunk =
        wire::BlobChunk{hash, media_type, static_cast<std::uint32_t>(position), total, data, last};
    auto sent = co_await send_secure_frame(ws, channel, chunk);
    if (!sent) co_return;
    position += *n;
  }
}

void receive_blob_chunk(wire::BlobChunk chunk, IncomingTransfers& transfers,
                        BlobEventSender& blob_events,
                        runtime::BroadcastSender<storage::SyncEvent>& events,
                        std::string_view log_target) {
  // Refers into this call's own chunk, not the map key, so it stays valid after the transfer is
  // erased.
  const std::string& hash = chunk.hash;
  if (!blob_name_is_valid(hash, chunk.mediaType)) return;
  auto& log = log::logger(log_target);
  // Tested before decoding, so the text length bounds the memory the decoder needs.
  if (chunk.totalSize > kMaxBlobBytes || chunk.data.size() > kMaxBlobChunkBase64) {
    log.warn("blob {}: oversized chunk (total {}, {} b64 chars) — dropping", hash, chunk.totalSize,
             chunk.data.size());
    abort_incoming_blob_transfer(blob_events, transfers, hash, "oversized chunk");
    return;
  }
  auto it = transfers.find(hash);
  if (it == transfers.end()) {
    log.debug("blob {}: chunk at {} for an unknown transfer", hash, chunk.offset);
    return;
  }
  IncomingBlob& transfer = it->second;
  const std::uint64_t before = transfer.received();
  auto bytes = base64_decode(chunk.data);
  if (!bytes) {
    log.warn("blob {}: bad base64 — dropping: {}", hash, bytes.error().render());
    abort_incoming_blob_transfer(blob_events, transfers, hash, "corrupt chunk encoding");
    return;
  }
  // The sum is done in 64 bits and cannot wrap. This test precedes the offset test: with 600 of
  // 1000 bytes received, a repeat of the first 600 is reported as an overrun, not as out of order.
  if (bytes->size() > kBlobChunkBytes || before + bytes->size() > chunk.totalSize) {
    log.warn("blob {}: chunk overruns declared size ({} + {} > {}) — dropping", hash, before,
             bytes->size(), chunk.totalSize);
    abort_incoming_blob_transfer(blob_events, transfers, hash, "chunk overran declared size");
    return;
  }
  if (chunk.offset != before) {
    log.warn("blob {}: out-of-order chunk (got {}, expected {})", hash, chunk.offset, before);
    abort_incoming_blob_transfer(blob_events, transfers, hash, "chunks arrived out of order");
    return;
  }
  if (!incoming_blob_write_chunk(transfer, chunk.offset, chunk.totalSize, *bytes)) {
    abort_incoming_blob_transfer(blob_events, transfers, hash, "could not write chunk");
    return;
  }
  const std::uint64_t after = transfer.received();
  // Sends progress only when a 262,144-byte boundary is crossed: going from 262,100 to 262,200
  // does, from 262,200 to 300,000 does not.
  if (before / kProgressBlock != after / kProgressBlock) {
    (void)events.send(storage::sync_event_blob_progress(hash, after, chunk.totalSize));
  }
  if (!chunk.isLast) return;
  // Moved out before the erase destroys the entry. The hash is free again whether or not finishing
  // succeeds, and arrival is announced only after it does.
  IncomingBlob finished = std::move(it->second);
  transfers.erase(it);
  if (auto done = incoming_blob_finish(std::move(finished), hash, chunk.totalSize); !done) {
    // The interface would otherwise show the download as running for ever.
    std::string reason = done.error().render();
    log.warn("blob {}: could not finish download: {}", hash, reason);
    (void)blob_events.send_blob_failed(hash, reason);
    return;
  }
  (void)events.send(storage::sync_event_blob_arrived(hash));
}

}  // namespace vyr_core::sync
