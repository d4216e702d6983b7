#pragma once
// Blob references: the blobs that event payloads name, and the two walks over every chat
// log that act on them. The missing-blob scan finds referenced blobs that this device
// neither holds nor has evicted, for the sync sessions to fetch from their peers; the
// collection deletes blob files that no live record names any more.
//
// Reference fields of a payload (keys of Message and ChatMetadata) and the media type each
// names:
//   voiceFile                       "voice"
//   imageFiles[]                    "image"
//   fileAttachments[].file          "file", with the element's sizeBytes when that is a
//                                   non-negative integer
//   content[].spans[].inlineImage   "image"
//   avatarFile, backgroundFile      "image"
// Only the hash is taken from a reference text (`blob_hash_from_file_name`), and the media
// type comes from the field, so neither the folder word nor the extension of a record
// ever chooses a file, and a text without a valid hash names nothing.
//
// Both walks read the event logs, not folded chats: every event still in a log counts,
// older versions of edited messages and earlier metadata included. They block on the file
// system and on the event store's locks, so async callers run them on the blocking pool.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "json/payload.h"
#include "json/value.h"
#include "records/chat_event.h"
#include "storage/eventlog.h"
#include "storage/keystore.h"
#include "sync/blobs/blob_gc_report.h"
#include "wall_clock.h"

namespace vyr_core::sync {

// One blob a payload names. Ordered by hash, media type, then size (absent first).
struct BlobRef {
  std::string hash;
  std::string mediaType;
  std::optional<std::uint64_t> sizeBytes;  // only file attachments state one

  friend auto operator<=>(const BlobRef&, const BlobRef&) = default;
};

// The blobs the payload names, sorted and without duplicates (all three fields equal). A
// payload that is not an object, and fields or elements of another shape, name nothing.
std::vector<BlobRef> blob_refs_in_json(const json::Value& payload);
// The same for an event's payload; a kept text in which no reference field's key occurs
// names nothing and is not built into a value.
std::vector<BlobRef> blob_refs_in_payload(const json::Payload& payload);

// A referenced blob that this device lacks: what a session asks its peer for.
struct MissingBlob {
  std::string hash;
  std::string mediaType;

  friend bool operator==(const MissingBlob&, const MissingBlob&) = default;
};

// At most `max` referenced blobs whose file and eviction marker are both absent, each
// hash once (the first media type it was found with): chats in listing order, events in
// log order, each event's references in sorted order. Attachments that state a size
// above `download_limit` are left to an explicit download. Protected content is not
// opened and names nothing. Never fails: an unlistable events folder gives nothing, an
// unreadable chat is passed over.
std::vector<MissingBlob> blob_store_missing_refs(storage::EventLog& log,
                                                 const std::filesystem::path& blob_dir,
                                                 std::uint64_t download_limit, std::size_t max);

// How many missing blobs one periodic scan of a session looks for.
inline constexpr std::size_t kMissingBlobScanMax = 32;

// The missing-blob scan of a session, as one unit of work for the blocking pool: the
// shared handles keep the store and the folder alive while it runs.
struct MissingBlobScan {
  std::shared_ptr<storage::EventLog> log;
  std::shared_ptr<const std::filesystem::path> blob_dir;
  std::uint64_t download_limit = 0;

  std::vector<MissingBlob> operator()() const {
    return blob_store_missing_refs(*log, *blob_dir, download_limit, kMissingBlobScanMax);
  }
};

// Runs the scan (up to kMissingBlobScanMax) on the blocking pool of the caller's runtime
// and completes with its result; an error only when the work could not run to its end.
boost::asio::awaitable<Result<std::vector<MissingBlob>>> missing_blob_scan_task(
    std::shared_ptr<storage::EventLog> log, std::shared_ptr<const std::filesystem::path> blob_dir,
    std::uint64_t download_limit);

// (chatId, messageId) of deleted messages.
using MessageKeySet = std::unordered_set<storage::ChatMessagePair, storage::ChatMessagePairHash>;

// Adds (chatId, message) for every event that names a message: its payload's "id" when
// present (nothing unless text), else its "messageId" text.
void collect_message_keys_of_events(std::span<const ChatEventWire> events, MessageKeySet& keys);

// The report of one collection; the interface's reply record.
using BlobCollectionStats = BlobGcReport;

// Files younger than this are never collected: a transfer or an authoring command may be
// about to record the event that names them.
inline constexpr std::chrono::minutes kCollectionGracePeriod{10};

// Deletes the blob files and eviction markers whose hash no live record names: the events
// of every chat log, protected content opened with the keys of `keystore`, leaving out the
// events of messages in the message graveyard. With `dry_run` it only counts what it
// would delete. Nothing is deleted when any chat cannot be read (a log that does not read,
// a protected chat without its key, content that does not open or is not JSON): those
// chats are listed in `lockedChats`. Files modified within kCollectionGracePeriod of
// `clock`'s wall time, files whose names are not hashes, and transfer temporaries are
// never deleted. Fails only when the chats cannot be listed; an unlistable blob folder
// reports no files.
Result<BlobCollectionStats> blob_store_collect_unused(storage::EventLog& log,
                                                      const std::filesystem::path& blob_dir,
                                                      const storage::ProtectionKeystore& keystore,
                                                      bool dry_run,
                                                      const Clock& clock = system_clock());

}  // namespace vyr_core::sync
