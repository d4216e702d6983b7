#pragma once
// Helpers for tests of asynchronous code: run a coroutine on a real multi-threaded runtime
// and wait for what should happen with a generous limit (never for what should not).

#include <chrono>
#include <source_location>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vyr_core::testing {

using boost::asio::awaitable;

// Limit for what must happen; reached only when the code under test is broken.
inline constexpr std::chrono::seconds kPatience{20};
// Window in which what must not happen would show.
inline constexpr std::chrono::milliseconds kQuiet{20};

// Runs `task` on `rt` from the test's thread and returns what it yields.
template <class T>
T run_on(runtime::Runtime& rt, awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().render());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Awaits `op` within kPatience; a time-out fails the test.
template <class T>
awaitable<T> soon(awaitable<T> op) {
  auto r = co_await runtime::timeout(kPatience, std::move(op));
  if (!r) throw std::runtime_error("did not happen in time");
  if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

// Waits on the test's thread until `ready` holds, polling. Past kPatience it throws, which
// ends the test where it waited: a failed assertion here would return from this helper alone
// and let the test go on to check what never happened.
template <class F>
void eventually(F ready, std::source_location where = std::source_location::current()) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error(
          fmt::format("{}:{}: did not happen in time", where.file_name(), where.line()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Throws `what` (failing the test) when `op` completes within kQuiet; it is then cancelled.
template <class T>
awaitable<void> expect_pending(awaitable<T> op, const char* what) {
  auto r = co_await runtime::timeout(kQuiet, std::move(op));
  if (r) throw std::runtime_error(what);
}

// Lets every task that is ready on the runtime run up to its next wait (single worker).
inline awaitable<void> settle() {
  for (int i = 0; i < 16; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
}

}  // namespace vyr_core::testing
