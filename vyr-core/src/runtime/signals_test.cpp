/*
 * Checks how Notify distributes wake-ups and how a one-shot channel reports its value or its
 * closing. The Notify tests share one object between the test coroutine and its spawned waiters,
 * and call settle so that those waiters are parked before a notification goes out. The one-shot
 * tests drop or spend one end and look at what the other end reports.
 */
#include "runtime/signals.h"

#include <memory>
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
using testing::settle;
using testing::soon;

awaitable<void> wait_on(std::shared_ptr<Notify> n) { co_await n->notified(); }

awaitable<std::string> notify_one_stores_one_permit(std::shared_ptr<Notify> n) {
  n->notify_one();
  n->notify_one();  // still one permit
  co_await soon(n->notified());
  // Two notifications came before any wait, but the permit is a flag, so the first wait used it
  // up.
  co_await expect_pending(n->notified(), "a second permit was stored");
  n->notify_waiters();  // nobody waits: stores nothing
  co_await expect_pending(n->notified(), "notify_waiters stored a permit");
  co_return "ok";
}

TEST(Notify, NotifyOneStoresOnePermitAndNotifyWaitersNone) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, notify_one_stores_one_permit(std::make_shared<Notify>())), "ok");
}

awaitable<std::string> wakes(std::shared_ptr<Notify> n) {
  auto ex = co_await asio::this_coro::executor;
  auto a = spawn(ex, wait_on(n));
  auto b = spawn(ex, wait_on(n));
  // Both tasks must be waiting by now: notify_waiters stores nothing, so a wait begun after it
  // would never end.
  co_await settle();
  n->notify_waiters();
  co_await soon(a.join());
  co_await soon(b.join());
  auto c = spawn(ex, wait_on(n));
  auto d = spawn(ex, wait_on(n));
  co_await settle();
  n->notify_one();
  // This pause also gives d time to finish if it was woken by mistake, so the check below can
  // catch that.
  co_await settle();
  // Arrival order: c came first.
  if (!c.is_finished() || d.is_finished()) co_return "notify_one did not wake the first waiter";
  n->notify_one();
  co_await soon(d.join());
  co_return "ok";
}

TEST(Notify, NotifyWaitersWakesAllAndNotifyOneTheLongestWaiting) {
  Runtime rt({.worker_threads = 1});  // one thread: arrival order is spawn order
  EXPECT_EQ(run_on(rt, wakes(std::make_shared<Notify>())), "ok");
}

awaitable<std::string> cancelled_waiter_is_skipped(std::shared_ptr<Notify> n) {
  auto ex = co_await asio::this_coro::executor;
  auto first = spawn(ex, wait_on(n));
  auto second = spawn(ex, wait_on(n));
  co_await settle();
  first.abort();
  // Joining first makes sure the cancelled wait is over before the notification is sent. Were it
  // still queued in front, it could take the wake-up meant for the second task.
  co_await soon(first.join());
  n->notify_one();
  co_await soon(second.join());
  co_return "ok";
}

TEST(Notify, CancelledWaiterIsSkipped) {
  Runtime rt({.worker_threads = 1});
  EXPECT_EQ(run_on(rt, cancelled_waiter_is_skipped(std::make_shared<Notify>())), "ok");
}

// The coroutine owns the receiver, which therefore stays alive until the receive has ended.
awaitable<Result<std::string>> receive(OneshotReceiver<std::string> rx) {
  co_return co_await soon(rx.receive());
}

TEST(Oneshot, DeliversOneValueOrReportsTheClosedChannel) {
  Runtime rt({.worker_threads = 2});
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("id-1"));
    // The first send spent the sender, so this one returns false and leaves "id-1" in place.
    EXPECT_FALSE(tx.send("id-2"));
    EXPECT_EQ(run_on(rt, receive(std::move(rx))).value(), "id-1");
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    auto waiting = rt.spawn(receive(std::move(rx)));
    { auto dropped = std::move(tx); }
    // The outer value() unwraps the join's result and error() reads the receive's. The outcome is
    // the same whether the sender is dropped before or during the wait.
    EXPECT_EQ(run_on(rt, waiting.join()).value().error().render(), "channel closed");
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto dropped = std::move(rx); }
    // Dropping the receiver cleared receiver_alive, so the value is refused even though this
    // sender is unspent.
    EXPECT_FALSE(tx.send("too late"));
  }
}

}  // namespace
}  // namespace vyr_core::runtime
