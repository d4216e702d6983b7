/*
 * Tests the stall sweep, the abort, the request filter and the start-up sweep against real
 * temporary folders. Function tables run the paired entry points through the same checks, so the
 * two forms of each cannot drift apart. Most tests use a manual clock, which puts idle times,
 * back-off periods and file ages exactly on their limits or one millisecond beside them. Transfers
 * are begun through the real transfer code, so counting files in the folder shows whether a
 * dropped one took its temporary with it.
 */
#include "sync/blobs/blob_housekeeping.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::list_names;
using testing::set_modified_unix_ms;
using testing::TempDir;
using testing::write_text;

// One repeated digit gives a full-length hash that is easy to tell apart, and the table's key
// order then follows the digits.
std::string hash_of(char digit) { return std::string(64, digit); }

struct RecordedBlobEvents : BlobEventSender {
  bool send_blob_failed(const std::string& hash, const std::string& reason) override {
    sent.emplace_back(hash, reason);
    return false;  // nobody listens: must not matter
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

using SweepFn = void (*)(IncomingTransfers&, std::chrono::seconds, BlobEventSender&,
                         BlobFetchBackoff&);
using AbortFn = void (*)(BlobEventSender&, IncomingTransfers&, std::string_view, std::string_view);

// The two sides differ only in functions and log target; everything else the tests expect is
// shared.
const struct {
  const char* side;
  SweepFn sweep;
  AbortFn abort;
  std::string_view log_target;
} kSides[] = {
    {"server", sweep_stalled_incoming_blobs, abort_incoming_blob_transfer,
     "vyr_core::sync::server"},
    {"client", sweep_stalled_incoming_blobs_client, abort_incoming_blob_transfer_client,
     "vyr_core::sync::client"},
};

// A transfer table together with the folder its temporaries live in. It keeps a reference to the
// clock, which must therefore outlive it.
class TransferTable {
 public:
  explicit TransferTable(const ManualClock& clock) : clock_(clock) {}
  void begin(char digit) {
    transfers.emplace(hash_of(digit), incoming_blob_begin(dir_.path(), "image", clock_).value());
  }
  // Counts every name in the folder, so a temporary left behind by a dropped transfer shows up as
  // one too many.
  std::size_t temp_files() const { return list_names(dir_.path()).size(); }

  IncomingTransfers transfers;

 private:
  TempDir dir_;
  const ManualClock& clock_;
};

// What one session holds for its downloads, on a clock of its own.
struct SessionState {
  // Declared first because members are built in order, and both the table and the back-off are
  // constructed from this clock.
  ManualClock clock;
  TransferTable table{clock};
  RecordedBlobEvents events;
  BlobFetchBackoff backoff{clock};
};

TEST(StalledTransferSweep, DropsTransfersIdleForAtLeastTheTimeoutAndBacksThemOff) {
  for (const auto& side : kSides) {
    SCOPED_TRACE(side.side);
    SessionState session;
    auto& [clock, table, events, backoff] = session;
    table.begin('a');
    // Five of 100 declared bytes: the transfer stays unfinished, and the warning has a count other
    // than zero to report.
    ASSERT_TRUE(
        incoming_blob_write_chunk(table.transfers.at(hash_of('a')), 0, 100, as_bytes("12345")));
    clock.advance(15s);
    table.begin('b');
    clock.advance(1ms);
    table.begin('c');
    // Transfer a began at 0, b at 15 s and c at 15.001 s, and the clock now stands at 75 s. That
    // puts b exactly on the time-out, which must count as stalled, and c one millisecond short of
    // it.
    clock.advance(60s - 1ms);  // idle: a 75 s, b exactly 60 s, c a moment less

    log::Capture capture;
    side.sweep(table.transfers, 60s, events, backoff);

    // The reason names the time-out, the warning the measured idle time.
    EXPECT_EQ(events.sent,
              (std::vector<std::pair<std::string, std::string>>{
                  {hash_of('a'), "no data for 60s"}, {hash_of('b'), "no data for 60s"}}));
    EXPECT_EQ(
        capture.texts(side.log_target, log::Level::warn),
        (std::vector<std::string>{
            "discarding stalled blob transfer " + hash_of('a') + ": 5 bytes received, idle 75s",
            "discarding stalled blob transfer " + hash_of('b') + ": 0 bytes received, idle 60s"}));
    EXPECT_EQ(table.transfers.size(), 1u);
    EXPECT_TRUE(table.transfers.contains(hash_of('c')));
    // Only c's temporary is left, so erasing a and b from the table also deleted their files.
    EXPECT_EQ(table.temp_files(), 1u);

    EXPECT_FALSE(blob_fetch_backoff_allows(backoff, hash_of('a')));
    EXPECT_FALSE(blob_fetch_backoff_allows(backoff, hash_of('b')));
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, hash_of('c')));

    // Nothing left is stalled: sweeping again publishes, logs and records nothing.
    events.sent.clear();
    // The first sweep's warnings would otherwise still be in the capture and hide whether the
    // second sweep logged anything.
    capture.clear();
    side.sweep(table.transfers, 60s, events, backoff);
    EXPECT_TRUE(events.sent.empty());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(table.transfers.contains(hash_of('c')));
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, hash_of('c')));

    // The first failure holds a hash back for 60 s from the sweep. One millisecond before that it
    // is still refused, which also shows that the second sweep did not alter the wait.
    clock.advance(60s - 1ms);
    EXPECT_FALSE(blob_fetch_backoff_allows(backoff, hash_of('a')));
    clock.advance(1ms);
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, hash_of('a')));
  }
}

TEST(AbortIncomingBlobTransfer, DropsTheTransferAndAlwaysTellsTheInterface) {
  for (const auto& side : kSides) {
    SCOPED_TRACE(side.side);
    SessionState session;
    auto& [clock, table, events, backoff] = session;
    table.begin('a');
    table.begin('b');
    log::Capture capture;
    side.abort(events, table.transfers, hash_of('a'), "corrupt chunk encoding");
    // No transfer exists for this hash, yet the failure must still be published.
    side.abort(events, table.transfers, hash_of('c'), "oversized chunk");
    EXPECT_EQ(events.sent,
              (std::vector<std::pair<std::string, std::string>>{
                  {hash_of('a'), "corrupt chunk encoding"}, {hash_of('c'), "oversized chunk"}}));
    EXPECT_EQ(table.transfers.size(), 1u);
    EXPECT_TRUE(table.transfers.contains(hash_of('b')));
    EXPECT_EQ(table.temp_files(), 1u);
    EXPECT_TRUE(capture.records().empty());
    // An abort is not a stall, so the hash may be requested again at once.
    EXPECT_TRUE(blob_fetch_backoff_allows(backoff, hash_of('a')));
  }
}

TEST(FilterRequestableBlobRefs, KeepsCandidatesNothingHoldsBackUpToTheLimit) {
  ManualClock clock;
  TransferTable table(clock);
  table.begin('a');
  const BlobHashSet peer_missing = {hash_of('e')};
  const BlobHashSet user_cancelled = {hash_of('b')};
  BlobFetchBackoff backoff(clock);
  // Puts f under a 60 s back-off without any transfer, so the back-off alone is what excludes it.
  blob_fetch_backoff_record_failure(backoff, hash_of('f'));
  const std::vector<MissingBlob> candidates = {
      {hash_of('a'), "image"},  // in flight
      {hash_of('b'), "voice"},  // cancelled by the user
      {hash_of('e'), "file"},   // reported missing by the peer, though the back-off allows it
      {hash_of('f'), "image"},  // backed off
      {hash_of('c'), "file"},  {hash_of('d'), "voice"},
  };
  auto filter = [&](std::size_t limit) {
    return filter_requestable_blob_refs(candidates, table.transfers, peer_missing, user_cancelled,
                                        backoff, limit);
  };
  // A limit of 1 yields c although four blocked candidates precede it, and a limit of 8 returns
  // just the two that are free.
  EXPECT_TRUE(filter(0).empty());
  EXPECT_EQ(filter(1), (std::vector<MissingBlob>{{hash_of('c'), "file"}}));
  EXPECT_EQ(filter(8), (std::vector<MissingBlob>{{hash_of('c'), "file"}, {hash_of('d'), "voice"}}));
  // Ends f's back-off. It now comes before c and d because the filter keeps the given order, while
  // a stays out for as long as it is in the table, however long it has been idle.
  clock.advance(60s);
  EXPECT_EQ(filter(8),
            (std::vector<MissingBlob>{
                {hash_of('f'), "image"}, {hash_of('c'), "file"}, {hash_of('d'), "voice"}}));
}

using StartupSweepFn = Result<stdfs::path> (*)(const stdfs::path&, const Clock&);
const struct {
  const char* name;
  StartupSweepFn sweep;
} kStartupSweeps[] = {{"sweep_stale_blob_parts", sweep_stale_blob_parts},
                      {"remove_stale_incoming_parts", remove_stale_incoming_parts}};

TEST(StartupSweep, DeletesOnlyTransferTemporariesOlderThanADay) {
  const std::string blob = hash_of('a') + ".jpg";
  // The ages surround the one-day limit: 24 h stays and 24 h plus 1 ms goes. The names surround
  // the pattern: nothing between prefix and suffix still matches, while a missing suffix or a
  // missing underscore does not, however old the file is.
  const struct {
    std::string name;
    std::chrono::milliseconds age;
    bool deleted;
  } files[] = {
      {".incoming_two-days.part", 48h, true},
      {".incoming_.part", 48h, true},
      {".incoming_a-day-and-a-moment.part", 24h + 1ms, true},
      {".incoming_exactly-a-day.part", 24h, false},
      {".incoming_an-hour.part", 1h, false},
      {".incoming_no-suffix", 48h, false},
      {".incoming.part", 48h, false},
      {blob, 48h, false},
      {blob + ".evicted", 48h, false},
  };
  for (const auto& sweep : kStartupSweeps) {
    SCOPED_TRACE(sweep.name);
    TempDir dir;
    ManualClock clock;
    std::vector<std::string> kept;
    for (const auto& f : files) {
      write_text(dir / f.name, "x");
      // Set after the write, which would itself reset the modification time. Ages count back from
      // the manual clock, so the real time of the run plays no part.
      set_modified_unix_ms(dir / f.name, clock.wall_ms() - f.age.count());
      if (!f.deleted) kept.push_back(f.name);
    }
    // The listing is compared as a sequence, so the expected names need sorting too.
    std::sort(kept.begin(), kept.end());
    auto swept = sweep.sweep(dir.path(), clock);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, dir.path());
    EXPECT_EQ(list_names(dir.path()), kept);
  }
}

TEST(StartupSweep, CreatesAMissingFolderWithItsParents) {
  for (const auto& sweep : kStartupSweeps) {
    SCOPED_TRACE(sweep.name);
    TempDir dir;
    const stdfs::path blobs = dir / "data" / "blobs";
    auto swept = sweep.sweep(blobs, system_clock());
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, blobs);
    EXPECT_TRUE(stdfs::is_directory(blobs));
    EXPECT_TRUE(list_names(blobs).empty());
  }
}

TEST(StartupSweep, DeletesNothingWhenTheCutOffCannotBeRepresented) {
  TempDir dir;
  write_text(dir / ".incoming_x.part", "x");
  set_modified_unix_ms(dir / ".incoming_x.part", 0);
  // Going back 24 h, or 86,400,000 ms, from 1000 ms above the minimum leaves the 64-bit range. If
  // the subtraction wrapped round, the cut-off would lie far in the future and the file dated 0
  // would be deleted.
  ManualClock clock(std::numeric_limits<std::int64_t>::min() + 1000);
  ASSERT_TRUE(sweep_stale_blob_parts(dir.path(), clock));
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{".incoming_x.part"});
}

TEST(StartupSweep, FailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the path must fail.
  write_text(dir / "file", "");
  const stdfs::path blobs = dir / "file" / "blobs";
  auto swept = sweep_stale_blob_parts(blobs);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "create \"" + blobs.string() + "\"");
}

}  // namespace
}  // namespace vyr_core::sync
