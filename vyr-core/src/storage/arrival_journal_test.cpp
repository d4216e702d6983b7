/*
 * Runs the arrival journal on real files in a temporary folder. Entries go in through append, sync
 * and settle in that order, and positions through advance followed by save_positions. Several
 * tests then open the same folder again, some after damaging the file, so that what they check
 * comes from disk and not from the first instance's memory. The other tests watch a single
 * instance's settled end, cap and reset.
 */
#include "storage/arrival_journal.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// A failed open is recorded as a test failure and gives null. The check is the non-fatal kind
// because googletest's fatal assertions work only in functions that return void.
std::unique_ptr<ArrivalJournal> open_journal(const TempDir& dir,
                                             std::uint64_t cap = kArrivalJournalCap) {
  auto j = ArrivalJournal::open(dir.path(), cap);
  EXPECT_TRUE(j) << (j ? "" : j.error().render());
  return j ? std::move(*j) : nullptr;
}

// Appends one entry per id, all in chat "c", from `source`, settled.
void add(ArrivalJournal& j, std::vector<std::string> ids, std::string source = "") {
  std::vector<ArrivalRecord> records;
  for (const std::string& id : ids) records.push_back({"c", id, source});
  // append gives the sequence of the batch's first entry, so that and the count name the whole
  // batch to settle: two ids in an empty journal are sequences 1 and 2, settled as (1, 2).
  auto first = j.append(records);
  ASSERT_TRUE(first) << first.error().render();
  ASSERT_TRUE(j.sync());
  j.settle(*first, records.size());
}

// The lower bound is exclusive and the upper inclusive: after 0 gives everything still kept, after
// 40 starts at sequence 41.
std::vector<std::string> ids_after(const ArrivalJournal& j, std::uint64_t after) {
  auto entries = j.read(after, j.end(), 1'000'000);
  EXPECT_TRUE(entries);
  std::vector<std::string> out;
  for (const ArrivalEntry& e : *entries) out.push_back(e.event_id);
  return out;
}

TEST(ArrivalJournal, EntriesSurviveReopenInOrderWithTheirSourceAndIdentity) {
  TempDir dir;
  std::string identity;
  {
    auto j = open_journal(dir);
    identity = j->identity();
    EXPECT_EQ(identity.size(), 32u);
    add(*j, {"a", "b"});
    // The quotes, newline and tab would split or end a line of the file if written raw, so this id
    // comes back whole only if it is escaped.
    add(*j, {"odd \"id\"\n\t"}, "peer-1");
    EXPECT_EQ(j->end(), 3u);
    j->advance("peer", 0, true);  // holds every entry: with no position all would be trimmed
    ASSERT_TRUE(j->save_positions());
  }
  auto j = open_journal(dir);
  EXPECT_EQ(j->identity(), identity);
  EXPECT_EQ(j->end(), 3u);
  auto entries = j->read(1, 3, 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].seq, 2u);
  EXPECT_EQ((*entries)[0].event_id, "b");
  EXPECT_EQ((*entries)[1].event_id, "odd \"id\"\n\t");
  EXPECT_EQ((*entries)[1].source, "peer-1");
  EXPECT_EQ((*entries)[1].chat_id, "c");
  EXPECT_TRUE(testing::entries_not_owner_only(dir.path()).empty());
}

TEST(ArrivalJournal, TornLastLineIsCutAndTheNextEntryTakesItsSequence) {
  TempDir dir;
  {
    auto j = open_journal(dir);
    add(*j, {"a", "b"});
    j->advance("peer", 0, true);
    ASSERT_TRUE(j->save_positions());
  }
  {
    std::string text = testing::read_text(dir / kArrivalJournalName);
    // The fragment has neither closing bracket nor line end, like an append cut off halfway.
    testing::write_text(dir / kArrivalJournalName, text + "[\"c\",\"tor");
  }
  auto j = open_journal(dir);
  EXPECT_EQ(j->end(), 2u);
  // Takes sequence 3. The reopen below shows that the fragment is gone from the file too: had it
  // stayed, this entry would follow it on the same line.
  add(*j, {"c"});
  auto again = open_journal(dir);
  EXPECT_EQ(ids_after(*again, 0), (std::vector<std::string>{"a", "b", "c"}));
}

// Each damage leaves a journal that no earlier position can be trusted against.
TEST(ArrivalJournal, DamagedOrLostJournalTakesANewIdentityAndDropsEveryPosition) {
  // The first damage differs from a torn tail in that the bad line is complete and another entry
  // follows it.
  struct Case {
    const char* name;
    std::string (*damage)(std::string text);
  };
  const Case cases[] = {
      {"line mid-file", [](std::string t) { return t + "garbage\n[\"c\",\"x\",\"\"]\n"; }},
      {"header", [](std::string t) { return "{" + t; }},
      {"lost", [](std::string) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string identity;
    {
      auto j = open_journal(dir);
      identity = j->identity();
      add(*j, {"a", "b"});
      // The position is saved and checked before the damage, so its absence afterwards can only
      // come from the reopen.
      j->advance("peer", 2);
      ASSERT_TRUE(j->save_positions());
      EXPECT_EQ(j->position("peer"), 2u);
    }
    const stdfs::path file = dir / kArrivalJournalName;
    std::string damaged = c.damage(testing::read_text(file));
    // An empty text stands for a lost journal: the file is removed, not left at zero length.
    if (damaged.empty()) {
      stdfs::remove(file);
    } else {
      testing::write_text(file, damaged);
    }
    auto j = open_journal(dir);
    EXPECT_NE(j->identity(), identity);
    EXPECT_EQ(j->position("peer"), std::nullopt);
    add(*j, {"n"});
    EXPECT_EQ(ids_after(*j, 0), (std::vector<std::string>{"n"}));
  }
}

TEST(ArrivalJournal, UnsettledEntriesHoldBackTheSettledEnd) {
  TempDir dir;
  auto j = open_journal(dir);
  // The same record is appended twice and takes two sequences, 1 and 2; equal entries are not
  // merged.
  std::vector<ArrivalRecord> one{{"c", "a", ""}};
  auto first = j->append(one);
  auto second = j->append(one);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(j->settled_end(), 0u);
  j->settle(*second, 1);
  EXPECT_EQ(j->settled_end(), 0u);  // the earlier append is still being written
  // Closing the gap at 1 moves the settled end straight to 2, since 2 was settled already.
  j->settle(*first, 1);
  EXPECT_EQ(j->settled_end(), 2u);
}

TEST(ArrivalJournal, TrimsBelowEveryPositionAndAPositionBelowTheCutCountsAsNone) {
  TempDir dir;
  std::vector<std::string> ids;
  // Entry "eN" has sequence N + 1, so "e0" is 1 and "e99" is 100.
  for (int i = 0; i < 100; ++i) ids.push_back("e" + std::to_string(i));
  {
    auto j = open_journal(dir);
    add(*j, ids);
    j->advance("near", 90);
    j->advance("far", 40);
    ASSERT_TRUE(j->save_positions());
  }
  const auto full = stdfs::file_size(dir / kArrivalJournalName);
  {
    // Reopened: trimmed below the lowest position, every entry after it still read.
    auto j = open_journal(dir);
    // A position is the last sequence its peer has passed. The lowest is 40, so 41 ("e40") is the
    // first one still needed, and 100 - 40 = 60 entries stay.
    EXPECT_EQ(j->first_kept(), 41u);
    EXPECT_LT(stdfs::file_size(dir / kArrivalJournalName), full);
    EXPECT_EQ(ids_after(*j, 40).size(), 60u);
    EXPECT_EQ(ids_after(*j, 40).front(), "e40");
    EXPECT_EQ(j->position("far"), 40u);
  }
  // Past the cap the oldest go, and the peer whose entries went with them has no position.
  auto j = open_journal(dir, 30);
  // The newest 30 of 100 entries are 71 to 100. Position 40 lies below that cut and is lost, while
  // 90 lies inside it.
  EXPECT_EQ(j->first_kept(), 71u);
  EXPECT_EQ(j->position("far"), std::nullopt);
  EXPECT_EQ(j->position("near"), 90u);
  add(*j, {"x"});
  EXPECT_EQ(ids_after(*j, 90), (std::vector<std::string>{"e90", "e91", "e92", "e93", "e94", "e95",
                                                         "e96", "e97", "e98", "e99", "x"}));
}

TEST(ArrivalJournal, CapHoldsWhileAppending) {
  TempDir dir;
  auto j = open_journal(dir, 64);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i)
      ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    add(*j, ids);
  }
  EXPECT_EQ(j->end(), 400u);
  // Both ends are inclusive, hence the + 1. Trimming may lag by a sixteenth of the cap plus one
  // batch, so at most 64 + 4 + 10 = 78 entries are kept.
  EXPECT_LE(j->end() - j->first_kept() + 1, 64u + 64u / 16 + 10);
  EXPECT_EQ(ids_after(*j, 0).back(), "r39-9");
  auto reopened = open_journal(dir, 64);
  EXPECT_EQ(ids_after(*reopened, 0), ids_after(*j, 0));
}

TEST(ArrivalJournal, ResetAndDroppedPositionsCountAsNone) {
  TempDir dir;
  auto j = open_journal(dir);
  add(*j, {"a"});
  j->advance("server:slot-1:phone:d1", 1);
  j->advance("server:slot-2:phone:d2", 1);
  ASSERT_TRUE(j->save_positions());
  // No save_positions follows, so the reopen shows that dropping alone reaches the disk.
  ASSERT_TRUE(
      j->drop_positions([](std::string_view key) { return key.starts_with("server:slot-1:"); }));
  auto reopened = open_journal(dir);
  EXPECT_EQ(reopened->position("server:slot-1:phone:d1"), std::nullopt);
  EXPECT_EQ(reopened->position("server:slot-2:phone:d2"), 1u);

  const std::string before = reopened->identity();
  ASSERT_TRUE(reopened->reset());
  EXPECT_NE(reopened->identity(), before);
  EXPECT_EQ(reopened->position("server:slot-2:phone:d2"), std::nullopt);
  // "a" had sequence 1 and the reset does not give it out again, so "b" becomes 2.
  add(*reopened, {"b"});
  EXPECT_EQ(reopened->end(), 2u);  // sequences go on rising
  EXPECT_EQ(ids_after(*reopened, 0), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace vyr_core::storage
