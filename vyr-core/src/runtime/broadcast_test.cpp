/*
 * Exercises the broadcast channel's promises: order, lag counts, closing, skipping one's own items
 * and the freeing of items. Some tests read with `try_recv` on the test's own thread, which makes
 * cursors and counts exact; others run readers and senders as tasks on a small runtime. A receiver
 * must be subscribed before the sends it is to see, so the task tests subscribe while spawning and
 * not inside the task.
 */
#include "runtime/broadcast.h"

#include <memory>
#include <vector>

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
using Received = std::expected<int, RecvError>;

Runtime small_runtime() { return Runtime({.worker_threads = 2, .blocking_threads = 1}); }

// Collects everything a receiver yields, lag errors included, and stops only at closed, which is
// kept as the last entry. It therefore ends only once all senders are gone.
awaitable<std::vector<Received>> drain(BroadcastReceiver<int> rx) {
  std::vector<Received> got;
  for (;;) {
    got.push_back(co_await soon(rx.recv()));
    if (!got.back() && got.back().error().kind == RecvError::Kind::closed) co_return got;
  }
}

TEST(Broadcast, EveryReceiverSeesEveryItemThenClosed) {
  Runtime rt = small_runtime();
  std::vector<JoinHandle<std::vector<Received>>> readers;
  {
    BroadcastSender<int> tx(8);
    // `subscribe` runs here, before the first send, so a reader task that starts late still gets
    // all four items; capacity 8 rules out lag.
    for (int i = 0; i < 3; ++i) readers.push_back(rt.spawn(drain(tx.subscribe())));
    BroadcastSender<int> second = tx;  // closed only when the last sender is gone
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(tx.send(i));
  }
  const std::vector<Received> want = {1, 2, 3, 4,
                                      std::unexpected(RecvError{RecvError::Kind::closed})};
  for (auto& r : readers) EXPECT_EQ(run_on(rt, r.join()).value(), want);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOnFromTheOldest) {
  Runtime rt = small_runtime();
  BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  // Five items in two slots: the tail is 5 and the oldest kept is 5 - 2 = 3, so a cursor still at
  // 0 has missed 3 and goes on with items 4 and 5.
  for (int i = 1; i <= 5; ++i) tx.send(i);
  auto first = run_on(rt, rx.recv());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (RecvError{RecvError::Kind::lagged, 3}));
  EXPECT_EQ(run_on(rt, rx.recv()).value(), 4);
  EXPECT_EQ(run_on(rt, rx.recv()).value(), 5);
}

// A publisher that has read everything is moved past what it publishes itself, however much
// (its own burst never makes it lag), while the others read all of it; once behind, it
// reads its own items like any other.
TEST(Broadcast, SendPastMovesACaughtUpPublisherPastItsOwnItems) {
  BroadcastSender<int> tx(2);
  auto self = tx.subscribe();
  auto other = tx.subscribe();
  // Each call finds the cursor of `self` at the tail and moves both on, ending at 5, while `other`
  // stays at 0 and lags.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send_past(i, self.id()));
  EXPECT_FALSE(self.try_recv().has_value());
  auto lagged = other.try_recv();
  ASSERT_TRUE(lagged && !*lagged);
  EXPECT_EQ(lagged->error(), (RecvError{RecvError::Kind::lagged, 3}));
  EXPECT_EQ(other.try_recv()->value(), 4);
  EXPECT_EQ(other.try_recv()->value(), 5);

  EXPECT_TRUE(tx.send(6));  // someone else's: the publisher is behind now
  // The cursor of `self` is 5 and the tail is 6, so it is not moved: skipping 7 would lose the
  // unread 6 as well.
  EXPECT_TRUE(tx.send_past(7, self.id()));
  EXPECT_EQ(self.try_recv()->value(), 6);
  EXPECT_EQ(self.try_recv()->value(), 7);
  EXPECT_FALSE(self.try_recv().has_value());

  // The publisher alone: nothing is kept for anyone.
  BroadcastSender<std::shared_ptr<int>> alone(4);
  auto only = alone.subscribe();
  auto item = std::make_shared<int>(1);
  // The only reader is skipped, so nobody is left to read the slot and the item is not stored; the
  // count falls back to 1.
  EXPECT_TRUE(alone.send_past(item, only.id()));
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_FALSE(only.try_recv().has_value());
}

TEST(Broadcast, SendWithoutReceiverFailsAndLaterReceiversSeeOnlyLaterItems) {
  Runtime rt = small_runtime();
  BroadcastSender<int> tx(4);
  EXPECT_FALSE(tx.send(1));
  { auto gone = tx.subscribe(); }
  // The receiver in the block above has been destroyed and no longer counts, so the send is
  // refused again.
  EXPECT_FALSE(tx.send(2));
  auto rx = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(run_on(rt, rx.recv()).value(), 3);
}

TEST(Broadcast, ItemIsFreedOnceEveryReceiverHasReadOrLeft) {
  Runtime rt = small_runtime();
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  // Held by pointer so that it can be destroyed in mid-test, with its item unread.
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto item = std::make_shared<int>(7);
  tx.send(item);
  EXPECT_EQ(*run_on(rt, a.recv()).value(), 7);
  // One reference is `item`, the other the channel's slot; the copy `a` received died with its
  // statement.
  EXPECT_EQ(item.use_count(), 2);  // b has yet to read it
  b.reset();
  EXPECT_EQ(item.use_count(), 1);
}

// An abandoned receive must leave the cursor alone, so that 9 goes to the next one. Holding `tx`
// keeps the channel open, or the first receive would yield closed.
awaitable<bool> cancelled_recv_takes_nothing(BroadcastSender<int> tx, BroadcastReceiver<int> rx) {
  co_await expect_pending(rx.recv(), "received from an empty channel");
  tx.send(9);
  auto got = co_await soon(rx.recv());
  co_return got.value() == 9;
}

TEST(Broadcast, CancelledReceiveTakesNothing) {
  Runtime rt = small_runtime();
  BroadcastSender<int> tx(4);
  EXPECT_TRUE(run_on(rt, cancelled_recv_takes_nothing(tx, tx.subscribe())));
}

awaitable<void> publish(BroadcastSender<int> tx, int base, int count) {
  for (int i = 0; i < count; ++i) tx.send(base + i);
  co_return;
}

TEST(Broadcast, ConcurrentSendersKeepEachOnesOrder) {
  Runtime rt = small_runtime();
  constexpr int kPerSender = 200;
  JoinHandle<std::vector<Received>> reader;
  {
    // Room for all 800 items, so the reader cannot lag however late it runs.
    BroadcastSender<int> tx(4 * kPerSender);
    reader = rt.spawn(drain(tx.subscribe()));
    std::vector<JoinHandle<void>> senders;
    // A value carries its sender in the thousands and its index below: 2017 is item 17 of sender
    // 2. This needs `kPerSender` to stay at or below 1000.
    for (int s = 0; s < 4; ++s) senders.push_back(rt.spawn(publish(tx, s * 1000, kPerSender)));
    for (auto& s : senders) EXPECT_TRUE(run_on(rt, s.join()));
  }
  auto got = run_on(rt, reader.join()).value();
  ASSERT_EQ(got.size(), 4u * kPerSender + 1);
  std::vector<int> last(4, -1);
  // The bound leaves out the final closed entry, which has no value. Order is checked per sender
  // only, as the senders may interleave freely.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    int v = got[i].value();
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

}  // namespace
}  // namespace vyr_core::runtime
