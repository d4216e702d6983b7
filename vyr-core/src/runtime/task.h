#pragma once
// Tasks: coroutines spawned onto the runtime's io_context, each on a strand of its own, so
// one task never runs on two threads at once while different tasks run in parallel.
//
// A JoinHandle awaits or aborts its task. Dropping it detaches the task, which runs on.
// abort() takes effect at the task's next suspension: the operation it awaits completes
// with operation_aborted, which unwinds the coroutine (every destructor runs); a task that
// catches that error and awaits again is aborted again at once. Join results:
//   the task's value;
//   "task was aborted" when it ended after abort();
//   the exception's what() when it ended by any other exception.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors.h"
#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

namespace detail {

// The error of a task that ended by `e`.
Error task_error(std::exception_ptr e, bool aborted);
// The io_context behind any executor of the runtime (a task's strand included).
boost::asio::io_context& context_of(const boost::asio::any_io_executor& ex);

template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit TaskState(boost::asio::any_io_executor s) : strand(std::move(s)) {}

  void finish(std::exception_ptr e, std::optional<Value> value) {
    std::lock_guard lock(mutex);
    if (e) {
      outcome.emplace(std::unexpected(task_error(e, abort_requested)));
    } else if constexpr (std::is_void_v<T>) {
      outcome.emplace();
    } else {
      outcome.emplace(std::move(*value));
    }
    finished = true;
    joiners.wake_all();
  }

  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  std::mutex mutex;
  WaitQueue joiners;
  std::optional<Result<T>> outcome;
  bool finished = false;
  bool abort_requested = false;
};

template <class T>
struct JoinPolicy {
  using Out = Result<T>;
  std::shared_ptr<TaskState<T>> state;

  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->joiners; }
  std::optional<Out> poll(Waiter&) {
    if (!state->finished) return std::nullopt;
    if (!state->outcome) return Out(std::unexpected(Error("task already joined")));
    Out out = std::move(*state->outcome);
    state->outcome.reset();
    return out;
  }
  void abandon(Waiter&) {}
  Out aborted() { return std::unexpected(Error(ErrorKind::kStopping, "join cancelled")); }
};

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop; returns at once. No effect once the task has ended.
  void abort() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->abort_requested = true;
    }
    // Emitted on the task's strand: cancellation slots are not thread-safe.
    boost::asio::post(state_->strand, [s = state_] {
      bool finished;
      {
        std::lock_guard lock(s->mutex);
        finished = s->finished;
      }
      if (!finished) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits for the task's end and yields its result (once; a second join yields "task
  // already joined"). Cancel-safe: a join cut short by a time-out can be awaited again.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto join(Token&& token = {}) {
    return detail::async_wait(detail::JoinPolicy<T>{state_}, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of the io_context behind `ex` (the runtime's executor or a
// task's own, from `co_await boost::asio::this_coro::executor`). Thread-safe.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(detail::context_of(ex));
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  // The completion drops its reference only after the coroutine's frames are gone: they
  // use the cancellation signal that the state owns until the very end.
  auto release_later = [](std::shared_ptr<detail::TaskState<T>>& s) {
    boost::asio::any_io_executor on = s->strand;
    boost::asio::post(on, [keep = std::move(s)] {});
  };
  auto done = boost::asio::bind_cancellation_slot(
      state->signal.slot(),
      boost::asio::bind_executor(
          strand, [state, release_later]<class... V>(std::exception_ptr e, V... value) mutable {
            if constexpr (sizeof...(V) == 0) {
              state->finish(e, std::nullopt);
            } else {
              state->finish(
                  e, std::optional<typename detail::TaskState<T>::Value>(std::move(value)...));
            }
            release_later(state);
          }));
  boost::asio::co_spawn(strand, std::move(task), std::move(done));
  return JoinHandle<T>(std::move(state));
}

}  // namespace vyr_core::runtime
