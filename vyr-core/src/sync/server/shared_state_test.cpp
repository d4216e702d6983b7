/*
 * Checks that a registry id is held by exactly one guard and freed once, that fresh shared state
 * is empty apart from its flag, and that a blob progress event carries its kind beside its fields.
 */
#include "sync/server/shared_state.h"

#include <gtest/gtest.h>

#include "async_test.h"
#include "storage/sync_events.h"

namespace vyr_core::sync {
namespace {

TEST(LiveConnectionRegistry, OneGuardPerIdUntilReleased) {
  auto registry = std::make_shared<LiveConnectionRegistry>();
  auto first = register_live_connection(registry, "phone");
  ASSERT_TRUE(first);
  EXPECT_FALSE(register_live_connection(registry, "phone"));
  auto other_case = register_live_connection(registry, "Phone");
  EXPECT_TRUE(other_case);  // ids compare exactly
  first.reset();
  EXPECT_FALSE(registry->contains("phone"));
  EXPECT_TRUE(registry->contains("Phone"));  // only the released id is gone
  // The id can be taken again after release; this temporary guard gives it up at the end of the
  // statement.
  EXPECT_TRUE(register_live_connection(registry, "phone"));
}

TEST(LiveConnectionRegistry, MovedGuardReleasesOnce) {
  auto registry = std::make_shared<LiveConnectionRegistry>();
  auto guard = register_live_connection(registry, "a");
  LiveConnectionGuard moved = std::move(*guard);
  // The optional still holds the moved-from guard, whose registry pointer is now null, so
  // destroying it must leave "a" registered for the new owner.
  guard.reset();
  EXPECT_TRUE(registry->contains("a"));
  { LiveConnectionGuard gone = std::move(moved); }
  EXPECT_FALSE(registry->contains("a"));
}

testing::awaitable<void> fresh_state_is_empty() {
  for (bool discoverable : {false, true}) {
    auto state = new_sync_shared_state(discoverable);
    {
      // The value is copied into a local so that the temporary lock guard is gone by the end of
      // this statement, before the check runs.
      auto got1 = (co_await state->pair_attempts.read())->empty();
      EXPECT_TRUE(got1);
    }
    {
      auto got2 = *co_await state->discoverable.read();
      EXPECT_EQ(got2, discoverable);
    }
    {
      auto got3 = (co_await state->pair_rate_limiter.lock())->empty();
      EXPECT_TRUE(got3);
    }
  }
}

TEST(SyncSharedState, StartsEmptyWithTheGivenFlag) {
  runtime::Runtime rt;
  testing::run_on(rt, fresh_state_is_empty());
}

TEST(SyncEvent, KindBesideFields) {
  auto e = storage::sync_event_blob_progress("h", 5, 9);
  EXPECT_EQ(e.find("kind")->as_string(), "blob-progress");
  EXPECT_EQ(e.find("hash")->as_string(), "h");
  EXPECT_EQ(e.find("received")->as_u64(), 5u);
}

}  // namespace
}  // namespace vyr_core::sync
