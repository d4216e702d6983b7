/*
 * Checks how tasks end: by value, by exception, by abort and by the destruction of their Runtime,
 * and that blocking work stays off the worker threads. AbortTest runs its two cases once for each
 * WaitKind, with wait_forever parking a task on the matching part of a Forever. A Cleanup in the
 * task's frame records that its destructors ran.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "runtime/locks.h"
#include "runtime/queue.h"
#include "runtime/signals.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_on;
using testing::soon;

// Sets its flag when destroyed: shows that a task's RAII clean-up ran.
struct Cleanup {
  // Shared with the test, which reads the flag after the task's frame is gone.
  std::shared_ptr<std::atomic<bool>> ran;
  ~Cleanup() { *ran = true; }
};

auto make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Two workers are the least that lets both tasks of the parallel test run at once.
Runtime two_blocking_runtime() { return Runtime({.worker_threads = 2, .blocking_threads = 2}); }

// Something a task can wait on for ever; each kind of wait must honour an abort.
struct Forever {
  Notify notify;
  // Both ends are kept, because recv on an empty queue waits only while a sender is alive.
  std::pair<QueueSender<int>, QueueReceiver<int>> queue = make_queue<int>(1);
  Mutex<int> mutex{0};
  // Filled by the test before the task starts, so that the task's lock() has to wait. Declared
  // after `mutex`, it is destroyed first and releases a mutex that still exists.
  std::optional<MutexGuard<int>> held;
  std::promise<void> gate;
  // Shared so that the blocking job can hold its own copy, which stays usable after the task
  // waiting for the job has been aborted.
  std::shared_future<void> gate_open = gate.get_future().share();
  std::promise<void> waiting;  // set when the task is about to wait
};

enum class WaitKind { timer, notify, queue, mutex, blocking };

awaitable<void> wait_forever(WaitKind kind, std::shared_ptr<Forever> on,
                             std::shared_ptr<std::atomic<bool>> flag) {
  // Built before the signal below: once the test sees the signal, the destructor it checks for is
  // certain to be due.
  Cleanup cleanup{flag};
  // A promise can be set only once, so each Forever serves a single task.
  on->waiting.set_value();
  switch (kind) {
    case WaitKind::timer: {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      break;
    }
    case WaitKind::notify:
      co_await on->notify.notified();
      break;
    case WaitKind::queue:
      co_await on->queue.second.recv();
      break;
    case WaitKind::mutex:
      co_await on->mutex.lock();
      break;
    case WaitKind::blocking: {
      auto job = [gate = on->gate_open] { gate.wait(); };
      co_await run_blocking(std::move(job));
      break;
    }
  }
}

class AbortTest : public ::testing::TestWithParam<WaitKind> {};

TEST_P(AbortTest, AbortEndsTheWaitAndRunsDestructors) {
  Runtime rt = two_blocking_runtime();
  auto on = std::make_shared<Forever>();
  on->held = run_on(rt, on->mutex.lock());
  auto flag = make_flag();
  auto task = rt.spawn(wait_forever(GetParam(), on, flag));
  // Does not wait for the `waiting` signal, so the abort may arrive before the task has reached
  // its wait; the outcome must be the same.
  task.abort();
  auto joined = run_on(rt, soon(task.join()));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().render(), "task was aborted");
  // Read right after the join: by then the task's locals must already be destroyed, not at some
  // later time.
  EXPECT_TRUE(*flag);
  EXPECT_TRUE(task.is_finished());
  on->gate.set_value();  // the blocking job itself runs to its end
}

TEST_P(AbortTest, DroppingTheRuntimeDestroysWaitingTasks) {
  // Created outside the block so that both outlive the runtime, whose destructor destroys the task
  // that uses them.
  auto on = std::make_shared<Forever>();
  auto flag = make_flag();
  {
    Runtime rt = two_blocking_runtime();
    on->held = run_on(rt, on->mutex.lock());
    auto waiting = on->waiting.get_future();
    rt.spawn(wait_forever(GetParam(), on, flag));
    // A task that never started would have no Cleanup to destroy, and the flag would stay false.
    waiting.wait();
    // ~Runtime joins the blocking threads and `on` outlives it, so a job still waiting at the gate
    // would hang the destructor.
    if (GetParam() == WaitKind::blocking) on->gate.set_value();
  }
  EXPECT_TRUE(*flag);
}

INSTANTIATE_TEST_SUITE_P(EveryWait, AbortTest,
                         ::testing::Values(WaitKind::timer, WaitKind::notify, WaitKind::queue,
                                           WaitKind::mutex, WaitKind::blocking));

awaitable<void> swallows_the_abort(std::shared_ptr<Notify> n) {
  try {
    co_await n->notified();
  } catch (const boost::system::system_error&) {
    // Swallowing the abort must not let the task wait on.
  }
  // Nobody notifies `n`, so only the earlier abort can end this second wait.
  co_await n->notified();
}

TEST(Task, AbortedTaskThatCatchesIsStoppedAtItsNextWait) {
  Runtime rt = two_blocking_runtime();
  auto task = rt.spawn(swallows_the_abort(std::make_shared<Notify>()));
  task.abort();
  EXPECT_EQ(run_on(rt, soon(task.join())).error().render(), "task was aborted");
}

awaitable<std::string> returns(std::string s) { co_return s; }
// The unreachable co_return is what makes this function a coroutine; without it the exception
// would leave the call itself instead of ending the task.
awaitable<int> throws(std::string what) {
  throw std::runtime_error(what);
  co_return 0;
}

TEST(Task, JoinYieldsTheValueOrTheException) {
  Runtime rt = two_blocking_runtime();
  auto ok = rt.spawn(returns("value"));
  auto bad = rt.spawn(throws("disk on fire"));
  EXPECT_EQ(run_on(rt, ok.join()).value(), "value");
  ok.abort();  // after the end: changes nothing
  EXPECT_EQ(run_on(rt, bad.join()).error().render(), "disk on fire");
  // The first join took the result, so a second one reports an error even though the task
  // succeeded.
  EXPECT_EQ(run_on(rt, ok.join()).error().render(), "task already joined");
}

awaitable<void> meet(std::shared_ptr<std::atomic<int>> arrived) {
  // Busy-waits without suspending: completes only if the other task runs on another thread.
  ++*arrived;
  // Gives up after 20000 sleeps of 1 ms, at least 20 seconds, so a runtime without parallelism
  // fails the test instead of hanging it.
  for (int i = 0; i < 20000 && *arrived < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*arrived < 2) throw std::runtime_error("tasks did not run in parallel");
  co_return;
}

TEST(Task, TasksRunInParallelOnTheWorkerThreads) {
  Runtime rt = two_blocking_runtime();
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto a = rt.spawn(meet(arrived));
  auto b = rt.spawn(meet(arrived));
  EXPECT_TRUE(run_on(rt, a.join()));
  EXPECT_TRUE(run_on(rt, b.join()));
}

awaitable<Result<std::string>> blocking_job(asio::any_io_executor runtime_ex, bool fail) {
  // The explicit return type makes run_blocking yield Result<std::string>; from the bare literals
  // it would deduce const char*.
  auto job = [runtime_ex, fail]() -> std::string {
    // The executor comes from Runtime::executor(), so its target is the io_context's own executor
    // type, and running_in_this_thread() is true only on a thread inside run().
    if (runtime_ex.target<asio::io_context::executor_type>()->running_in_this_thread()) {
      return "ran on a worker thread";
    }
    if (fail) throw std::runtime_error("scan failed");
    return "ran on the blocking pool";
  };
  co_return co_await run_blocking(std::move(job));
}

TEST(BlockingPool, RunsOffTheWorkersAndTurnsExceptionsIntoErrors) {
  Runtime rt = two_blocking_runtime();
  EXPECT_EQ(run_on(rt, blocking_job(rt.executor(), false)).value(), "ran on the blocking pool");
  // The exception thrown on the pool thread must come back as an error with its what() text, and
  // not end the process.
  EXPECT_EQ(run_on(rt, blocking_job(rt.executor(), true)).error().render(), "scan failed");
}

}  // namespace
}  // namespace vyr_core::runtime
