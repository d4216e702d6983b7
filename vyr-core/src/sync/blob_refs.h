#pragma once
// The blobs that records name, and which of them a sync session may ask its peer for.
//
// A record names a blob by a reference text such as "images/<hash>.jpg"; the keys read
// from an event payload, with the media type each implies:
//   voiceFile (text) voice | imageFiles (texts) image | fileAttachments[].file file, with
//   the element's sizeBytes when it is a non-negative integer | content[].spans[].inlineImage
//   image | avatarFile, backgroundFile (texts) image.
// A text that names no valid hash, and a value of another shape, yields nothing. Encrypted
// payloads hold none of these keys at their top level, so their blobs are not seen.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "sync/blob_transfer.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

struct BlobRef {
  std::string hash;
  std::string mediaType;  // "voice", "image" or "file"
  std::optional<std::uint64_t> sizeBytes;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;
  friend auto operator<=>(const BlobRef&, const BlobRef&) = default;
};

// The references of one payload, sorted (hash, media type, size: absent first) and without
// duplicates. Never fails.
std::vector<BlobRef> blob_refs_in_json(const json::Value& payload);

// A blob to ask a peer for.
struct MissingBlob {
  std::string hash;
  std::string mediaType;
  friend bool operator==(const MissingBlob&, const MissingBlob&) = default;
};

// Up to `max` blobs that the chat logs name but `blob_dir` neither holds nor has evicted:
// chats in listing order, events in log order, each hash once. A "file" reference whose
// size exceeds `file_download_limit` is left for an explicit request. Unreadable chats are
// skipped. Blocks on the file system: run it on the blocking pool.
std::vector<MissingBlob> blob_store_missing_refs(storage::EventLog& log,
                                                 const std::filesystem::path& blob_dir,
                                                 std::uint64_t file_download_limit,
                                                 std::size_t max);

using BlobTransfers = std::unordered_map<std::string, IncomingBlob>;  // by hash
using BlobHashSet = std::unordered_set<std::string>;

// The candidates that may be requested now, in order, at most `limit`: not in transfer,
// not reported missing by the peer, not cancelled by the user, allowed by the back-off.
std::vector<MissingBlob> filter_requestable_blob_refs(std::vector<MissingBlob> candidates,
                                                      const BlobTransfers& in_flight,
                                                      const BlobHashSet& peer_missing,
                                                      const BlobHashSet& user_cancelled,
                                                      const BlobFetchBackoff& backoff,
                                                      std::size_t limit);

}  // namespace vyr_core::sync
