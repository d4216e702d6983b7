/*
 * Drives the bounded queue through its waiting and non-waiting calls and checks order, room,
 * cancellation and closing. Capacities are 1 to 4, so that a few items fill a queue. The scenario
 * coroutines receive a copy of the sender while the test keeps its own, so there the queue never
 * ends from the sending side; only the many-producers test gives up every sender to reach the end.
 * Most failures come back as a string naming the step.
 */
#include "runtime/queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "async_test.h"
#include "runtime/task.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::expect_pending;
using testing::run_on;
using testing::soon;

// Runtime can be neither copied nor moved; returning it works because the temporary is built
// directly in the caller's variable.
Runtime queue_runtime() { return Runtime({.worker_threads = 2, .blocking_threads = 1}); }

// Stops at the first nullopt, which recv gives only when every sender is gone and the queue is
// empty, so nothing sent before the close is missed.
awaitable<std::vector<int>> drain(QueueReceiver<int> rx) {
  std::vector<int> got;
  while (auto item = co_await soon(rx.recv())) got.push_back(*item);
  co_return got;
}

// Owns its copy of the sender, which counts as one sender until the coroutine's frame is
// destroyed.
awaitable<void> produce(QueueSender<int> tx, int base, int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await tx.send(base + i);
    // Turns a failed send into a failed task, which the test sees when it joins the producer.
    if (!sent) throw std::runtime_error(sent.error().render());
  }
}

TEST(Queue, ManyProducersDeliverEverythingInEachOnesOrderThenClose) {
  Runtime rt = queue_runtime();
  constexpr int kPerProducer = 300;
  auto [tx, rx] = make_queue<int>(4);  // small: producers wait for room all the time
  auto reader = rt.spawn(drain(std::move(rx)));
  std::vector<JoinHandle<void>> producers;
  // Producer p sends p * 1000 up to p * 1000 + 299, so a value names its origin: 2007 is the
  // eighth item of producer 2.
  for (int p = 0; p < 3; ++p) producers.push_back(rt.spawn(produce(tx, p * 1000, kPerProducer)));
  { auto dropped = std::move(tx); }
  // The reader can end only when the sender count reaches zero, which takes the three producers'
  // copies and the original sender, given up just above.
  for (auto& p : producers) EXPECT_TRUE(run_on(rt, p.join()));
  auto got = run_on(rt, reader.join()).value();
  ASSERT_EQ(got.size(), 3u * kPerProducer);
  std::vector<int> next(3, 0);
  // Each producer's numbers must come as 0, 1, 2 and so on; how the producers interleave is left
  // open.
  for (int v : got) EXPECT_EQ(v % 1000, next[v / 1000]++);
}

awaitable<std::string> full_queue_waits_for_room(QueueSender<int> tx, QueueReceiver<int> rx) {
  co_await tx.send(1);
  co_await expect_pending(tx.send(2), "a send into a full queue completed");
  // The cancelled send enqueued nothing: after 1 the queue is empty again.
  if ((co_await rx.recv()) != 1) co_return "lost the first item";
  // `tx` is still alive, so an empty queue makes recv wait instead of reporting the end.
  co_await expect_pending(rx.recv(), "a cancelled send left its item");
  // The queue is empty again with capacity 1. Room left reserved for the cancelled send would
  // count as 0 + 1 >= 1 and keep this send waiting.
  auto later = spawn(co_await asio::this_coro::executor, tx.send(3));
  if ((co_await soon(rx.recv())) != 3) co_return "the waiting send did not get room";
  co_return (co_await later.join()).has_value() ? "ok" : "send failed";
}

TEST(Queue, SendWaitsWhileFullAndACancelledSendEnqueuesNothing) {
  Runtime rt = queue_runtime();
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(run_on(rt, full_queue_waits_for_room(tx, std::move(rx))), "ok");
}

// The receiver comes in a unique_ptr so that the scenario can destroy it at a chosen moment.
awaitable<std::string> send_after_receiver_left(QueueSender<int> tx,
                                                std::unique_ptr<QueueReceiver<int>> rx) {
  co_await tx.send(1);
  auto blocked = spawn(co_await asio::this_coro::executor, tx.send(2));
  // The spawned send may be waiting already or not have started yet; in both cases its next poll
  // finds the receiver gone and fails.
  rx.reset();
  auto waiting = co_await soon(blocked.join());
  auto fresh = co_await tx.send(3);
  // value() unwraps the outcome of the join; the error inside it is the one the send returned.
  co_return waiting.value().error().render() + ", " + fresh.error().render();
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneEvenWhileWaiting) {
  Runtime rt = queue_runtime();
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(
      run_on(rt, send_after_receiver_left(tx, std::make_unique<QueueReceiver<int>>(std::move(rx)))),
      "queue closed, queue closed");
}

// The non-waiting pair never overtakes a waiting sender nor takes room granted to it.
awaitable<std::string> tries_keep_the_order(QueueSender<int> tx, QueueReceiver<int> rx) {
  int one = 1, two = 2, four = 4;
  if (!tx.try_send(one)) co_return "an empty queue refused a try";
  if (tx.try_send(two) || two != 2) co_return "a full queue took a try";
  auto waiting = spawn(co_await asio::this_coro::executor, tx.send(3));
  asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await parked.async_wait(asio::use_awaitable);  // the send is waiting by now
  // Taking 1 frees the slot and reserves it for the waiting send. Whether that send has run yet or
  // not, items plus reserved is 1 (0 + 1 or 1 + 0), so the try below finds the queue full.
  if (rx.try_recv() != 1) co_return "lost the first item";
  if (tx.try_send(four)) co_return "a try took the room of the waiting send";
  if ((co_await soon(rx.recv())) != 3) co_return "the waiting send did not get its room";
  (void)co_await waiting.join();
  // The waiting send has finished, so nothing is queued or reserved and the same item now goes in.
  if (!tx.try_send(four) || rx.try_recv() != 4) co_return "a try did not pass through";
  if (rx.try_recv()) co_return "an empty queue gave an item";
  co_return "ok";
}

TEST(Queue, TrySendAndTryRecvKeepTheOrderOfWaitingSenders) {
  Runtime rt = queue_runtime();
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(run_on(rt, tries_keep_the_order(tx, std::move(rx))), "ok");
}

// A batch takes the room there is, in order, and leaves the rest untouched; none while a
// sender waits or once the receiver is gone.
awaitable<std::string> a_batch_takes_the_room_there_is(QueueSender<int> tx,
                                                       std::unique_ptr<QueueReceiver<int>> rx) {
  std::vector<int> batch{1, 2, 3, 4};
  if (tx.try_send_some(batch) != 3) co_return "took other than the room of three";
  if (batch[3] != 4) co_return "touched the item left over";
  auto waiting = spawn(co_await asio::this_coro::executor, tx.send(5));
  asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await parked.async_wait(asio::use_awaitable);  // the send is waiting by now
  std::vector<int> got;
  // -1 stands in for an early end of the queue and makes the comparison with `in_order` fail.
  got.push_back((co_await soon(rx->recv())).value_or(-1));
  std::vector<int> more{6};
  // Items 2 and 3 remain and the third place belongs to the send of 5, reserved or already filled,
  // so the batch gets no room.
  if (tx.try_send_some(more) != 0) co_return "a batch took the room of the waiting send";
  for (int i = 0; i < 3; ++i) got.push_back((co_await soon(rx->recv())).value_or(-1));
  const std::vector<int> in_order{1, 2, 3, 5};
  if (got != in_order) co_return "lost the order";
  (void)co_await waiting.join();
  // Destroying the receiver also clears the queue, so the refusal below comes from the closed
  // state and not from a lack of room.
  rx.reset();
  if (tx.try_send_some(more) != 0) co_return "a closed queue took a batch";
  co_return "ok";
}

TEST(Queue, TrySendSomeTakesTheRoomThereIsInOrder) {
  Runtime rt = queue_runtime();
  auto [tx, rx] = make_queue<int>(3);
  EXPECT_EQ(run_on(rt, a_batch_takes_the_room_there_is(
                           tx, std::make_unique<QueueReceiver<int>>(std::move(rx)))),
            "ok");
}

}  // namespace
}  // namespace vyr_core::runtime
