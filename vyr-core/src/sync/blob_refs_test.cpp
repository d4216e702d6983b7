/*
 * Checks the payload reader and the request filter on small hand-made inputs, without a blob
 * folder or event log. The payload tests mix valid references with wrong shapes, and the filter
 * test gives each refused candidate a different reason.
 */
#include "sync/blob_refs.h"

#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core::sync {
namespace {

// Parentheses matter: with braces, 64 and 'a' would become a two-character string instead of 64
// letters.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Dereferences the result at once, so the text passed in must be valid JSON.
json::Value parse(const std::string& text) { return *json::parse_json(text); }

// Four places name kA as an image and collapse into one entry. The size -1 counts as absent, so
// the two attachments for kB stay distinct, and its voice reference is a third entry. The numbers
// 7, 3 and 5 and the name without a hash add nothing.
TEST(BlobRefs, ReadsEveryReferenceKeyOnceEach) {
  auto payload = parse(R"({"voiceFile":"voice/)" + kB + R"(.m4a",
      "imageFiles":["images/)" +
                       kA + R"(.jpg","images/)" + kA + R"(.jpg", 7],
      "content":[{"spans":[{"inlineImage":"images/)" +
                       kA + R"(.jpg"},{"text":"x"}]}, 3],
      "fileAttachments":[{"file":"files/)" +
                       kB + R"(.bin","sizeBytes":-1},
                         {"file":"files/)" +
                       kB + R"(.bin","sizeBytes":12},{"file":5}],
      "avatarFile":"avatar/)" +
                       kA + R"(.jpg","backgroundFile":"background/nohash.jpg"})");
  EXPECT_EQ(blob_refs_in_json(payload), (std::vector<BlobRef>{{kA, "image", std::nullopt},
                                                              {kB, "file", std::nullopt},
                                                              {kB, "file", 12},
                                                              {kB, "voice", std::nullopt}}));
}

TEST(BlobRefs, ShapesThatNameNothing) {
  for (const char* text : {R"(null)", R"([1])", R"({"imageFiles":"x"})",
                           R"({"voiceFile":"voice/ABCDEF.m4a"})", R"({"enc":"AES-256-GCM"})"}) {
    EXPECT_TRUE(blob_refs_in_json(parse(text)).empty()) << text;
  }
  // Has the right length, so only the letter case can make it fail.
  std::string upper(64, 'A');
  EXPECT_TRUE(blob_refs_in_json(parse(R"({"voiceFile":"voice/)" + upper + R"(.m4a"})")).empty());
}

TEST(BlobRefs, FilterKeepsOrderAndLimit) {
  ManualClock clock;
  BlobFetchBackoff backoff(clock);
  const std::string c(64, 'c'), d(64, 'd'), e(64, 'e');
  // The clock is never moved on, so e is still held back in the calls below.
  blob_fetch_backoff_record_failure(backoff, e);
  std::vector<MissingBlob> all{
      {kA, "image"}, {kB, "image"}, {c, "image"}, {d, "voice"}, {e, "file"}};
  BlobTransfers in_flight;
  BlobHashSet peer_missing{kA};
  BlobHashSet user_cancelled{kB};
  // kA and kB are refused before c is reached, yet the limit of 1 still yields c.
  EXPECT_EQ(filter_requestable_blob_refs(all, in_flight, peer_missing, user_cancelled, backoff, 1),
            (std::vector<MissingBlob>{{c, "image"}}));
  EXPECT_EQ(filter_requestable_blob_refs(all, in_flight, peer_missing, user_cancelled, backoff, 9),
            (std::vector<MissingBlob>{{c, "image"}, {d, "voice"}}));
  EXPECT_TRUE(filter_requestable_blob_refs(all, in_flight, peer_missing, user_cancelled, backoff, 0)
                  .empty());
}

}  // namespace
}  // namespace vyr_core::sync
