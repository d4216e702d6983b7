/*
 * Checks how blobs are named, sized, stored, evicted and moved into place, mostly with the bytes
 * "hello" kept under their own SHA-256. The naming tests run tables of strings, while the store
 * tests work in a fresh temporary directory and judge the result both by what is returned and by
 * the names left on disk, so a stray temporary or marker fails them. Error texts are compared word
 * for word, so rewording a message breaks tests here. The last test passes in failing rename
 * functions to reach the fallback and changes the log filter while it runs.
 */
#include "sync/blobs/blob.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "log.h"
#include "sync/blobs/blob_internal.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// sha256("hello"), and the same with one digit upper-cased.
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Only the "c" at index 1 differs, so a check that folds case anywhere would let this through.
const std::string kHelloUpper = "2CF24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Gives an empty set when the directory cannot be opened, so an empty result does not prove that
// it exists. Subdirectories are listed but not entered, and the set makes the order of iteration
// irrelevant.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

TEST(BlobNames, Sha256HexIsLowerCaseDigest) {
  EXPECT_EQ(sha256_hex(as_bytes("hello")).value(), kHello);
  // No bytes at all still have a digest, the well-known SHA-256 of empty input, and are not an
  // error.
  EXPECT_EQ(sha256_hex({}).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The bytes run 0x07, 0x0f, 0x17 up to 31 * 8 + 7 = 255 = 0xff. The first two show that a small
  // byte keeps its leading zero and that letters come out in lower case.
  crypto::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_lower_32(d), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// A valid hash is exactly 64 lower-case hex digits. The row of 64 "f" passes because only the form
// is judged, not whether such a blob exists.
TEST(BlobNames, OnlyTheExactHashFormIsValid) {
  const struct {
    std::string hash;
    bool valid;
  } cases[] = {
      {kHello, true},
      {std::string(64, 'f'), true},
      {kHelloUpper, false},
      {kHello.substr(1), false},
      {kHello + "0", false},
      {std::string(63, 'a') + "g", false},
      {"", false},
      {"../../../../../../../../../../../../../../../../../../../../etc/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_hash_is_valid(c.hash), c.valid) << c.hash;
}

// For "a/b/<hash>.bin" the part after the last slash is "<hash>.bin", and the cut at its first dot
// leaves the hash. That remainder must be a valid hash as it stands: upper case is not folded. A
// backslash does not separate parts, so "voice\<hash>" stays one part of 70 characters and is
// refused.
TEST(BlobNames, HashFromReferenceTakesTheLastPathPartUpToItsFirstDot) {
  const struct {
    std::string reference;
    std::optional<std::string> hash;
  } cases[] = {
      {"voice/" + kHello + ".m4a", kHello},
      {"avatar/" + kHello + ".jpg", kHello},
      {kHello, kHello},
      {kHello + ".jpg.bak", kHello},
      {"a/b/" + kHello + ".bin", kHello},
      {"voice/", std::nullopt},
      {"", std::nullopt},
      {"images/" + kHello.substr(1) + ".jpg", std::nullopt},
      {"images/" + kHello + "0.jpg", std::nullopt},
      {"images/" + kHelloUpper + ".jpg", std::nullopt},
      {"voice\\" + kHello + ".m4a", std::nullopt},
      {kHello + "/x.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = blob_hash_from_file_name(c.reference);
    // Rebuilt as an optional string so that both sides of the comparison have the same type.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.hash) << c.reference;
  }
}

TEST(BlobNames, MediaTypeChoosesTheExtension) {
  TempDir dir;
  EXPECT_EQ(blob_store_path(dir.path(), kHello, "voice"), dir / (kHello + ".m4a"));
  EXPECT_EQ(blob_store_path(dir.path(), kHello, "image"), dir / (kHello + ".jpg"));
  EXPECT_EQ(blob_store_path(dir.path(), kHello, "file"), dir / (kHello + ".bin"));
  // Working out a path must not create anything on disk.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Only backslashes are doubled; spaces and forward slashes pass through unchanged between the
// added quotes.
TEST(BlobNames, QuotedPathDoublesBackslashes) {
  EXPECT_EQ(detail::quoted_path("C:\\Users\\a b\\x.jpg"), "\"C:\\\\Users\\\\a b\\\\x.jpg\"");
  EXPECT_EQ(detail::quoted_path("/data/blobs/x.jpg"), "\"/data/blobs/x.jpg\"");
}

// The limit is inclusive: 1024 * 1024 * 1024 = 1073741824 passes and one byte more fails.
// UINT64_MAX guards against a signed comparison, where it would turn into -1 and pass.
TEST(BlobSize, OneGibIsTheLargestAllowed) {
  EXPECT_TRUE(blob_size_within_limit(0));
  EXPECT_TRUE(blob_size_within_limit(1073741824));
  EXPECT_FALSE(blob_size_within_limit(1073741825));
  EXPECT_FALSE(blob_size_within_limit(UINT64_MAX));
}

TEST(BlobStore, PutThenContainsReadAndSize) {
  TempDir root;
  const stdfs::path dir = root / "data" / "blobs";  // created by the first put
  for (std::string_view media : {"voice", "image", "file"})
    ASSERT_TRUE(blob_store_put_bytes(dir, kHello, media, as_bytes("hello")));
  // The same content under three media types makes three separate files. The exact listing also
  // shows that no temporary file is left over.
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{kHello + ".m4a", kHello + ".jpg", kHello + ".bin"}));
  EXPECT_TRUE(blob_store_contains(dir, kHello, "image"));
  EXPECT_EQ(blob_store_file_size(dir, kHello, "image").value(), 5u);
  auto bytes = blob_store_read(dir, kHello, "voice");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_chars(*bytes), "hello");

  auto file = blob_store_open(dir, kHello, "file");
  ASSERT_TRUE(file);
  std::uint8_t buf[16];
  // The 16-byte buffer is larger than the blob, so the first read is short, and the next returns 0
  // for end of file. The import loop in blob_transfer.cpp stops on that 0.
  EXPECT_EQ(file->read_some(buf).value(), 5u);
  EXPECT_EQ(file->read_some(buf).value(), 0u);
}

TEST(BlobStore, PutChecksTheContentAgainstTheHash) {
  TempDir dir;
  // One letter differs from the hashed text. The error must give both digests, and the directory
  // must stay empty, without even a temporary file.
  auto r = blob_store_put_bytes(dir.path(), kHello, "file", as_bytes("hellO"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "hash mismatch: expected " + kHello + ", got " + sha256_hex(as_bytes("hellO")).value());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(BlobStore, PutOfAPresentBlobWritesNothingButStillChecksTheContent) {
  TempDir dir;
  // A different file under the name proves the store neither rewrites nor compares it.
  write_text(dir / (kHello + ".bin"), "in place");
  // Succeeds because the bytes passed in match the hash, whatever the file already under that name
  // holds.
  EXPECT_TRUE(blob_store_put_bytes(dir.path(), kHello, "file", as_bytes("hello")));
  EXPECT_EQ(read_text(dir / (kHello + ".bin")), "in place");
  // A present blob does not excuse wrong content: the digest is checked even when nothing would be
  // written.
  EXPECT_FALSE(blob_store_put_bytes(dir.path(), kHello, "file", as_bytes("other")));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kHello + ".bin"});
}

// Hashes and media types arrive from peers and records: none may choose a file.
TEST(BlobStore, InvalidNamesReachNoFile) {
  TempDir root;
  const stdfs::path dir = root / "blobs";
  stdfs::create_directory(dir);
  // Files that a lax check would find.
  write_text(dir / (kHelloUpper + ".bin"), "x");
  write_text(dir / (kHelloUpper + ".bin.evicted"), "");
  write_text(dir / (kHello + ".bin"), "hello");
  write_text(dir / (kHello + ".bin.evicted"), "");
  // The second hash is 3 + 61 = 64 characters long, so a check of length alone would accept it and
  // step out of the folder. Media types must match exactly: "Image" catches case folding and
  // "files" a prefix match.
  const struct {
    std::string hash, media, error;
  } cases[] = {
      {kHelloUpper, "file", "bad hash: " + kHelloUpper},
      {"../" + kHello.substr(3), "file", "bad hash: ../" + kHello.substr(3)},
      {"", "file", "bad hash: "},
      {kHello, "Image", "bad media type: Image"},
      {kHello, "files", "bad media type: files"},
      {kHello, "", "bad media type: "},
      {kHello, "/../../x", "bad media type: /../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash + " " + c.media);
    EXPECT_EQ(blob_store_path(dir, c.hash, c.media), std::nullopt);
    EXPECT_FALSE(blob_store_contains(dir, c.hash, c.media));
    EXPECT_FALSE(blob_store_is_evicted(dir, c.hash, c.media));
    // Whether this did any harm shows only in the listing after the loop, where both markers must
    // still be present.
    blob_store_clear_evicted(dir, c.hash, c.media);
    // "hello" is the right content for kHello, so in the media type rows the name alone causes the
    // refusal. In the hash rows the answer is "bad hash" rather than a mismatch, so the form is
    // judged before the digest.
    EXPECT_EQ(blob_store_put_bytes(dir, c.hash, c.media, as_bytes("hello")).error().render(),
              c.error);
    EXPECT_EQ(blob_store_evict(dir, c.hash, c.media).error().render(), c.error);
    EXPECT_EQ(blob_store_file_size(dir, c.hash, c.media).error().render(), c.error);
    EXPECT_EQ(blob_store_open(dir, c.hash, c.media).error().render(), c.error);
    EXPECT_EQ(blob_store_read(dir, c.hash, c.media).error().render(), c.error);
  }
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{kHelloUpper + ".bin", kHelloUpper + ".bin.evicted",
                                   kHello + ".bin", kHello + ".bin.evicted"}));
  // Nothing may appear beside the blob folder either, which is where a "../" name would land.
  EXPECT_EQ(names_in(root.path()), std::set<std::string>{"blobs"});
}

// Read and open put the operation and the quoted path before the system's text, while the size
// query passes that text on alone.
TEST(BlobStore, MissingBlobErrorsNameTheQuotedPath) {
  TempDir dir;
  const std::string quoted = detail::quoted_path(dir / (kHello + ".jpg"));
  EXPECT_FALSE(blob_store_contains(dir.path(), kHello, "image"));
  EXPECT_EQ(blob_store_read(dir.path(), kHello, "image").error().render(),
            "read blob " + quoted + ": No such file or directory");
  EXPECT_EQ(blob_store_open(dir.path(), kHello, "image").error().render(),
            "open blob " + quoted + ": No such file or directory");
  EXPECT_EQ(blob_store_file_size(dir.path(), kHello, "image").error().render(),
            "No such file or directory");
}

TEST(BlobStore, EvictRemovesTheFileAndLeavesAnEmptyMarker) {
  TempDir dir;
  // The marker's name is the blob's whole file name plus ".evicted", so it carries the media
  // type's extension too.
  const stdfs::path marker = dir / (kHello + ".m4a.evicted");
  ASSERT_TRUE(blob_store_put_bytes(dir.path(), kHello, "voice", as_bytes("hello")));
  EXPECT_FALSE(blob_store_is_evicted(dir.path(), kHello, "voice"));
  // The value is the number of bytes freed. Evicting again below succeeds with 0 and keeps the
  // marker.
  EXPECT_EQ(blob_store_evict(dir.path(), kHello, "voice").value(), 5u);
  EXPECT_FALSE(blob_store_contains(dir.path(), kHello, "voice"));
  EXPECT_TRUE(blob_store_is_evicted(dir.path(), kHello, "voice"));
  EXPECT_EQ(blob_store_evict(dir.path(), kHello, "voice").value(), 0u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{marker.filename()});
  EXPECT_EQ(stdfs::file_size(marker), 0u);

  // Storing again leaves the mark until it is cleared.
  ASSERT_TRUE(blob_store_put_bytes(dir.path(), kHello, "voice", as_bytes("hello")));
  EXPECT_TRUE(blob_store_is_evicted(dir.path(), kHello, "voice"));
  blob_store_clear_evicted(dir.path(), kHello, "voice");
  // The second call finds no marker and must do no harm. Clearing also leaves the stored blob
  // alone, as the last check shows.
  blob_store_clear_evicted(dir.path(), kHello, "voice");
  EXPECT_FALSE(blob_store_is_evicted(dir.path(), kHello, "voice"));
  EXPECT_TRUE(blob_store_contains(dir.path(), kHello, "voice"));
}

TEST(BlobStore, EvictOfAnAbsentBlobMarksIt) {
  TempDir dir;
  EXPECT_EQ(blob_store_evict(dir.path(), kHello, "image").value(), 0u);
  EXPECT_TRUE(blob_store_is_evicted(dir.path(), kHello, "image"));
  // The mark covers one hash and media type together, so the same hash as a "file" is unaffected.
  EXPECT_FALSE(blob_store_is_evicted(dir.path(), kHello, "file"));
}

// A directory under the blob's name does not count, but a symbolic link to a regular file does,
// because the check follows links.
TEST(BlobStore, ContainsWantsARegularFile) {
  TempDir dir;
  stdfs::create_directory(dir / (kHello + ".jpg"));
  EXPECT_FALSE(blob_store_contains(dir.path(), kHello, "image"));
  write_text(dir / "real", "hello");
  stdfs::create_symlink(dir / "real", dir / (kHello + ".bin"));
  EXPECT_TRUE(blob_store_contains(dir.path(), kHello, "file"));
}

// Moving into place when the plain rename fails: the final name must never hold a part
// of a blob, and nothing the move made may stay behind.
std::error_code fail_rename_of_first(const stdfs::path& from, const stdfs::path& to) {
  // Refuses only the move of the first temporary, so the later rename of the copy really takes
  // place.
  if (from.filename() == "first.tmp") return std::make_error_code(std::errc::permission_denied);
  return detail::rename_replacing(from, to);
}
std::error_code fail_every_rename(const stdfs::path&, const stdfs::path&) {
  return std::make_error_code(std::errc::device_or_resource_busy);
}

// When the first rename fails, the content is copied to the second temporary and that one is
// renamed to the final name. The rows stop this sequence at each step in turn.
TEST(BlobMoveIntoPlace, FallsBackToASecondTemporaryAndLeavesNoPartialBlob) {
  // The fallback is reported at debug level, so the blob target needs that level for the capture
  // below to see it.
  log::set_filter(*log::parse_filter("info,vyr_core::sync::blob=debug"));
  const struct {
    const char* name;
    detail::RenameFn rename;
    bool second_in_missing_dir;  // makes the copy fail
    bool ok;
    std::string error;
  } cases[] = {
      {"rename works", detail::rename_replacing, false, true, ""},
      {"copy and second rename work", fail_rename_of_first, false, true, ""},
      {"second rename fails", fail_every_rename, false, false,
       std::make_error_code(std::errc::device_or_resource_busy).message()},
      {"copy fails", fail_every_rename, true, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The old content shows whether the target was replaced whole or left whole.
    write_text(dir / "blob", "old");
    write_text(dir / "first.tmp", "new content");
    // The directory "none" is never created, so the copy cannot open its target. The error
    // expected is then the copy's, not the "busy" of the failed rename.
    const stdfs::path second =
        c.second_in_missing_dir ? dir / "none" / "second.tmp" : dir / "second.tmp";
    log::Capture cap;
    auto r = detail::move_into_place(dir / "first.tmp", dir / "blob", second, c.rename);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().render(), c.error);
    }
    EXPECT_EQ(read_text(dir / "blob"), c.ok ? "new content" : "old");
    // Both temporaries must be gone after a failure as well as after success.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blob"});
    const auto debug = cap.texts(kBlobLogTarget, log::Level::debug);
    // The message appears only when the fallback succeeded, and it carries the error of the first
    // rename. The two failing rows log nothing at debug level.
    if (c.rename == fail_rename_of_first)
      EXPECT_EQ(debug, std::vector<std::string>{
                           "blob rename fell back to copy: " +
                           std::make_error_code(std::errc::permission_denied).message()});
    else
      EXPECT_TRUE(debug.empty());
  }
  // A default filter replaces the debug one, so that later tests do not run with it.
  log::set_filter(log::Filter{});
}

}  // namespace
}  // namespace vyr_core::sync
