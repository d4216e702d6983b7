/*
 * Implements a scripted Pear worker, so that transport control can be tested without a process.
 * The callbacks built at the end carry a plain pointer to the fake, read its script (launch error,
 * readiness) and record what happened in it. Counters and flags are atomic, while the last worker
 * and the last address are guarded by the fake's mutex.
 */
#include "fake_pear.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/signals.h"

namespace vyr_desktop::testing {
namespace {

namespace asio = boost::asio;

asio::awaitable<vyr_core::Result<std::shared_ptr<PearWorker>>> launch(FakePear* fake,
                                                                      std::filesystem::path runtime,
                                                                      std::filesystem::path bundle,
                                                                      std::string) {
  // A scripted error returns before the pause and the count, so failed launches do not show in the
  // launch counter.
  if (fake->launch_error) {
    co_return vyr_core::fail("start Pear runtime {} with bundle {}: {}", runtime.string(),
                             bundle.string(), *fake->launch_error);
  }
  // Let overlapping launches meet here.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await pause.async_wait(asio::use_awaitable);
  ++fake->launches;
  auto worker = std::make_shared<FakePearWorker>();
  // Taken after the last suspension, so the mutex is not held while the coroutine waits.
  std::lock_guard lock(fake->mutex);
  fake->last = worker;
  co_return std::shared_ptr<PearWorker>(worker);
}

// Readiness is read once, on entry; changing the script later does not affect a wait already
// begun.
asio::awaitable<vyr_core::Result<std::string>> await_ready(FakePear* fake,
                                                           std::shared_ptr<PearWorker>) {
  switch (fake->readiness.load()) {
    case FakePear::Readiness::kReady:
      // Success yields a fixed string of 64 characters.
      co_return std::string(64, 'a');
    case FakePear::Readiness::kFails:
      co_return vyr_core::fail("Pear sidecar exited unexpectedly");
    case FakePear::Readiness::kStops:
      co_return vyr_core::fail("Pear worker stopped during startup");
    case FakePear::Readiness::kNever:
      break;
  }
  // Nothing signals this notifier, so the caller's own time limit has to end the wait. The return
  // after it only completes the coroutine.
  vyr_core::runtime::Notify never;
  co_await never.notified();
  co_return vyr_core::fail("unreachable");
}

// The unchecked cast relies on the worker coming from this fake's launch. The stop ignores its
// limit and finishes at once, leaving the worker unusable and its stop counted.
asio::awaitable<void> stop(std::shared_ptr<PearWorker> worker, std::chrono::milliseconds) {
  auto* fake = static_cast<FakePearWorker*>(worker.get());
  ++fake->stops;
  fake->alive = false;
  co_return;
}

// A connector whose every attempt fails, for tests that need a router to exist but no peer to be
// reached.
class FakeConnector : public vyr_core::sync::PearConnector {
 public:
  asio::awaitable<vyr_core::Result<std::string>> connect_via_pear(std::string) override {
    co_return vyr_core::fail("no peer");
  }
};

}  // namespace

PearDeps FakePear::deps(std::chrono::milliseconds ready_limit,
                        std::chrono::milliseconds stop_limit) {
  PearDeps d;
  d.launch = [this](std::filesystem::path r, std::filesystem::path b, std::string seed) {
    return launch(this, std::move(r), std::move(b), std::move(seed));
  };
  d.await_ready = [this](std::shared_ptr<PearWorker> w) { return await_ready(this, std::move(w)); };
  d.stop = stop;
  // Records the address under the mutex, so a test must take the same mutex to read it while tasks
  // may still run.
  d.spawn_router = [this](std::shared_ptr<PearWorker>, std::string url) {
    std::lock_guard lock(mutex);
    last_url = std::move(url);
    return std::shared_ptr<vyr_core::sync::PearConnector>(std::make_shared<FakeConnector>());
  };
  d.ready_limit = ready_limit;
  d.stop_limit = stop_limit;
  return d;
}

}  // namespace vyr_desktop::testing
