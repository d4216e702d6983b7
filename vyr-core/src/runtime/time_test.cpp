/*
 * Checks the tick grid of Interval and the outcomes of timeout() against the real clock. The
 * coroutines return a string, either a description of what happened or of the first broken
 * expectation, and each test compares it after running the coroutine on a Runtime.
 */
#include "runtime/time.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "async_test.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::run_on;
using testing::soon;

awaitable<std::string> ticks() {
  constexpr auto kPeriod = 5ms;
  auto start = SteadyClock::now();
  Interval interval(co_await asio::this_coro::executor, kPeriod);
  auto t0 = co_await soon(interval.tick());
  if (t0 > SteadyClock::now() || t0 < start) co_return "first tick not immediate";
  auto t1 = co_await soon(interval.tick());
  if (t1 - t0 != kPeriod || SteadyClock::now() < t1) co_return "second tick off the grid";
  std::this_thread::sleep_for(30ms);  // misses several ticks
  auto woke = SteadyClock::now();
  auto late = co_await soon(interval.tick());
  auto next = co_await soon(interval.tick());
  if (late != t1 + kPeriod) co_return "the late tick is not the one that was due";
  // With ticks at 0 and 5 and a wake-up at 36, the late tick is 10 and the next one 40: past the
  // wake-up, yet still a multiple of the period from t0.
  if (next <= woke || (next - t0) % kPeriod != 0ns) co_return "missed ticks were not skipped";
  co_return "ok";
}

TEST(Interval, FirstTickAtOnceThenOnTheGridSkippingMissedTicks) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, ticks()), "ok");
}

awaitable<int> value_after(SteadyClock::duration d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}
awaitable<int> fails() {
  throw std::runtime_error("inner failure");
  // Makes this function a coroutine, so the throw happens when the result is awaited, inside
  // timeout(), and not at the call.
  co_return 0;
}

awaitable<std::string> limits() {
  auto in_time = co_await timeout(testing::kPatience, value_after(1ms, 4));
  // The group inside timeout() completes after both of its operations have ended, so this returns
  // quickly only because the one-hour timer gets cancelled.
  auto too_slow = co_await timeout(1ms, value_after(1h, 5));
  std::string thrown;
  try {
    co_await timeout(testing::kPatience, fails());
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_return std::to_string(in_time.value()) + " " + too_slow.error().render() + " " + thrown;
}

TEST(Timeout, YieldsTheValueOrTimedOutAndPassesFailuresThrough) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, limits()), "4 timed out inner failure");
}

}  // namespace
}  // namespace vyr_core::runtime
