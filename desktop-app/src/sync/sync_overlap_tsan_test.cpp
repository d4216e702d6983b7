// Overlapping starts and restarts, also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include "fake_pear.h"
#include "harness.h"
#include "runtime/task.h"
#include "sync/pear_control.h"
#include "sync/sync_stack.h"

namespace vyr_desktop {
namespace {

using testing::FakePear;
using testing::TestApp;

// Spawns both starts before joining either, so they can overlap. Each must report success,
// including the one that launches nothing itself.
boost::asio::awaitable<void> start_twice(std::shared_ptr<AppState> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = vc::runtime::spawn(ex, start_pear_worker(state, vc::SyncTransportMode::pearOnly));
  auto b = vc::runtime::spawn(ex, start_pear_worker(state, vc::SyncTransportMode::pearOnly));
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  EXPECT_TRUE(ra && *ra);
  EXPECT_TRUE(rb && *rb);
}

// The fake pauses inside its launch, which gives the second start time to arrive while the first
// is unfinished; a count of 2 would mean the starts were not serialised.
TEST(Overlap, TwoStartsLaunchOneWorker) {
  FakePear fake;
  TestApp app({.prefs_json = R"({"syncServerEnabled":false})", .pear_deps = fake.deps()});
  app.runtime().block_on(start_twice(app.state()));
  EXPECT_EQ(fake.launches, 1);
}

// Spawns eight restarts together: even values of i ask for a start, odd ones for a stop, so four
// of each compete in no fixed order.
boost::asio::awaitable<void> flip_many(std::shared_ptr<AppState> state) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<vc::runtime::JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(vc::runtime::spawn(ex, restart_sync_stack(state, i % 2 == 0)));
  for (auto& t : tasks) {
    auto r = co_await t.join();
    EXPECT_TRUE(r);
  }
  // Whichever of the eight ran last, this final start makes the end state known: running.
  co_await restart_sync_stack(state, true);
}

TEST(Overlap, OverlappingRestartsLeaveOneStack) {
  TestApp app({.prefs_json = R"({"syncServerEnabled":false})"});
  app.runtime().block_on(flip_many(app.state()));
  EXPECT_TRUE(sync_stack_running(*app.state()));
  // One stop must be enough to empty the slot after all the overlap.
  app.runtime().block_on(restart_sync_stack(app.state(), false));
  EXPECT_FALSE(sync_stack_running(*app.state()));
}

}  // namespace
}  // namespace vyr_desktop
