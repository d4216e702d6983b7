#pragma once
// Blob transfer between two sync peers, the same on the server and the client side:
// serving a requested blob as sealed BlobChunk frames, and checking and assembling the
// chunks that answer one of this side's requests.
//
// Hashes and media types come from the peer: nothing here forms a path from one that is
// not 64 lower-case hex digits and "voice", "image" or "file".

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sync/blobs/blob_housekeeping.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"

namespace vyr_core::sync {

inline constexpr std::size_t kBlobChunkBytes = 65'536;
inline constexpr std::size_t kMaxBlobChunkBase64 = 92'160;

bool blob_name_is_valid(std::string_view hash, std::string_view media_type);

// Answers one BlobRequest: BlobMissing for a bad name, a blob not held, one over 1 GiB or
// one that will not open; else the file in 64 KiB chunks (one empty chunk for an empty
// file). A read error or failed send stops the stream silently. Never fails.
boost::asio::awaitable<void> serve_blob(WebSocket& ws, SecureChannel& channel,
                                        const std::filesystem::path& blob_dir, std::string hash,
                                        std::string media_type);

// Takes one chunk: a bad name or a hash without a transfer is dropped; an oversized,
// undecodable, overrunning, out-of-order or unwritable chunk aborts its transfer (with
// "blob-failed"); progress is published every 256 KiB; the last chunk finishes the
// transfer ("blob-arrived", or "blob-failed" with the reason and a warning on
// `log_target`).
void receive_blob_chunk(wire::BlobChunk chunk, IncomingTransfers& transfers,
                        BlobEventSender& blob_events,
                        runtime::BroadcastSender<storage::SyncEvent>& events,
                        std::string_view log_target);

}  // namespace vyr_core::sync
