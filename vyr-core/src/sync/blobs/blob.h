#pragma once
// The blob store: media (voice notes, images, attachments, avatars, backgrounds) kept as
// immutable files in one flat folder, the `blobs` folder of the data directory, each named
// by the SHA-256 of its content. There is no index and no in-memory state: a blob is
// present exactly when its file is.
//
// A blob is named by its hash, 64 lower-case hexadecimal digits and nothing else, and its
// media type, "voice", "image" or "file", which picks the extension "m4a", "jpg" or "bin".
// The same content stored as two media types is two files. Files in the folder:
//   "<hash>.<ext>"                  the blob; never modified once in place
//   "<hash>.<ext>.evicted"          empty; the user removed the local copy
//   "<hash>.<ext>.tmp.<uuid>"       a direct write in progress (`blob_store_put_bytes`)
//   ".incoming_<uuid>.part"         a transfer or import in progress (blob_transfer.h)
// A <uuid> is a fresh random version-4 UUID, hyphenated, lower case.
//
// Hashes and media types often come from peers and records. Each operation that forms a
// path checks both first: an invalid hash or an unknown media type names no blob, so no
// outside text ever chooses a file name.
//
// Every function here blocks on the file system, takes no lock and is safe on any thread.
// Several writers of one blob never clash: each writes its own temporary file and the
// final renames replace one another with identical content. Files are closed, never
// flushed to stable storage, before they are renamed into place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "crypto/digest.h"
#include "errors.h"
#include "os/file_handle.h"

namespace vyr_core::sync {

// The log target of the blob store and of blob transfers.
inline constexpr std::string_view kBlobLogTarget = "vyr_core::sync::blob";

// The largest blob imported, served or accepted from a peer: 1 GiB.
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{1} << 30;

// Name parts of the folder's other files, for code that lists the folder.
inline constexpr std::string_view kEvictedSuffix = ".evicted";
inline constexpr std::string_view kIncomingPrefix = ".incoming_";
inline constexpr std::string_view kIncomingSuffix = ".part";

// The 64-digit lower-case hexadecimal SHA-256 of the bytes. Fails only when the crypto
// library does.
Result<std::string> sha256_hex(ByteView bytes);

// Each byte as two digits of "0123456789abcdef", high half first.
std::string hex_lower_32(const crypto::Sha256Digest& digest);

// True for exactly 64 bytes of '0'-'9' and 'a'-'f'.
bool blob_hash_is_valid(std::string_view hash);
// True for "voice", "image" and "file", compared exactly.
bool blob_media_type_is_known(std::string_view media_type);
// True when a blob of this many bytes may be imported or served: at most 1 GiB.
bool blob_size_within_limit(std::uint64_t size);

// The hash a reference text such as "images/<hash>.jpg" names: the part after the last
// '/' (a backslash is no separator), cut at its first '.', when that is a valid hash.
// The folder word and the extension choose nothing. The view borrows `reference`.
std::optional<std::string_view> blob_hash_from_file_name(std::string_view reference);

// The path of the blob file; nothing for an invalid hash or unknown media type. Touches
// nothing on disk.
std::optional<std::filesystem::path> blob_store_path(const std::filesystem::path& dir,
                                                     std::string_view hash,
                                                     std::string_view media_type);

// Whether the blob file, or its eviction marker, exists as a regular file (following
// links). Every error, an invalid name included, answers false.
bool blob_store_contains(const std::filesystem::path& dir, std::string_view hash,
                         std::string_view media_type);
bool blob_store_is_evicted(const std::filesystem::path& dir, std::string_view hash,
                           std::string_view media_type);

// The operations below fail with "bad hash: <hash>" or "bad media type: <type>" before
// touching the disk; other failures are the system's error, with the context named.

// The blob file's length.
Result<std::uint64_t> blob_store_file_size(const std::filesystem::path& dir, std::string_view hash,
                                           std::string_view media_type);
// The blob file opened for reading; context "open blob <quoted path>".
Result<files::FileHandle> blob_store_open(const std::filesystem::path& dir, std::string_view hash,
                                          std::string_view media_type);
// The whole blob in memory, for media the interface shows; context "read blob <quoted
// path>". Larger files go through `blob_store_open`.
Result<Bytes> blob_store_read(const std::filesystem::path& dir, std::string_view hash,
                              std::string_view media_type);

// Stores the content under its hash. Fails with "hash mismatch: expected <hash>, got
// <actual>" when it is not the content's. A blob already present is left as it is (after
// the content was checked). Creates the folder when it is missing. On failure the blob
// is not in place and no temporary file of this call is left, except when the blob
// did get in place by a copy and only deleting the temporary file failed: then that
// deletion's error is returned.
Result<> blob_store_put_bytes(const std::filesystem::path& dir, std::string_view hash,
                              std::string_view media_type, ByteView content);

// Deletes the blob file when present and writes its (empty) eviction marker; returns the
// bytes freed, 0 when the blob was absent. A failed deletion leaves the blob present and
// unmarked.
Result<std::uint64_t> blob_store_evict(const std::filesystem::path& dir, std::string_view hash,
                                       std::string_view media_type);

// Deletes the eviction marker; never fails (an absent marker included).
void blob_store_clear_evicted(const std::filesystem::path& dir, std::string_view hash,
                              std::string_view media_type);

}  // namespace vyr_core::sync
