#pragma once
// Blobs arriving in pieces: a peer's chunks answering this side's request, or a file the
// user imports, read 64 KiB at a time. An `IncomingBlob` writes each piece straight to a
// temporary file ".incoming_<uuid>.part" in the blob folder while hashing it, and at the
// end checks size and digest and moves the file to the blob's name (blob.h). Nothing ever
// holds a whole blob in memory, and a failed transfer leaves no file behind.
//
// `BlobFetchBackoff` remembers, per hash, downloads that stalled, and holds new requests
// for that hash back: 60 s after the first stall, doubling to at most 1800 s.
//
// Both belong to one session task and take no lock; time comes from the injected clock,
// which must outlive them. File operations block the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bytes.h"
#include "crypto/digest.h"
#include "errors.h"
#include "os/file_handle.h"
#include "wall_clock.h"

namespace vyr_core::sync {

// One blob being received. Dropping one that is not committed closes and deletes its
// temporary file (a failed deletion is ignored).
class IncomingBlob {
 public:
  IncomingBlob(IncomingBlob&& other) noexcept;
  IncomingBlob& operator=(IncomingBlob&& other) noexcept;
  IncomingBlob(const IncomingBlob&) = delete;
  IncomingBlob& operator=(const IncomingBlob&) = delete;
  ~IncomingBlob();

  // Bytes accepted so far.
  std::uint64_t received() const { return received_; }
  const std::string& media_type() const { return media_type_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  IncomingBlob(files::FileHandle file, std::filesystem::path blob_dir, std::string media_type,
               std::filesystem::path temp_path, const Clock& clock);
  void discard() noexcept;

  friend Result<IncomingBlob> incoming_blob_begin(const std::filesystem::path&, std::string_view,
                                                  const Clock&);
  friend Result<> incoming_blob_write_chunk(IncomingBlob&, std::uint32_t, std::uint32_t, ByteView);
  friend Result<> incoming_blob_finish(IncomingBlob, std::string_view, std::uint32_t);
  friend Clock::MonoTime::duration incoming_blob_idle_duration(const IncomingBlob&);

  files::FileHandle file_;  // open until the finish closes it
  std::filesystem::path blob_dir_;
  std::string media_type_;
  std::filesystem::path temp_path_;  // empty once moved from
  const Clock* clock_;
  Clock::MonoTime last_activity_;  // begin, or the last accepted chunk
  std::uint64_t received_ = 0;
  crypto::Sha256 hasher_;  // of the bytes accepted so far
  bool committed_ = false;
};

// Starts a transfer of a blob of this media type: creates its temporary file in the blob
// folder (which must exist; it is not created here). Fails with "bad media type: <type>"
// for an unknown media type, or with the system's error when the file cannot be created.
Result<IncomingBlob> incoming_blob_begin(const std::filesystem::path& blob_dir,
                                         std::string_view media_type,
                                         const Clock& clock = system_clock());

// Appends one chunk. The offset must equal the bytes received ("out-of-order blob
// chunk"), offset plus length must not pass the declared total ("blob exceeds declared
// total"), and the file must still be open ("closed blob temp"); a write error is the
// system's. Any failure leaves the count, digest and activity time unchanged, though
// part of a failed write may be in the file: the caller drops the transfer. An empty
// chunk only counts as activity.
Result<> incoming_blob_write_chunk(IncomingBlob& blob, std::uint32_t offset,
                                   std::uint32_t declared_total, ByteView data);

// Completes the transfer: checks the size ("blob size mismatch"), the hash's form ("bad
// hash: <hash>") and the digest ("hash mismatch: expected <hash>, got <actual>"), in that
// order, then moves the file into place. A blob already present is kept and the
// temporary file deleted. Whatever the outcome no temporary file is left, unless its
// deletion fails.
Result<> incoming_blob_finish(IncomingBlob blob, std::string_view expected_hash,
                              std::uint32_t expected_size);

// Time since the transfer began or last accepted a chunk.
Clock::MonoTime::duration incoming_blob_idle_duration(const IncomingBlob& blob);
// True when that time is at least `d` (equal counts as idle).
bool incoming_blob_idle_at_least(const IncomingBlob& blob, Clock::MonoTime::duration d);

struct ImportedBlob {
  std::string hash;
  std::uint64_t size = 0;
};

// Stores a file as a blob, streaming it through an `IncomingBlob` in 64 KiB pieces.
// Fails with the context "stat <quoted path>" or "open <quoted path>" over the system's
// error, with "blob exceeds 1 GiB safety limit" before reading anything when the file is
// larger than 1 GiB, and with the transfer's errors when the file changes size meanwhile.
Result<ImportedBlob> blob_store_import_file(const std::filesystem::path& blob_dir,
                                            const std::filesystem::path& source,
                                            std::string_view media_type);

// Per-hash delays after stalled downloads, for one session. Entries stay for the life of
// the session, even after a later download succeeds.
class BlobFetchBackoff {
 public:
  explicit BlobFetchBackoff(const Clock& clock = system_clock()) : clock_(&clock) {}

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::uint32_t failures = 0;  // saturating
    Clock::MonoTime retry_at;
  };

  friend void blob_fetch_backoff_record_failure(BlobFetchBackoff&, std::string_view);
  friend bool blob_fetch_backoff_allows(const BlobFetchBackoff&, std::string_view);

  const Clock* clock_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
};

// Counts one more stall of the hash and holds it back for the matching delay from now.
void blob_fetch_backoff_record_failure(BlobFetchBackoff& backoff, std::string_view hash);
// True when the hash may be requested now: never stalled, or its delay has passed.
bool blob_fetch_backoff_allows(const BlobFetchBackoff& backoff, std::string_view hash);

}  // namespace vyr_core::sync
