/*
 * Exercises the two ways a blob enters a folder, chunk by chunk through an incoming transfer or
 * whole through a file import, and the back-off between fetch attempts. Transfers are judged
 * mostly by listing their folder: one temporary file while chunks arrive, then one file named by
 * hash and extension, or nothing after a failure. Tests that touch files use a fresh temporary
 * directory, and those about time advance a ManualClock by hand, so no test sleeps.
 */
#include "sync/blobs/blob_transfer.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "sync/blobs/blob.h"
#include "sync/blobs/blob_internal.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Comparing the whole set makes a leftover file fail a test as surely as a missing one, and does
// not depend on the directory's listing order.
std::set<std::string> transfer_names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Hashes the whole text in one call, which gives a digest built up over several chunks an
// independent value to match.
std::string hash_of(std::string_view text) { return sha256_hex(as_bytes(text)).value(); }

// The offset is passed as given, not taken from received(), so that a test can send a chunk out of
// order.
Result<> write(IncomingBlob& blob, std::uint32_t offset, std::uint32_t total,
               std::string_view data) {
  return incoming_blob_write_chunk(blob, offset, total, as_bytes(data));
}

TEST(IncomingBlob, ChunksInOrderBecomeTheBlob) {
  TempDir dir;
  auto blob = incoming_blob_begin(dir.path(), "image");
  ASSERT_TRUE(blob);
  const std::string temp = blob->temp_path().filename();
  EXPECT_TRUE(temp.starts_with(".incoming_") && temp.ends_with(".part")) << temp;
  // The prefix has 10 characters and the suffix 5, which leaves 36 for the part between them.
  EXPECT_EQ(temp.size(), 10u + 36 + 5);
  EXPECT_EQ(transfer_names_in(dir.path()), std::set<std::string>{temp});

  ASSERT_TRUE(write(*blob, 0, 11, "hello "));
  ASSERT_TRUE(write(*blob, 6, 11, "world"));
  EXPECT_EQ(blob->received(), 11u);
  const std::string hash = hash_of("hello world");
  ASSERT_TRUE(incoming_blob_finish(std::move(*blob), hash, 11));
  // Equality with a single name also shows that the temporary file is gone; the media type "image"
  // chose the extension.
  EXPECT_EQ(transfer_names_in(dir.path()), std::set<std::string>{hash + ".jpg"});
  EXPECT_EQ(read_text(dir / (hash + ".jpg")), "hello world");
}

TEST(IncomingBlob, RefusedChunksChangeNothing) {
  // Each case follows 4 accepted bytes, so the one offset in order is 4. At that offset, 7 more
  // bytes make 11 against a total of 10, and even an empty chunk fails against a total of 3,
  // because 4 + 0 is already past it.
  const struct {
    const char* name;
    std::uint32_t offset, total;
    std::string data, error;
  } cases[] = {
      {"gap at the start", 5, 100, "x", "out-of-order blob chunk"},
      {"repeated offset", 0, 100, "x", "out-of-order blob chunk"},
      {"offset past the received bytes", 9, 100, "x", "out-of-order blob chunk"},
      {"one byte over the declared total", 4, 10, "1234567", "blob exceeds declared total"},
      // The total only bounds the chunk at hand; checked in 64 bits.
      {"total smaller than received", 4, 3, "", "blob exceeds declared total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ManualClock clock;
    auto blob = incoming_blob_begin(dir.path(), "file", clock);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(write(*blob, 0, 10, "abcd"));
    // Time must pass before the refusal: had the refused chunk counted as activity, the idle time
    // below would be 0 s and not 30 s.
    clock.advance(30s);
    auto r = write(*blob, c.offset, c.total, c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_EQ(blob->received(), 4u);
    EXPECT_EQ(incoming_blob_idle_duration(*blob), 30s);
    EXPECT_EQ(stdfs::file_size(blob->temp_path()), 4u);
    // The digest still covers only the accepted bytes.
    ASSERT_TRUE(write(*blob, 4, 10, "efghij"));
    EXPECT_TRUE(incoming_blob_finish(std::move(*blob), hash_of("abcdefghij"), 10));
  }
}

TEST(IncomingBlob, DeclaredTotalBoundsEveryChunk) {
  TempDir dir;
  auto blob = incoming_blob_begin(dir.path(), "file");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(write(*blob, 0, 10, "1234"));
  EXPECT_TRUE(write(*blob, 4, 10, "567890"));
  // The offset is in order here, so only the bound can refuse it: 10 + 1 is past 10. The same
  // chunk passes below with a larger total, since the total may differ from one chunk to the next.
  EXPECT_EQ(write(*blob, 10, 10, "x").error().render(), "blob exceeds declared total");
  // The largest total a peer may declare needs no more than the chunks sent.
  EXPECT_TRUE(write(*blob, 10, static_cast<std::uint32_t>(kMaxBlobBytes), "x"));
  EXPECT_EQ(blob->received(), 11u);
}

TEST(IncomingBlob, FailedFinishLeavesNoFile) {
  const std::string data = "payload";
  const std::string hash = hash_of(data);
  std::string upper = hash;
  // Changing the case of one letter keeps the length and the value of the hash, which leaves its
  // form as the only ground for refusal.
  const std::size_t letter = upper.find_first_of("abcdef");
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  const std::string other = hash_of("other");
  // The payload has 7 bytes, so sizes 6 and 8 miss it by one on either side. The path-like name
  // swaps three characters for "../" and so keeps the length of a real hash.
  const struct {
    std::string hash;
    std::uint32_t size;
    std::string error;
  } cases[] = {
      {hash, 6, "blob size mismatch"},
      {hash, 8, "blob size mismatch"},
      // The size is checked before the hash's form.
      {upper, 7, "bad hash: " + upper},
      {"../" + hash.substr(3), 7, "bad hash: ../" + hash.substr(3)},
      {other, 7, "hash mismatch: expected " + other + ", got " + hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    auto blob = incoming_blob_begin(dir.path(), "voice");
    ASSERT_TRUE(blob);
    ASSERT_TRUE(write(*blob, 0, 7, data));
    auto r = incoming_blob_finish(std::move(*blob), c.hash, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
    // The transfer's variable is still in scope here, so the file went with the failed finish and
    // not with the end of the loop body.
    EXPECT_TRUE(transfer_names_in(dir.path()).empty());
  }
}

TEST(IncomingBlob, EmptyBlobIsStored) {
  TempDir dir;
  auto blob = incoming_blob_begin(dir.path(), "file");
  ASSERT_TRUE(blob);
  // An empty chunk at offset 0 fits a total of 0, as 0 + 0 does not exceed it.
  EXPECT_TRUE(write(*blob, 0, 0, ""));
  const std::string hash = hash_of("");
  ASSERT_TRUE(incoming_blob_finish(std::move(*blob), hash, 0));
  EXPECT_EQ(transfer_names_in(dir.path()), std::set<std::string>{hash + ".bin"});
  EXPECT_EQ(stdfs::file_size(dir / (hash + ".bin")), 0u);
}

TEST(IncomingBlob, FinishKeepsABlobThatArrivedFirst) {
  TempDir dir;
  const std::string hash = hash_of("same");
  auto blob = incoming_blob_begin(dir.path(), "image");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(write(*blob, 0, 4, "same"));
  write_text(dir / (hash + ".jpg"), "first");  // proves the file in place is not replaced
  ASSERT_TRUE(incoming_blob_finish(std::move(*blob), hash, 4));
  // One name in the folder means that the finished transfer's own temporary file was dropped,
  // although its content was not used.
  EXPECT_EQ(transfer_names_in(dir.path()), std::set<std::string>{hash + ".jpg"});
  EXPECT_EQ(read_text(dir / (hash + ".jpg")), "first");
}

TEST(IncomingBlob, DroppingATransferDeletesItsTemporaryFile) {
  TempDir dir;
  std::map<std::string, IncomingBlob> table;
  for (const char* key : {"a", "b"}) {
    auto blob = incoming_blob_begin(dir.path(), "file");
    ASSERT_TRUE(blob);
    ASSERT_TRUE(write(*blob, 0, 3, "abc"));
    table.emplace(key, std::move(*blob));  // the moved-from object owns nothing
  }
  // Both local transfers have been destroyed by now; had a moved-from one still owned its file,
  // fewer than two would remain.
  EXPECT_EQ(transfer_names_in(dir.path()).size(), 2u);
  table.erase("a");
  EXPECT_EQ(transfer_names_in(dir.path()),
            std::set<std::string>{table.at("b").temp_path().filename()});
  table.clear();
  EXPECT_TRUE(transfer_names_in(dir.path()).empty());
}

TEST(IncomingBlob, BeginRefusesUnknownMediaTypesAndMissingFolders) {
  TempDir root;
  // Media types are matched with their case, so "Image" is not "image".
  EXPECT_EQ(incoming_blob_begin(root.path(), "Image").error().render(), "bad media type: Image");
  // A missing folder is an error and is not created, which the empty listing of the root confirms.
  EXPECT_EQ(incoming_blob_begin(root / "blobs", "image").error().render(),
            "No such file or directory");
  EXPECT_TRUE(transfer_names_in(root.path()).empty());
}

TEST(IncomingBlob, IdleTimeRunsFromTheLastAcceptedChunk) {
  TempDir dir;
  ManualClock clock;
  auto blob = incoming_blob_begin(dir.path(), "file", clock);
  ASSERT_TRUE(blob);
  // 59,999 ms is one short of the limit and the next millisecond reaches it: the limit itself
  // counts as idle.
  clock.advance(59'999ms);
  EXPECT_FALSE(incoming_blob_idle_at_least(*blob, 60s));
  clock.advance(1ms);
  EXPECT_TRUE(incoming_blob_idle_at_least(*blob, 60s));
  EXPECT_EQ(incoming_blob_idle_duration(*blob), 60s);

  ASSERT_TRUE(write(*blob, 0, 4, ""));  // an empty chunk counts as activity
  EXPECT_EQ(incoming_blob_idle_duration(*blob), 0s);
  clock.advance(75s);
  // A transfer idle for 75 s still takes a chunk, since idle time is only reported and the caller
  // decides what to drop. The chunk sets it back to 0, below even 1 ns.
  ASSERT_TRUE(write(*blob, 0, 4, "abcd"));
  EXPECT_FALSE(incoming_blob_idle_at_least(*blob, 1ns));
}

TEST(BlobImport, StreamsAFileIntoTheStore) {
  TempDir dir;
  // Three full pieces and a short one.
  std::string content(3 * 65536 + 1000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so each piece starts at
  // another point of it (the second at 25). Pieces swapped or written twice would therefore change
  // the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  write_text(dir / "source.dat", content);
  // The store is a separate folder, which keeps the source file out of the listing below.
  stdfs::create_directory(dir / "blobs");

  auto imported = blob_store_import_file(dir / "blobs", dir / "source.dat", "file");
  ASSERT_TRUE(imported) << imported.error().render();
  EXPECT_EQ(imported->hash, hash_of(content));
  EXPECT_EQ(imported->size, content.size());
  EXPECT_EQ(transfer_names_in(dir / "blobs"), std::set<std::string>{imported->hash + ".bin"});
  EXPECT_EQ(read_text(dir / "blobs" / (imported->hash + ".bin")), content);
}

TEST(BlobImport, RefusesBeforeWritingAnything) {
  TempDir dir;
  stdfs::create_directory(dir / "blobs");
  // Sparse: the size cap is judged from the metadata, before any byte is read.
  {
    write_text(dir / "huge", "");
    stdfs::resize_file(dir / "huge", kMaxBlobBytes + 1);
  }
  write_text(dir / "small", "abc");
  const struct {
    stdfs::path source;
    std::string media, error;
  } cases[] = {
      {dir / "huge", "file", "blob exceeds 1 GiB safety limit"},
      {dir / "missing", "file",
       "stat " + detail::quoted_path(dir / "missing") + ": No such file or directory"},
      {dir / "small", "attachment", "bad media type: attachment"},
  };
  for (const auto& c : cases) {
    auto r = blob_store_import_file(dir / "blobs", c.source, c.media);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
  }
  // One listing after the loop covers all three refusals, as they share the store folder.
  EXPECT_TRUE(transfer_names_in(dir / "blobs").empty());
}

TEST(BlobFetchBackoff, DelaysDoubleFromOneMinuteToHalfAnHour) {
  ManualClock clock;
  BlobFetchBackoff backoff(clock);
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_TRUE(blob_fetch_backoff_allows(backoff, a));
  // The sixth wait would be 1920 s by doubling and is cut to 1800 s, where the seventh stays. Each
  // failure is recorded just as the previous wait ends, so a wait that has run out does not reset
  // the count.
  for (auto delay : {60s, 120s, 240s, 480s, 960s, 1800s, 1800s}) {
    SCOPED_TRACE(delay.count());
    blob_fetch_backoff_record_failure(backoff, a);
    EXPECT_FALSE(blob_fetch_backoff_allows(backoff, a));
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, b));
    clock.advance(delay - 1ms);
    EXPECT_FALSE(blob_fetch_backoff_allows(backoff, a));
    clock.advance(1ms);
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, a));
  }
  // Another hash keeps its own count.
  blob_fetch_backoff_record_failure(backoff, b);
  // The first failure of b waits 60 s although a has failed seven times.
  clock.advance(60s);
  EXPECT_TRUE(blob_fetch_backoff_allows(backoff, b));
}

TEST(BlobFetchBackoff, ALaterFailureReplacesTheWaitFromNow) {
  ManualClock clock;
  BlobFetchBackoff backoff(clock);
  const std::string a(64, 'a');
  blob_fetch_backoff_record_failure(backoff, a);
  // The second failure comes at 50 s, inside the first wait, and moves the end to 170 s: neither
  // the old 60 s nor 180 s, the two waits added up.
  clock.advance(50s);
  blob_fetch_backoff_record_failure(backoff, a);  // second: 120 s from now
  clock.advance(119s);
  EXPECT_FALSE(blob_fetch_backoff_allows(backoff, a));
  clock.advance(1s);
  EXPECT_TRUE(blob_fetch_backoff_allows(backoff, a));
}

}  // namespace
}  // namespace vyr_core::sync
