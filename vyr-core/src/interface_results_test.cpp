/*
 * Compares the exact JSON text of three reply builders with expected strings, so a change in key
 * order, spacing, escaping or null handling fails a test even if the JSON would still parse to the
 * same data. Each test fills its own structs, passes them to a reply function and shares no state
 * with the others.
 */
#include "interface_results.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(InterfaceResults, TranscriptionStatusWithNothingInstalled) {
  TranscriptionStatus s{.modelId = "tiny", .modelLabel = "Tiny", .dir = "C:/speech \"x\""};
  EXPECT_EQ(transcription_status_reply(s),
            R"({"cliPresent":false,"runtimeVersion":null,"modelPresent":false,)"
            R"("modelSizeBytes":null,"modelId":"tiny","modelLabel":"Tiny","cachedModelIds":[],)"
            R"("unusedModelBytes":0,"dir":"C:/speech \"x\"","ffmpegPresent":false})");
  s.cliPresent = true;
  s.runtimeVersion = "1.7.4";
  // The size is set while modelPresent stays false, so the reply has to report each field as it
  // stands and not derive one from the other.
  s.modelSizeBytes = 77691713;
  s.cachedModelIds = {"tiny", "base"};
  EXPECT_EQ(transcription_status_reply(s),
            R"({"cliPresent":true,"runtimeVersion":"1.7.4","modelPresent":false,)"
            R"("modelSizeBytes":77691713,"modelId":"tiny","modelLabel":"Tiny",)"
            R"("cachedModelIds":["tiny","base"],"unusedModelBytes":0,"dir":"C:/speech \"x\"",)"
            R"("ffmpegPresent":false})");
}

TEST(InterfaceResults, BlobGcReportKeysInTableOrder) {
  // totalBytes is 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed integer
  // or a double would lose these digits.
  BlobGcReport r{.scanned = 3,
                 .referenced = 1,
                 .deleted = 0,
                 .reclaimedBytes = 0,
                 .totalBytes = 18446744073709551615ull,
                 .lockedChats = {"c1"}};
  EXPECT_EQ(blob_gc_report_reply(r),
            R"({"scanned":3,"referenced":1,"deleted":0,"reclaimedBytes":0,)"
            R"("totalBytes":18446744073709551615,"lockedChats":["c1"]})");
  EXPECT_EQ(blob_gc_report_reply({}),
            R"({"scanned":0,"referenced":0,"deleted":0,"reclaimedBytes":0,"totalBytes":0,)"
            R"("lockedChats":[]})");
}

TEST(InterfaceResults, PairAttemptListIsOneLine) {
  EXPECT_EQ(pair_attempts_reply({}), "[]");
  // The first attempt leaves the phone fields unset and must give null, not a missing key. The
  // second has a real line feed in phoneName, while the raw string below expects a backslash and
  // an n.
  std::vector<PairAttempt> attempts{
      {.timestampMs = 1700000000000, .sourceIp = "192.0.2.7", .outcome = "rate-limited"},
      {.timestampMs = 1,
       .sourceIp = "::1",
       .phoneId = "p",
       .phoneName = "Ph\none",
       .outcome = "accepted"}};
  EXPECT_EQ(pair_attempts_reply(attempts),
            R"([{"timestampMs":1700000000000,"sourceIp":"192.0.2.7","phoneId":null,)"
            R"("phoneName":null,"outcome":"rate-limited"},{"timestampMs":1,"sourceIp":"::1",)"
            R"("phoneId":"p","phoneName":"Ph\none","outcome":"accepted"}])");
}

}  // namespace
}  // namespace vyr_core
