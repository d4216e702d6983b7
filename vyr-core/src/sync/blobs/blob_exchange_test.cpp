/*
 * Feeds one bad chunk at a time to receive_blob_chunk and checks all that a drop leaves behind.
 * Each case states the chunk, whether a download is already running, and the log record and
 * "blob-failed" reason it must produce. A fresh folder, transfer table and event recorder per case
 * keep the cases independent. The checks then cover the record under the caller's log target, the
 * published failure, the emptied table and the deleted temporary file.
 */
#include "sync/blobs/blob_exchange.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

// Whoever receives the chunk names the target its records go to.
constexpr std::string_view kCaller = "vyr_test::blob_caller";
// Has the 64 lower-case hex digits a valid name needs, so each case gets past the name check and
// fails for its own reason.
const std::string kHash(64, 'a');

struct FakeBlobEvents : BlobEventSender {
  bool send_blob_failed(const std::string& hash, const std::string& reason) override {
    failed.emplace_back(hash, reason);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> failed;
};

Bytes bytes_of(std::size_t n) { return Bytes(n, 7); }

TEST(ReceiveBlobChunk, EveryDroppedChunkIsLoggedUnderTheCallersTarget) {
  const std::string bad_base64 = "AB=C";
  // Taken from the decoder itself, so the expected record follows its wording instead of repeating
  // it here.
  const std::string decode_error = base64_decode(bad_base64).error().render();
  // Several cases also fix the order of the checks. Oversized text publishes a failure even with
  // no transfer, so size is tested before the table lookup. The 65537-byte chunk sits at offset 5,
  // which is out of order too, yet the overrun is reported; its text is 87384 characters, below
  // the 92160 limit, so only the decoded size can reject it. In "0 + 65537" the 0 is the count
  // received so far, not the chunk's offset.
  struct Case {
    const char* name;
    wire::BlobChunk chunk;
    bool transfer;  // whether a download of the hash is under way
    log::Level level;
    std::string record;
    std::optional<std::string> reason;  // of the "blob-failed" published
  } cases[] = {
      {"total over 1 GiB",
       {kHash, "image", 0, (1u << 30) + 1, "", false},
       true,
       log::Level::warn,
       "blob " + kHash + ": oversized chunk (total 1073741825, 0 b64 chars) — dropping",
       "oversized chunk"},
      {"text over 92160, no transfer",
       {kHash, "image", 0, 100, std::string(92'161, 'A'), false},
       false,
       log::Level::warn,
       "blob " + kHash + ": oversized chunk (total 100, 92161 b64 chars) — dropping",
       "oversized chunk"},
      {"unknown transfer",
       {kHash, "image", 7, 100, base64_encode(bytes_of(3)), false},
       false,
       log::Level::debug,
       "blob " + kHash + ": chunk at 7 for an unknown transfer",
       std::nullopt},
      {"bad base64",
       {kHash, "image", 0, 100, bad_base64, false},
       true,
       log::Level::warn,
       "blob " + kHash + ": bad base64 — dropping: " + decode_error,
       "corrupt chunk encoding"},
      {"more than declared",
       {kHash, "image", 0, 2, base64_encode(bytes_of(3)), false},
       true,
       log::Level::warn,
       "blob " + kHash + ": chunk overruns declared size (0 + 3 > 2) — dropping",
       "chunk overran declared size"},
      {"decoded over 64 KiB",
       {kHash, "image", 5, 1u << 20, base64_encode(bytes_of(65'537)), false},
       true,
       log::Level::warn,
       "blob " + kHash + ": chunk overruns declared size (0 + 65537 > 1048576) — dropping",
       "chunk overran declared size"},
      {"out of order",
       {kHash, "image", 4, 100, base64_encode(bytes_of(4)), false},
       true,
       log::Level::warn,
       "blob " + kHash + ": out-of-order chunk (got 4, expected 0)",
       "chunks arrived out of order"},
  };
  // The unknown-transfer record is logged at debug level, which a plain "info" filter would
  // suppress.
  log::set_filter(*log::parse_filter(fmt::format("info,{}=debug", kCaller)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    IncomingTransfers transfers;
    if (c.transfer) transfers.emplace(kHash, incoming_blob_begin(dir.path(), "image").value());
    FakeBlobEvents blob_events;
    runtime::BroadcastSender<storage::SyncEvent> events(16);
    log::Capture capture;
    receive_blob_chunk(c.chunk, transfers, blob_events, events, kCaller);
    std::vector<std::pair<log::Level, std::string>> records;
    // A record logged under another target is left out here, so it makes the comparison below fail
    // as missing.
    for (const auto& r : capture.records())
      if (r.target == kCaller) records.emplace_back(r.level, r.text);
    EXPECT_EQ(records, (std::vector<std::pair<log::Level, std::string>>{{c.level, c.record}}));
    std::vector<std::pair<std::string, std::string>> failed;
    if (c.reason) failed.emplace_back(kHash, *c.reason);
    EXPECT_EQ(blob_events.failed, failed);
    EXPECT_TRUE(transfers.empty());
    EXPECT_TRUE(testing::list_names(dir.path()).empty()) << "the aborted download's file is gone";
  }
  log::set_filter(log::Filter{});
}

}  // namespace
}  // namespace vyr_core::sync
