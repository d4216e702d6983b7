#include "sync/session/arrival_sends.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

HlcTimestamp at(std::int64_t ms) { return HlcTimestamp{ms, 0, "n"}; }

struct Journal {
  Journal() : j(storage::ArrivalJournal::open(dir.path()).value()) {}
  std::shared_ptr<storage::ArrivalJournal> shared() { return j; }
  testing::TempDir dir;
  std::shared_ptr<storage::ArrivalJournal> j;
};

// Acks name stamps, not sequences: each event sent carries the cover reached when it went
// out, and an Ack of a later event settles the ones before it, acknowledged or refused.
TEST(ArrivalSends, AnAckRaisesThePositionToWhatItsEventCovered) {
  Journal journal;
  journal.j->advance("peer", 10, true);
  ArrivalSends a(journal.shared(), "peer", "src");
  ASSERT_EQ(a.start(), 10u);
  a.sent(at(5));  // the stamp pass: covers nothing new
  a.sent(at(1));  // a late event, entry 12
  a.cover(12);
  a.sent(at(2));  // entry 14, refused by the peer for its clock: never acknowledged
  a.cover(15);
  a.sent(at(50));                 // live, after the pass
  EXPECT_FALSE(a.acked(at(99)));  // no such event sent: nothing moves
  EXPECT_FALSE(a.acked(at(5)));
  EXPECT_EQ(journal.j->position("peer"), 10u);
  EXPECT_TRUE(a.acked(at(1)));
  EXPECT_EQ(journal.j->position("peer"), 12u);
  // The refused event does not hold the position back once a later one is acknowledged.
  EXPECT_TRUE(a.acked(at(50)));
  EXPECT_EQ(journal.j->position("peer"), 15u);
  // Nothing in flight: a cover counts at once.
  a.cover(20);
  EXPECT_EQ(journal.j->position("peer"), 20u);
}

// A peer without a position gets a position only from a whole pass's end, even an empty
// journal's; what it was sent before that says nothing of the journal.
TEST(ArrivalSends, WithoutAPositionOnlyTheWholePassSetsOne) {
  Journal journal;
  journal.j->advance("peer", 7, true);
  ArrivalSends a(journal.shared(), "peer", "src");
  a.forget_start();
  EXPECT_TRUE(a.needs_whole());
  a.sent(at(1));
  a.sent(at(2));
  EXPECT_FALSE(a.acked(at(1)));
  EXPECT_EQ(journal.j->position("peer"), 7u);  // the old one stands until replaced
  a.whole_sent();
  a.cover(0);
  EXPECT_TRUE(a.acked(at(2)));
  EXPECT_EQ(journal.j->position("peer"), 0u);
  EXPECT_FALSE(a.needs_whole());
}

}  // namespace
}  // namespace vyr_core::sync
