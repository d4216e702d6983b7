/*
 * Maps a hash and a media type to a file in one folder, and reads, writes or evicts it there.
 * Paths are built only after check_blob_name accepts the pair. A write checks the content against
 * its hash, fills a temporary file beside the target and hands it to move_into_place, so the final
 * name never shows a partial blob. Eviction replaces the blob with a marker, which tells a blob
 * the user removed from one that was never fetched.
 */
#include "sync/blobs/blob.h"

#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "log.h"
#include "os/files.h"
#include "sync/blobs/blob_internal.h"

namespace vyr_core::sync {

namespace stdfs = std::filesystem;

namespace detail {

// Anything but voice and image gets "bin", unknown types included, so callers must check the type
// before they use the extension in a path.
std::string_view blob_extension(std::string_view media_type) {
  if (media_type == "voice") return "m4a";
  if (media_type == "image") return "jpg";
  return "bin";
}

Result<> check_blob_name(std::string_view hash, std::string_view media_type) {
  if (!blob_hash_is_valid(hash)) return fail("bad hash: {}", hash);
  if (!blob_media_type_is_known(media_type)) return fail("bad media type: {}", media_type);
  return {};
}

std::string quoted_path(const stdfs::path& path) {
  const std::string& text = path.native();
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Gives nothing when the time cannot be read. The file clock may count from another epoch, hence
// the conversion to system time. floor rounds towards the past even before 1970: half a
// millisecond before the epoch gives -1, not 0.
std::optional<std::int64_t> modified_unix_ms(const stdfs::directory_entry& entry) {
  std::error_code ec;
  const stdfs::file_time_type modified = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

std::optional<std::int64_t> unix_ms_before(std::int64_t now_ms, std::chrono::milliseconds age) {
  std::int64_t out = 0;
  // Signed overflow would be undefined, so it is caught and gives no value. A time of 1000 with an
  // age of 300 gives 700.
  if (__builtin_sub_overflow(now_ms, age.count(), &out)) return std::nullopt;
  return out;
}

// One generator per thread needs no lock and is seeded once, not on each call.
std::string random_uuid() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::error_code rename_replacing(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  return ec;
}

// Consumes temp: after a successful rename it is gone, otherwise this function tries to delete it.
// The fallback copies to second_temp and renames that, so second_temp must differ from temp and
// should lie on the target's file system. Both renames go through the function passed in.
Result<> move_into_place(const stdfs::path& temp, const stdfs::path& target,
                         const stdfs::path& second_temp, RenameFn rename) {
  const std::error_code rename_ec = rename(temp, target);
  if (!rename_ec) return {};

  // Never copy onto the final name itself: a copy cut short there would pass for the
  // whole blob, since presence is all the store ever checks.
  std::error_code ec;
  // Without an overwrite option the copy reports file_exists for a taken name, which the ownership
  // test below relies on.
  stdfs::copy_file(temp, second_temp, stdfs::copy_options::none, ec);
  // A name that was already taken was not made by this call and is not ours to delete.
  const bool second_is_ours = ec != std::errc::file_exists;
  if (!ec) ec = rename(second_temp, target);
  // The error is from the copy or the second rename, whichever failed; the first rename's error is
  // not returned. Failures to delete go to a separate variable so that they cannot replace it.
  if (ec) {
    std::error_code ignored;
    if (second_is_ours) stdfs::remove(second_temp, ignored);
    stdfs::remove(temp, ignored);
    return fail(ec);
  }
  stdfs::remove(temp, ec);
  if (ec) return fail(ec);
  log::logger(kBlobLogTarget).debug("blob rename fell back to copy: {}", rename_ec.message());
  return {};
}

}  // namespace detail

namespace {

using detail::check_blob_name;
using detail::quoted_path;

// The path of a name that passed `check_blob_name`.
stdfs::path blob_path(const stdfs::path& dir, std::string_view hash, std::string_view media_type) {
  std::string name;
  // Four more bytes hold the dot and a three-letter extension, 68 in all for a valid hash.
  name.reserve(hash.size() + 4);
  name.append(hash).append(".").append(detail::blob_extension(media_type));
  return dir / name;
}

stdfs::path marker_path(const stdfs::path& dir, std::string_view hash,
                        std::string_view media_type) {
  stdfs::path p = blob_path(dir, hash, media_type);
  // Appends to the file name itself; the / operator would look for the marker inside a directory
  // named after the blob.
  p += kEvictedSuffix;
  return p;
}

bool regular_file_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

Result<std::string> sha256_hex(ByteView bytes) {
  auto digest = crypto::sha256(bytes);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return hex_lower_32(*digest);
}

std::string hex_lower_32(const crypto::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  // Byte i fills digits 2i and 2i+1: a byte 0xa3 at index 1 puts 'a' at 2 and '3' at 3.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

// Refusing upper case gives each hash a single spelling, and so a single file name per media type.
bool blob_hash_is_valid(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool blob_media_type_is_known(std::string_view media_type) {
  return media_type == "voice" || media_type == "image" || media_type == "file";
}

bool blob_size_within_limit(std::uint64_t size) { return size <= kMaxBlobBytes; }

// For "a/b/<hash>.tar.gz" the folders go first, then everything from the first dot, which leaves
// the hash. A name without a dot is kept whole, and "images/.jpg" leaves an empty name that fails
// the length test.
std::optional<std::string_view> blob_hash_from_file_name(std::string_view reference) {
  std::string_view name = reference;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('.'));
  if (!blob_hash_is_valid(name)) return std::nullopt;
  return name;
}

std::optional<stdfs::path> blob_store_path(const stdfs::path& dir, std::string_view hash,
                                           std::string_view media_type) {
  if (!check_blob_name(hash, media_type)) return std::nullopt;
  return blob_path(dir, hash, media_type);
}

bool blob_store_contains(const stdfs::path& dir, std::string_view hash,
                         std::string_view media_type) {
  return check_blob_name(hash, media_type) && regular_file_exists(blob_path(dir, hash, media_type));
}

bool blob_store_is_evicted(const stdfs::path& dir, std::string_view hash,
                           std::string_view media_type) {
  return check_blob_name(hash, media_type) &&
         regular_file_exists(marker_path(dir, hash, media_type));
}

Result<std::uint64_t> blob_store_file_size(const stdfs::path& dir, std::string_view hash,
                                           std::string_view media_type) {
  if (auto ok = check_blob_name(hash, media_type); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(blob_path(dir, hash, media_type), ec);
  if (ec) return fail(ec);
  return static_cast<std::uint64_t>(size);
}

Result<files::FileHandle> blob_store_open(const stdfs::path& dir, std::string_view hash,
                                          std::string_view media_type) {
  if (auto ok = check_blob_name(hash, media_type); !ok) return std::unexpected(ok.error());
  const stdfs::path path = blob_path(dir, hash, media_type);
  return with_context_fn(files::FileHandle::open_read(path),
                         [&] { return fmt::format("open blob {}", quoted_path(path)); });
}

Result<Bytes> blob_store_read(const stdfs::path& dir, std::string_view hash,
                              std::string_view media_type) {
  if (auto ok = check_blob_name(hash, media_type); !ok) return std::unexpected(ok.error());
  const stdfs::path path = blob_path(dir, hash, media_type);
  // Shared by the open and the read below, so a failure of either carries the same context.
  auto context = [&] { return fmt::format("read blob {}", quoted_path(path)); };
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()).context(context()));
  return with_context_fn(file->read_to_end(), context);
}

Result<> blob_store_put_bytes(const stdfs::path& dir, std::string_view hash,
                              std::string_view media_type, ByteView content) {
  if (auto ok = check_blob_name(hash, media_type); !ok) return ok;
  auto actual = sha256_hex(content);
  if (!actual) return std::unexpected(std::move(actual.error()));
  // Compared before the presence test below, so wrong content is an error even when the blob is
  // already stored.
  if (*actual != hash) return fail("hash mismatch: expected {}, got {}", hash, *actual);

  const stdfs::path target = blob_path(dir, hash, media_type);
  // Saves the write only; a blob appearing meanwhile is replaced by identical bytes.
  if (regular_file_exists(target)) return {};
  if (auto made = files::create_dirs(dir); !made) return made;

  // Each call makes a new name in the target's own folder. That keeps the final rename within one
  // directory and gives move_into_place two names that differ.
  auto temp_beside = [&] {
    stdfs::path p = target;
    p += ".tmp.";
    p += detail::random_uuid();
    return p;
  };
  const stdfs::path temp = temp_beside();
  // A failed write may leave part of the file behind, so it is deleted, and the write's error is
  // the one returned.
  if (auto written = files::write_file_all(temp, as_chars(content)); !written) {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return written;
  }
  return detail::move_into_place(temp, target, temp_beside());
}

Result<std::uint64_t> blob_store_evict(const stdfs::path& dir, std::string_view hash,
                                       std::string_view media_type) {
  if (auto ok = check_blob_name(hash, media_type); !ok) return std::unexpected(ok.error());
  const stdfs::path path = blob_path(dir, hash, media_type);
  std::error_code ec;
  // Read before the deletion, when there is still a file to measure. A failure here counts as 0
  // bytes and does not stop the eviction.
  std::uintmax_t freed = stdfs::file_size(path, ec);
  if (ec) freed = 0;
  // If the blob vanishes after this test, remove finds nothing and reports no error, so the marker
  // is still written.
  if (regular_file_exists(path)) {
    stdfs::remove(path, ec);
    if (ec) return fail(ec);
  }
  // Written after the deletion, so if this fails the blob is already gone and the caller gets the
  // error instead of the byte count.
  if (auto marked = files::write_file_all(marker_path(dir, hash, media_type), ""); !marked)
    return std::unexpected(std::move(marked.error()));
  return static_cast<std::uint64_t>(freed);
}

// While the marker exists, blob_store_missing_refs leaves the blob out, even though its file is
// absent.
void blob_store_clear_evicted(const stdfs::path& dir, std::string_view hash,
                              std::string_view media_type) {
  if (!check_blob_name(hash, media_type)) return;
  std::error_code ignored;
  stdfs::remove(marker_path(dir, hash, media_type), ignored);
}

}  // namespace vyr_core::sync
