#pragma once
// Stopping tasks: a shutdown signal broadcast to every task that holds a Shutdown, the
// time-limited awaiting of tasks, and the process's Ctrl+C (SIGINT, SIGTERM, SIGHUP)
// notification.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  WaitQueue waiters;
  bool triggered = false;
  std::size_t signals = 0;
};
struct ShutdownPolicy {
  using Out = void;
  std::shared_ptr<ShutdownState> state;
  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiters; }
  bool poll(Waiter&) { return state->triggered || state->signals == 0; }
  void abandon(Waiter&) {}
};
}  // namespace detail

// A task's view of the shutdown signal; copy it into every task it should stop. Once the
// signal is triggered, or every ShutdownSignal of it is gone, every copy (made before or
// after) reads "requested": shutdown is sticky, so a task started while the stop goes out
// still sees it.
class Shutdown {
 public:
  bool requested() const;

  // Completes once shutdown is requested (at once if it already is). Cancel-safe.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) const {
    return detail::async_wait(detail::ShutdownPolicy{state_}, std::forward<Token>(token));
  }

 private:
  friend class ShutdownSignal;
  explicit Shutdown(std::shared_ptr<detail::ShutdownState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

// The spawner's side. Not copyable: one owner decides when to stop.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;
  ~ShutdownSignal();

  void trigger();
  Shutdown subscribe() const { return Shutdown(state_); }

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

// Awaits `task` for at most `limit`; if it is still running then, aborts it and awaits its
// end. Yields the task's result ("task was aborted" when the limit cut it short).
template <class T>
boost::asio::awaitable<Result<T>> join_within(JoinHandle<T> task, SteadyClock::duration limit) {
  auto in_time = co_await timeout(limit, task.join());
  if (in_time) co_return std::move(*in_time);
  task.abort();
  co_return co_await task.join();
}

// The process's Ctrl+C: SIGINT, or the other requests to end that a terminal or a service
// manager sends (SIGTERM, SIGHUP), all of which take the same orderly way out. Listening
// replaces the default action (ending the process at once) for as long as the listener
// lives.
class CtrlC {
 public:
  // Fails with the system's error when the handlers cannot be installed.
  static Result<CtrlC> listen(const boost::asio::any_io_executor& ex);

  // Completes when one of the signals arrives (delivered at most once per arrival).
  boost::asio::awaitable<void> wait();

 private:
  explicit CtrlC(std::unique_ptr<boost::asio::signal_set> set) : set_(std::move(set)) {}
  std::unique_ptr<boost::asio::signal_set> set_;
};

// Listens on the caller's executor and waits: success on Ctrl+C, the error when the
// notification cannot be set up.
boost::asio::awaitable<Result<>> ctrl_c();

}  // namespace vyr_core::runtime
