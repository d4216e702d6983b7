#pragma once
// Timers for tasks: a fixed-rate Interval and time limits on awaitables.

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors.h"

namespace vyr_core::runtime {

using SteadyClock = std::chrono::steady_clock;

// Ticks every `period` on the grid that starts at construction: the first tick is due at
// once; ticks that fall behind are skipped, not bunched (the next one keeps to the grid).
// One task owns an Interval.
class Interval {
 public:
  Interval(const boost::asio::any_io_executor& ex, SteadyClock::duration period)
      : timer_(ex), period_(period), next_(SteadyClock::now()) {}

  // Completes at the next tick with its scheduled instant. Cancel-safe: a cancelled wait
  // leaves the tick due. A tick already due completes through the executor's queue, like
  // any ready source, so a select does not starve it.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto tick(Token&& token = {}) {
    return boost::asio::async_compose<Token,
                                      void(boost::system::error_code, SteadyClock::time_point)>(
        [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            started = true;
            if (next_ <= SteadyClock::now()) return boost::asio::post(std::move(self));
            timer_.expires_at(next_);
            return timer_.async_wait(std::move(self));
          }
          if (!ec && self.cancelled() != boost::asio::cancellation_type::none) {
            ec = boost::asio::error::operation_aborted;
          }
          if (ec) return self.complete(ec, SteadyClock::time_point());
          self.complete(ec, take_tick());
        },
        token, timer_);
  }

 private:
  SteadyClock::time_point take_tick();

  boost::asio::steady_timer timer_;
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// Awaits `op` for at most `limit`: its value, or the error "timed out" (op is then
// cancelled; cancel-safe waits lose nothing). An exception of `op` is rethrown, and so is
// the cancellation of the caller itself.
template <class T>
boost::asio::awaitable<Result<T>> timeout(SteadyClock::duration limit,
                                          boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto results =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(results);
  if (order[0] == 1) {
    auto ec = std::get<std::tuple_size_v<decltype(results)> - 1>(results);
    if (ec) throw boost::system::system_error(ec);
    co_return fail(ErrorKind::kTimedOut, "timed out");
  }
  if (auto e = std::get<1>(results)) std::rethrow_exception(e);
  if constexpr (std::is_void_v<T>) {
    co_return Result<T>();
  } else {
    co_return std::move(std::get<2>(results));
  }
}

}  // namespace vyr_core::runtime
