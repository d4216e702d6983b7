#include "storage/event_ids.h"

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyr_core::storage {
namespace {

TEST(EventIdSet, OnlyTheLowerCaseUuidFormIsPacked) {
  struct Case {
    std::string id;
    bool packed;
  };
  const Case cases[] = {
      {"7f1c2a9e-4b1d-4c8e-9a51-0123456789ab", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"7F1C2A9E-4B1D-4C8E-9A51-0123456789AB", false},
      {"7f1c2a9e-4b1d-4c8e-9a51-0123456789a", false},
      {"7f1c2a9e-4b1d-4c8e-9a51-0123456789abc", false},
      {"7f1c2a9e04b1d-4c8e-9a51-0123456789ab", false},
      {"7f1c2a9e-4b1d-4c8e-9a51-0123456789ag", false},
      {"7f1c2a9e-4b1d-4c8e-9a5--0123456789ab", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EventIdSet::uuid_of(c.id).has_value(), c.packed) << c.id;
  // Packing keeps every digit: ids that differ in one place stay apart.
  EXPECT_NE(*EventIdSet::uuid_of("7f1c2a9e-4b1d-4c8e-9a51-0123456789ab"),
            *EventIdSet::uuid_of("7f1c2a9e-4b1d-4c8e-9a52-0123456789ab"));
}

// Random inserts and erases of both forms (upper and lower case of one UUID are two ids)
// against the standard set; many collisions in a small table exercise the probe chains
// and the shifts of erase.
TEST(EventIdSet, BehavesAsASetOfTexts) {
  std::mt19937 rng(7);
  std::vector<std::string> pool;
  for (int i = 0; i < 300; ++i) {
    pool.push_back(fmt::format("{:08x}-0000-4000-8000-{:012x}", i % 7, i));
    if (i % 5 == 0) pool.push_back(fmt::format("{:08X}-0000-4000-8000-{:012X}", i % 7, i + 10));
    if (i % 9 == 0) pool.push_back(fmt::format("e{}", i));
  }
  EventIdSet set;
  std::unordered_set<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& id = pool[rng() % pool.size()];
    switch (rng() % 3) {
      case 0:
      case 1:
        ASSERT_EQ(set.insert(id), model.insert(id).second) << id;
        break;
      default:
        ASSERT_EQ(set.erase(id), model.erase(id) > 0) << id;
    }
    ASSERT_EQ(set.size(), model.size());
  }
  for (const std::string& id : pool) EXPECT_EQ(set.contains(id), model.contains(id)) << id;
  EXPECT_TRUE(set == model);
  model.insert("not-in-the-set");
  EXPECT_FALSE(set == model);
}

TEST(EventIdSet, BulkInsertSkipsKnownIds) {
  EventIdSet set;
  ASSERT_TRUE(set.insert("00000000-0000-4000-8000-000000000001"));
  std::vector<EventIdSet::Uuid> ids;
  for (int i = 0; i < 5000; ++i)
    ids.push_back(*EventIdSet::uuid_of(fmt::format("00000000-0000-4000-8000-{:012x}", i % 4000)));
  set.insert_all(ids);
  EXPECT_EQ(set.size(), 4000u);
  EXPECT_TRUE(set.contains("00000000-0000-4000-8000-000000000f9f"));
  EXPECT_FALSE(set.contains("00000000-0000-4000-8000-000000000fa0"));
}

}  // namespace
}  // namespace vyr_core::storage
