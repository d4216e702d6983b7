/*
 * Runs coroutines on a Runtime built for each test to check that the async Mutex and RwLock
 * exclude, queue and release as they should. Several scenarios return a string, "ok" or the step
 * that failed, and the TEST compares it, so a failure inside a coroutine reaches the test as a
 * plain value. Locks and logs are passed as shared_ptr, because a spawned task may need them after
 * the frame that made them has moved on. Where the order of waiters matters the runtime has one
 * worker thread.
 */
#include "runtime/locks.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "async_test.h"
#include "runtime/signals.h"
#include "runtime/task.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::expect_pending;
using testing::run_on;
using testing::settle;
using testing::soon;

// The read and the write are split by a suspension so that a lock that failed to exclude would
// lose updates: two tasks that both see 5 would both write 6.
awaitable<void> add_many(std::shared_ptr<Mutex<int>> m, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await m->lock();
    int seen = *guard;
    co_await asio::post(asio::use_awaitable);  // held across a suspension
    *guard = seen + 1;
  }
}

TEST(Mutex, ExcludesOtherTasksAcrossSuspensions) {
  Runtime rt({.worker_threads = 4});
  auto m = std::make_shared<Mutex<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  // Four tasks of 200 increments each must give exactly 800; a lost update leaves the total lower.
  for (int t = 0; t < 4; ++t) tasks.push_back(rt.spawn(add_many(m, 200)));
  for (auto& t : tasks) EXPECT_TRUE(run_on(rt, t.join()));
  EXPECT_EQ(*run_on(rt, m->lock()), 800);
}

using Log = std::shared_ptr<Mutex<std::vector<std::string>>>;

// The guard is a temporary that lives to the end of the statement, so the log is locked only for
// the push_back.
awaitable<void> note(Log log, std::string what) { (co_await log->lock())->push_back(what); }

// Logs its name only once it holds the lock, so the log shows the order of grants, then keeps the
// guard until `release` is notified.
awaitable<void> reader(std::shared_ptr<RwLock<int>> lock, Log log, std::string name,
                       std::shared_ptr<Notify> release) {
  auto guard = co_await lock->read();
  co_await note(log, name);
  co_await release->notified();
}

// Waits for no release: the guard goes when the coroutine ends, which lets the next waiter in.
awaitable<void> writer(std::shared_ptr<RwLock<int>> lock, Log log, std::string name) {
  auto guard = co_await lock->write();
  co_await note(log, name);
}

awaitable<std::vector<std::string>> arrival_order() {
  auto ex = co_await asio::this_coro::executor;
  auto lock = std::make_shared<RwLock<int>>(0);
  auto log = std::make_shared<Mutex<std::vector<std::string>>>();
  auto release = std::make_shared<Notify>();
  // Taken before any task is spawned, so that all four must queue; otherwise r1 could enter at
  // once and no order would be tested.
  auto holder = co_await lock->write();
  auto r1 = spawn(ex, reader(lock, log, "r1", release));
  auto r2 = spawn(ex, reader(lock, log, "r2", release));
  auto w = spawn(ex, writer(lock, log, "w"));
  auto r3 = spawn(ex, reader(lock, log, "r3", release));
  co_await settle();
  holder.unlock();
  co_await settle();
  // r1 and r2 queued together and hold the lock together; w waits for both, r3 for w.
  co_await expect_pending(w.join(), "a writer overtook readers queued before it");
  // Meant for r1 and r2. r3 still queues behind w and gets the lock only after w ends, so it needs
  // the separate notify_one below.
  release->notify_waiters();
  co_await soon(w.join());
  release->notify_one();
  co_await soon(r3.join());
  co_await soon(r1.join());
  co_await soon(r2.join());
  co_return *co_await log->lock();
}

TEST(RwLock, ServesWaitersInArrivalOrderAndLetsQueuedReadersInTogether) {
  Runtime rt({.worker_threads = 1});  // one thread: arrival order is spawn order
  EXPECT_EQ(run_on(rt, arrival_order()), (std::vector<std::string>{"r1", "r2", "w", "r3"}));
}

awaitable<std::string> cancelled_acquire_holds_nothing(std::shared_ptr<Mutex<int>> m) {
  auto held = co_await m->lock();
  co_await expect_pending(m->lock(), "locked twice");
  // Had the cancelled acquisition kept its place in the queue, this unlock would hand the lock to
  // it and the next lock() would not complete.
  held.unlock();
  auto again = co_await soon(m->lock());  // the cancelled acquisition kept nothing
  co_return again ? "ok" : "no guard";
}

TEST(Mutex, CancelledAcquisitionHoldsNothing) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, cancelled_acquire_holds_nothing(std::make_shared<Mutex<int>>(0))), "ok");
}

// Leaves 1 in the guarded value as proof that the waiting task really held the lock.
awaitable<void> lock_and_mark(std::shared_ptr<Mutex<int>> m) { *co_await m->lock() = 1; }

awaitable<std::string> try_lock_is_fair(std::shared_ptr<Mutex<int>> m) {
  auto ex = co_await asio::this_coro::executor;
  auto held = m->try_lock();
  if (!held) co_return "a free lock refused";
  if (m->try_lock()) co_return "locked twice";
  auto waiting = spawn(ex, lock_and_mark(m));
  // The task has to be queued before the unlock: with nobody waiting, the try below would rightly
  // succeed.
  co_await settle();
  held.unlock();
  // Freed, but handed to the waiting task: a try must not overtake it.
  if (m->try_lock()) co_return "a try overtook a waiting task";
  co_await soon(waiting.join());
  auto after = m->try_lock();
  co_return after&&* after == 1 ? "ok" : "the waiting task never had the lock";
}

TEST(Mutex, TryLockTakesOnlyAFreeLockThatNobodyWaitsFor) {
  Runtime rt({.worker_threads = 1});
  EXPECT_EQ(run_on(rt, try_lock_is_fair(std::make_shared<Mutex<int>>(0))), "ok");
}

// Wrong grants are appended to `seen` rather than returned at once, so one run can report more
// than one of them.
awaitable<std::string> try_write_takes_only_a_free_lock(std::shared_ptr<RwLock<int>> lock) {
  std::string seen;
  {
    // The inner block ends the read guard, since the next try_write needs the lock free.
    auto shared = co_await lock->read();
    if (lock->try_write()) seen += "taken while read;";
  }
  auto held = lock->try_write();
  if (!held) co_return seen + "refused when free";
  **held = 7;
  if (lock->try_write()) seen += "taken twice;";
  // Destroys the write guard now; kept to the end of the coroutine, it would block this
  // coroutine's own read below.
  held.reset();
  auto after = co_await soon(lock->read());  // the guard released it
  co_return seen + (after && *after == 7 ? "ok" : "not released");
}

TEST(RwLock, TryWriteTakesOnlyAFreeLock) {
  Runtime rt({.worker_threads = 1});
  EXPECT_EQ(run_on(rt, try_write_takes_only_a_free_lock(std::make_shared<RwLock<int>>(0))), "ok");
}

}  // namespace
}  // namespace vyr_core::runtime
