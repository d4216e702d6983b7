/*
 * Streams blobs into the store and spaces out repeated fetches of a hash. A transfer is one begin,
 * then chunks in offset order, then one finish: each chunk goes to a temporary file and into a
 * running digest, and the finish takes the object by value, so the file either ends under its hash
 * or is deleted with the object. Importing a local file drives the same three calls and takes a
 * second digest from the source. The backoff stands apart, keeping a failure count and a retry
 * time per hash and touching no file.
 */
#include "sync/blobs/blob_transfer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sync/blobs/blob.h"
#include "sync/blobs/blob_internal.h"

namespace vyr_core::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kImportPieceBytes = 64 * 1024;

// The random part keeps simultaneous transfers of one blob from sharing a file. The temporary sits
// in the blob folder itself, so that the final rename does not cross file systems.
stdfs::path incoming_temp_path(const stdfs::path& blob_dir) {
  std::string name;
  name.append(kIncomingPrefix).append(detail::random_uuid()).append(kIncomingSuffix);
  return blob_dir / name;
}

// Needs at least one failure; 0 would wrap in the subtraction and give the longest delay. 1 gives
// 60 s, 2 gives 120 s, 5 gives 960 s, and 6 gives 60 << 5 = 1920, cut to 1800. Capping the shift
// at 5 keeps it valid for any count.
std::chrono::seconds backoff_delay(std::uint32_t failures) {
  const unsigned shift = std::min<std::uint32_t>(failures - 1, 5);
  return std::min(std::chrono::seconds(60 << shift), std::chrono::seconds(1800));
}

}  // namespace

// Idle time starts here, so a transfer whose first chunk never comes still ages.
IncomingBlob::IncomingBlob(files::FileHandle file, stdfs::path blob_dir, std::string media_type,
                           stdfs::path temp_path, const Clock& clock)
    : file_(std::move(file)),
      blob_dir_(std::move(blob_dir)),
      media_type_(std::move(media_type)),
      temp_path_(std::move(temp_path)),
      clock_(&clock),
      last_activity_(clock.mono()) {}

// The path is exchanged for an empty one because a plain move leaves its old value unspecified,
// and the source's destructor could then delete the file that now belongs to this object.
IncomingBlob::IncomingBlob(IncomingBlob&& other) noexcept
    : file_(std::move(other.file_)),
      blob_dir_(std::move(other.blob_dir_)),
      media_type_(std::move(other.media_type_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      clock_(other.clock_),
      last_activity_(other.last_activity_),
      received_(other.received_),
      hasher_(std::move(other.hasher_)),
      committed_(other.committed_) {}

IncomingBlob& IncomingBlob::operator=(IncomingBlob&& other) noexcept {
  if (this != &other) {
    // The transfer being replaced loses its temporary file first, or nothing would remember its
    // path. Without the self-check above, assigning an object to itself would delete its own file.
    discard();
    file_ = std::move(other.file_);
    blob_dir_ = std::move(other.blob_dir_);
    media_type_ = std::move(other.media_type_);
    temp_path_ = std::exchange(other.temp_path_, {});
    clock_ = other.clock_;
    last_activity_ = other.last_activity_;
    received_ = other.received_;
    hasher_ = std::move(other.hasher_);
    committed_ = other.committed_;
  }
  return *this;
}

IncomingBlob::~IncomingBlob() { discard(); }

// Clearing the path at the end makes a second call harmless. The removal uses the error-code
// overload because an exception leaving a noexcept function would end the program.
void IncomingBlob::discard() noexcept {
  // Closed first: an open file cannot be deleted on every platform.
  (void)file_.close();
  if (!committed_ && !temp_path_.empty()) {
    std::error_code ignored;
    stdfs::remove(temp_path_, ignored);
  }
  temp_path_.clear();
}

Result<IncomingBlob> incoming_blob_begin(const stdfs::path& blob_dir, std::string_view media_type,
                                         const Clock& clock) {
  // Checked before the file is created, so a refusal leaves nothing to clean up.
  if (!blob_media_type_is_known(media_type)) return fail("bad media type: {}", media_type);
  stdfs::path temp = incoming_temp_path(blob_dir);
  auto file = files::FileHandle::create_write(temp);
  if (!file) return std::unexpected(std::move(file.error()));
  return IncomingBlob(std::move(*file), blob_dir, std::string(media_type), std::move(temp), clock);
}

Result<> incoming_blob_write_chunk(IncomingBlob& blob, std::uint32_t offset,
                                   std::uint32_t declared_total, ByteView data) {
  // After 100 bytes only offset 100 is accepted, so a repeated, skipped or overlapping chunk is
  // refused. The declared total is not remembered between calls; the finish checks against the
  // size it is given.
  if (offset != blob.received_) return fail("out-of-order blob chunk");
  // Widened to 64 bits so that the sum cannot wrap where size_t has 32: 4294967290 + 10 would come
  // to 4 there and pass.
  if (std::uint64_t{offset} + data.size() > declared_total)
    return fail("blob exceeds declared total");
  if (!blob.file_.is_open()) return fail("closed blob temp");
  if (auto written = blob.file_.write_all(data); !written) return written;
  // Digest, count and time change only after the write succeeded, so digest and count describe the
  // same bytes.
  blob.hasher_.update(data);
  blob.received_ += data.size();
  blob.last_activity_ = blob.clock_->mono();
  return {};
}

Result<> incoming_blob_finish(IncomingBlob blob, std::string_view expected_hash,
                              std::uint32_t expected_size) {
  // `blob` dies with this call: unless committed below, its temporary file goes with it.
  if (blob.received_ != expected_size) return fail("blob size mismatch");
  // The form is checked before the hash becomes part of a path.
  if (!blob_hash_is_valid(expected_hash)) return fail("bad hash: {}", expected_hash);
  auto digest = blob.hasher_.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  const std::string actual = hex_lower_32(*digest);
  if (actual != expected_hash)
    return fail("hash mismatch: expected {}, got {}", expected_hash, actual);
  // Closed before the move because an open file cannot be renamed on every platform, and so that
  // an error reported on closing stops the commit.
  if (auto closed = blob.file_.close(); !closed) return closed;

  auto target = blob_store_path(blob.blob_dir_, expected_hash, blob.media_type_);
  if (!target) return fail("bad media type: {}", blob.media_type_);  // refused at begin
  std::error_code ec;
  // If the check itself fails it yields false, and the move below is tried instead.
  if (stdfs::exists(*target, ec)) {
    // Another transfer finished first; its content is the same by its name.
    stdfs::remove(blob.temp_path_, ec);
    // The blob is not marked committed here, so the destructor tries the deletion once more.
    if (ec) return fail(ec);
    blob.committed_ = true;
    return {};
  }
  // The extra path is a fresh name for the copy that the move falls back to when the plain rename
  // fails.
  auto moved =
      detail::move_into_place(blob.temp_path_, *target, incoming_temp_path(blob.blob_dir_));
  if (!moved) return moved;
  blob.committed_ = true;
  return {};
}

Clock::MonoTime::duration incoming_blob_idle_duration(const IncomingBlob& blob) {
  return blob.clock_->mono() - blob.last_activity_;
}

bool incoming_blob_idle_at_least(const IncomingBlob& blob, Clock::MonoTime::duration d) {
  return incoming_blob_idle_duration(blob) >= d;
}

Result<ImportedBlob> blob_store_import_file(const stdfs::path& blob_dir, const stdfs::path& source,
                                            std::string_view media_type) {
  std::error_code ec;
  // Measured once and used as the total for each chunk and the size at the finish. A file that
  // grows meanwhile fails in the chunk check, one that shrinks fails at the finish with "blob size
  // mismatch".
  const std::uint64_t size = stdfs::file_size(source, ec);
  if (ec)
    return std::unexpected(
        error_from(ec).context(fmt::format("stat {}", detail::quoted_path(source))));
  if (!blob_size_within_limit(size)) return fail("blob exceeds 1 GiB safety limit");
  auto file = files::FileHandle::open_read(source);
  if (!file)
    return std::unexpected(
        std::move(file.error()).context(fmt::format("open {}", detail::quoted_path(source))));

  // From here on an early return destroys the transfer, which deletes its temporary file.
  auto blob = incoming_blob_begin(blob_dir, media_type);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // A digest of its own, so that the finish compares what was read with what was written.
  crypto::Sha256 hasher;
  Bytes buf(kImportPieceBytes);
  std::uint64_t offset = 0;
  while (true) {
    auto n = file->read_some(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero means end of file. With full reads, 150000 bytes arrive as 65536, 65536 and 18928; an
    // empty file stops here at once and is stored under the digest of no bytes.
    if (*n == 0) break;
    const ByteView piece = ByteView(buf).first(*n);
    hasher.update(piece);
    // The 1 GiB limit keeps both in range while the chunk check holds; a file that grew
    // past the declared total fails there before the offset could wrap.
    auto written = incoming_blob_write_chunk(*blob, static_cast<std::uint32_t>(offset),
                                             static_cast<std::uint32_t>(size), piece);
    if (!written) return std::unexpected(std::move(written.error()));
    offset += *n;
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::string hash = hex_lower_32(*digest);
  // The finish only views the hash, so the string is moved into the result afterwards.
  if (auto done = incoming_blob_finish(std::move(*blob), hash, static_cast<std::uint32_t>(size));
      !done)
    return std::unexpected(std::move(done.error()));
  return ImportedBlob{std::move(hash), size};
}

void blob_fetch_backoff_record_failure(BlobFetchBackoff& backoff, std::string_view hash) {
  // Looked up by view; a string is built only for a hash that has no entry yet.
  auto it = backoff.entries_.find(hash);
  if (it == backoff.entries_.end())
    it = backoff.entries_.emplace(std::string(hash), BlobFetchBackoff::Entry{}).first;
  auto& entry = it->second;
  // Stops at the maximum, since wrapping to zero would bring the delays back down to 60 s.
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  entry.retry_at = backoff.clock_->mono() + backoff_delay(entry.failures);
}

// The exact retry time already counts as allowed: a first failure at 0 s permits a request at 60
// s. Asking changes nothing, so a later failure still gets the next longer delay.
bool blob_fetch_backoff_allows(const BlobFetchBackoff& backoff, std::string_view hash) {
  auto it = backoff.entries_.find(hash);
  return it == backoff.entries_.end() || backoff.clock_->mono() >= it->second.retry_at;
}

}  // namespace vyr_core::sync
