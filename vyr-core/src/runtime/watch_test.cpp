/*
 * Checks when a watch channel stores a value, when changed() completes and what a dropped sender
 * does to a waiting receiver. The first test needs no runtime because it never waits; the others
 * run their coroutines on one.
 */
#include "runtime/watch.h"

#include <string>

#include <gtest/gtest.h>

#include "async_test.h"
#include "runtime/task.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::expect_pending;
using testing::run_on;
using testing::soon;

TEST(Watch, SendStoresOnlyWhileSomeoneWatches) {
  WatchSender<std::string> status("starting");
  EXPECT_FALSE(status.send("ready"));
  EXPECT_EQ(status.value(), "starting");
  {
    auto rx = status.subscribe();
    EXPECT_EQ(status.receiver_count(), 1u);
    EXPECT_TRUE(status.send("ready"));
  }
  EXPECT_EQ(status.receiver_count(), 0u);
  EXPECT_FALSE(status.send("stopped"));
  EXPECT_EQ(status.value(), "ready");
}

awaitable<std::string> watch_changes(WatchSender<int>& tx, WatchReceiver<int> rx) {
  if (rx.value() != 0) co_return "bad initial value";
  co_await expect_pending(rx.changed(), "changed() without a change");
  // Three sends raise the version three times, but the next changed() marks the newest one seen in
  // a single step, so a further wait has nothing left to report.
  tx.send(1);
  tx.send(2);
  tx.send(3);  // a watcher may miss values, never the latest
  co_await soon(rx.changed());
  if (rx.value() != 3) co_return "did not see the latest value";
  co_await expect_pending(rx.changed(), "one change seen twice");
  co_return "ok";
}

TEST(Watch, ChangedCompletesForANewerValueAndSeesTheLatest) {
  Runtime rt({.worker_threads = 2});
  WatchSender<int> tx(0);
  EXPECT_EQ(run_on(rt, watch_changes(tx, tx.subscribe())), "ok");
}

awaitable<Result<>> changed(WatchReceiver<int> rx) { co_return co_await soon(rx.changed()); }

TEST(Watch, DroppingTheSenderClosesTheChannel) {
  Runtime rt({.worker_threads = 2});
  JoinHandle<Result<>> waiting;
  {
    WatchSender<int> tx(5);
    waiting = rt.spawn(changed(tx.subscribe()));
  }
  // The task may have parked before the sender was dropped or may start its wait afterwards. A
  // parked wait is woken and polls again, a late one polls for the first time, and both then find
  // the sender gone.
  EXPECT_EQ(run_on(rt, waiting.join()).value().error().render(), "channel closed");
}

}  // namespace
}  // namespace vyr_core::runtime
