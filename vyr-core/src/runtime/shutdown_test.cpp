/*
 * Checks that tasks end on a trigger, on loss of the signal's owner, on an expired join limit and
 * on real process signals. Tasks are spawned on a Runtime, stopped from the test's thread, and
 * then joined through run_on. Waits that might hang on a failure are bounded by soon or
 * join_within.
 */
#include "runtime/shutdown.h"

#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async_test.h"
#include "runtime/runtime.h"
#include "runtime/signals.h"

namespace vyr_core::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_on;
using testing::soon;

awaitable<std::string> serve(Shutdown shutdown) {
  co_await shutdown.wait();
  co_return "stopped";
}

awaitable<void> ignores_shutdown(std::shared_ptr<Notify> never) { co_await never->notified(); }

TEST(Shutdown, TriggerReachesEveryTaskAndLaterSubscribersToo) {
  Runtime rt({.worker_threads = 2});
  ShutdownSignal signal;
  auto a = rt.spawn(serve(signal.subscribe()));
  auto b = rt.spawn(serve(signal.subscribe()));
  // Reading false before the trigger shows that the later true comes from the trigger.
  EXPECT_FALSE(signal.subscribe().requested());
  signal.trigger();
  EXPECT_EQ(run_on(rt, soon(a.join())).value(), "stopped");
  EXPECT_EQ(run_on(rt, soon(b.join())).value(), "stopped");
  EXPECT_TRUE(signal.subscribe().requested());  // sticky: a task started now stops too
  EXPECT_EQ(run_on(rt, soon(rt.spawn(serve(signal.subscribe())).join())).value(), "stopped");
}

TEST(Shutdown, DroppingTheSignalCountsAsShutdown) {
  Runtime rt({.worker_threads = 2});
  auto signal = std::make_unique<ShutdownSignal>();
  auto task = rt.spawn(serve(signal->subscribe()));
  // Destroying the only ShutdownSignal takes the count to 0 while triggered stays false. The task
  // stops whether or not it had begun waiting.
  signal.reset();
  EXPECT_EQ(run_on(rt, soon(task.join())).value(), "stopped");
}

TEST(Shutdown, JoinWithinAbortsATaskThatOutlivesTheLimit) {
  Runtime rt({.worker_threads = 2});
  ShutdownSignal signal;
  signal.trigger();
  auto quick = rt.spawn(serve(signal.subscribe()));
  auto stuck = rt.spawn(ignores_shutdown(std::make_shared<Notify>()));
  EXPECT_EQ(run_on(rt, join_within(quick, testing::kPatience)).value(), "stopped");
  // Nobody can notify this task, so the 5 ms limit expires, join_within aborts it, and the second
  // join yields the abort error.
  auto r = run_on(rt, join_within(stuck, std::chrono::milliseconds(5)));
  EXPECT_EQ(r.error().render(), "task was aborted");
}

awaitable<bool> wait_for(int signal_number) {
  auto ctrl_c = CtrlC::listen(co_await asio::this_coro::executor);
  if (!ctrl_c) co_return false;
  // Raising before the wait is fine: a signal_set queues a signal that arrives while no wait is
  // pending.
  std::raise(signal_number);  // the listener is installed: the process is not ended
  co_await soon(ctrl_c->wait());
  co_return true;
}

TEST(CtrlC, SigintSigtermAndSighupEachEndTheWait) {
  Runtime rt({.worker_threads = 2});
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_TRUE(run_on(rt, wait_for(signal_number))) << signal_number;
}

}  // namespace
}  // namespace vyr_core::runtime
