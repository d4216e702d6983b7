/*
 * Checks which source a select picks and what the losing sources keep. Queues, a timer, an
 * interval and a notify act as sources inside coroutines that run_on drives on a Runtime, and the
 * TEST bodies compare what those coroutines return. Fixed starting indexes make a winner
 * predictable, while the fairness of random starts is judged over many rounds.
 */
#include "runtime/select.h"

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "async_test.h"
#include "runtime/queue.h"
#include "runtime/signals.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::deferred;
using testing::expect_pending;
using testing::run_on;
using testing::settle;
using testing::soon;

awaitable<std::string> only_the_winner_is_consumed() {
  auto [atx, arx] = make_queue<int>(4);
  auto [btx, brx] = make_queue<int>(4);
  co_await atx.send(1);
  co_await btx.send(2);
  // Round 0 takes 1 from the first queue and round 1 takes 2 from the second. If round 0 had also
  // consumed the 2, round 1 would have no ready source.
  for (std::size_t first : {0, 1}) {
    auto won = co_await select_starting_at(first, arx.recv(deferred), brx.recv(deferred));
    if (won.index() != first) co_return "the first started ready source did not win";
  }
  // Each source won once; had a loser consumed its item, a queue would now hold nothing.
  auto [ctx, crx] = make_queue<int>(1);
  co_await ctx.send(3);
  auto timer = asio::steady_timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // Either source may start first here, yet only the queue is ready. The timer's wait is cancelled
  // and has ended before select returns.
  auto won = co_await select(timer.async_wait(deferred), crx.recv(deferred));
  if (won.index() != 1 || std::get<1>(won) != 3) co_return "a ready queue lost to a far timer";
  co_await expect_pending(arx.recv(), "a losing source consumed an item");
  co_return "ok";
}

TEST(Select, FirstReadySourceWinsAndLosersConsumeNothing) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, only_the_winner_is_consumed()), "ok");
}

awaitable<std::array<int, 3>> wins_of_always_ready_sources() {
  auto ex = co_await asio::this_coro::executor;
  auto [atx, arx] = make_queue<int>(2);
  auto [btx, brx] = make_queue<int>(2);
  Interval due(ex, std::chrono::nanoseconds(1));  // always due
  std::array<int, 3> wins{};
  co_await atx.send(0);
  co_await btx.send(0);
  // With three ready sources, the chance that one of them never starts first in 300 rounds is
  // about 3 * (2/3)^300, which is negligible.
  for (int i = 0; i < 300; ++i) {
    auto won = co_await select(arx.recv(deferred), brx.recv(deferred), due.tick(deferred));
    ++wins[won.index()];
    // Only a winning queue is refilled, because a losing one keeps its item. Each queue thus
    // enters every round with one item, within its capacity of 2.
    if (won.index() == 0) co_await atx.send(0);
    if (won.index() == 1) co_await btx.send(0);
  }
  co_return wins;
}

TEST(Select, RandomStartStarvesNoReadySource) {
  Runtime rt({.worker_threads = 2});
  auto wins = run_on(rt, wins_of_always_ready_sources());
  for (int w : wins) EXPECT_GT(w, 0);
}

awaitable<int> wait_either(std::shared_ptr<Notify> n, std::shared_ptr<QueueReceiver<int>> rx) {
  auto won = co_await select_starting_at(0, n->notified(deferred), rx->recv(deferred));
  co_return static_cast<int>(won.index());
}

awaitable<std::string> permit_survives_a_lost_select() {
  auto n = std::make_shared<Notify>();
  auto [tx, rx] = make_queue<int>(1);
  auto shared_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
  auto task = spawn(co_await asio::this_coro::executor, wait_either(n, shared_rx));
  // Both waits must be parked before the send and the notify. Otherwise the permit would be stored
  // in advance, and no losing wait would have a grant to pass on.
  co_await settle();
  co_await tx.send(1);  // the queue's wake-up is queued first ...
  n->notify_one();      // ... so the notify, granted meanwhile, loses and is passed on
  auto won = co_await soon(task.join());
  if (won.value() != 1) co_return "the queue did not win";
  // The losing wait was tagged as woken by notify_one, so its abandon repeats the notify. Nobody
  // else waits, so that sets the permit which ends this wait.
  co_await soon(n->notified());  // the permit was stored, not lost
  co_return "ok";
}

TEST(Select, NotificationGrantedToALosingSourceIsKept) {
  Runtime rt({.worker_threads = 1});  // one thread: wake-ups run in the order given
  EXPECT_EQ(run_on(rt, permit_survives_a_lost_select()), "ok");
}

}  // namespace
}  // namespace vyr_core::runtime
