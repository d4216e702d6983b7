#pragma once
// The multi-threaded async runtime: one io_context run by a pool of worker threads, on
// which every task runs (see task.h), and a blocking pool of its own threads for
// file-heavy and long work, so that no worker thread ever blocks on it.

#include <cassert>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "errors.h"
#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

struct RuntimeOptions {
  unsigned worker_threads = 0;  // 0: one per hardware thread, at least 2
  unsigned blocking_threads = 8;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the blocking pool (running jobs finish, queued ones are dropped), then the loop;
  // joins every thread and destroys the tasks that had not ended, running their destructors.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Runs `task` and blocks the calling thread until it ends. Only for threads outside the
  // runtime (the main thread, tests); on a worker thread it would deadlock.
  template <class T>
  Result<T> block_on(boost::asio::awaitable<T> task) {
    assert(!io_.get_executor().running_in_this_thread());
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto result = done->get_future();
    spawn(forward_result(spawn(std::move(task)), done));
    return result.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> forward_result(JoinHandle<T> task,
                                                     std::shared_ptr<std::promise<Result<T>>> to) {
    to->set_value(co_await task.join());
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

namespace detail {

// The blocking pool, one per io_context, found through the caller's executor.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context, unsigned threads = 8);
  boost::asio::thread_pool& pool() { return pool_; }
  // Drops queued jobs and joins the threads once the running ones have finished.
  void stop();

 private:
  void shutdown() override { stop(); }
  boost::asio::thread_pool pool_;
};

Error error_of_exception(std::exception_ptr e);

template <class R>
struct BlockingPolicy {
  struct State {
    std::mutex mutex;
    WaitQueue waiter;
    std::optional<Result<R>> result;
  };
  using Out = Result<R>;
  std::shared_ptr<State> state;

  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiter; }
  std::optional<Out> poll(Waiter&) { return std::exchange(state->result, std::nullopt); }
  void abandon(Waiter&) {}
  Out aborted() { return std::unexpected(Error(ErrorKind::kStopping, "blocking work abandoned")); }
};

}  // namespace detail

// Runs `f()` on the blocking pool of `ex`'s runtime and returns at once. `f` owns what it
// needs and tells of its end itself: for a caller that learns of many jobs' ends through
// one signal of its own rather than a wait per job. `f` must not throw.
template <class Executor, class F>
void post_blocking(const Executor& ex, F f) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::post(boost::asio::use_service<detail::BlockingPool>(context).pool(), std::move(f));
}

// Runs `f()` on the blocking pool of the caller's runtime and completes on the caller's
// executor with Result<R> (R = what f returns): f's value, or the what() of the exception
// it threw. Cancelling the wait (an abort, a time-out) abandons the result; f itself always
// runs to its end. Pass a named callable, not a lambda written inside the co_await: g++ 12
// destroys such a temporary twice.
template <class F, class Token = boost::asio::use_awaitable_t<>>
auto run_blocking(F f, Token&& token = {}) {
  using R = std::invoke_result_t<F&>;
  using Policy = detail::BlockingPolicy<R>;
  return boost::asio::async_initiate<Token, void(boost::system::error_code, Result<R>)>(
      [](auto handler, F f) {
        auto state = std::make_shared<typename Policy::State>();
        post_blocking(boost::asio::get_associated_executor(handler), [state,
                                                                      f = std::move(f)]() mutable {
          std::optional<Result<R>> result;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              result.emplace();
            } else {
              result.emplace(f());
            }
          } catch (...) {
            result.emplace(std::unexpected(detail::error_of_exception(std::current_exception())));
          }
          std::lock_guard lock(state->mutex);
          state->result = std::move(result);
          state->waiter.wake_all();
        });
        detail::WaitOp<Policy, std::decay_t<decltype(handler)>>::start(Policy{state},
                                                                       std::move(handler));
      },
      token, std::move(f));
}

}  // namespace vyr_core::runtime
