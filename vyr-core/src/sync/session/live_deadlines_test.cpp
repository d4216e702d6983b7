#include "sync/session/live_deadlines.h"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "runtime/runtime.h"

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::awaitable;

awaitable<std::size_t> arms_over_a_session() {
  auto ex = co_await boost::asio::this_coro::executor;
  LiveDeadlines d(ex, {1h});
  const SteadyClock::time_point start = SteadyClock::now();
  // The first tick is due at once; the session sees it, ticks, and sets the timer again.
  d.arm(std::nullopt);
  co_await testing::soon(d.wait());
  d.fired();
  EXPECT_EQ(d.take_due(SteadyClock::now()), 0u);
  EXPECT_EQ(d.take_due(SteadyClock::now()), std::nullopt);
  // A thousand wake-ups with nothing earlier due set the timer once.
  for (int i = 0; i < 1000; ++i) d.arm(std::nullopt);
  EXPECT_EQ(d.arms(), 2u);
  // A save come pending before the tick sets it for the save; one due later does not.
  d.arm(start + 10min);
  d.arm(start + 20min);
  d.arm(start + 10min);
  EXPECT_EQ(d.arms(), 3u);
  co_return d.arms();
}

TEST(LiveDeadlines, TimerIsSetOnlyWhenItFiredOrADeadlineCameEarlier) {
  runtime::Runtime rt({.worker_threads = 1});
  EXPECT_EQ(testing::run_on(rt, arms_over_a_session()), 3u);
}

awaitable<void> ticks_of_a_late_session() {
  auto ex = co_await boost::asio::this_coro::executor;
  {
    LiveDeadlines d(ex, {1s, 1h});
    const SteadyClock::time_point t0 = SteadyClock::now();
    EXPECT_EQ(d.take_due(t0), 0u);  // both first ticks are due at once, in order
    EXPECT_EQ(d.take_due(t0), 1u);
    EXPECT_EQ(d.take_due(t0), std::nullopt);
    // Ten periods late: one tick, and the next on the grid after now.
    EXPECT_EQ(d.take_due(t0 + 10s + 500ms), 0u);
    EXPECT_EQ(d.take_due(t0 + 10s + 600ms), std::nullopt);
    EXPECT_EQ(d.take_due(t0 + 11s), 0u);
  }
}

TEST(LiveDeadlines, TicksThatFellBehindAreSkippedNotBunched) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, ticks_of_a_late_session());
}

}  // namespace
}  // namespace vyr_core::sync
