/*
 * Pins the reply's exact text, for a filled report and for a default one whose empty list must
 * still appear as [].
 */
#include "sync/blobs/blob_gc_report.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(BlobGcReportReply, BlobGcReportKeysInTableOrder) {
  // totalBytes is 2^64 - 1, the largest value the field holds, so a detour through a signed or
  // floating-point number would show.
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

}  // namespace
}  // namespace vyr_core
