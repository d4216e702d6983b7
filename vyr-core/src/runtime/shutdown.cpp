/*
 * Keeps the shared state behind the shutdown broadcast and turns process signals into an awaitable
 * event. Shutdown counts as requested once the flag is set or the count of live signals is zero.
 * Both changes happen under the state's mutex, together with waking the waiters.
 */
#include "runtime/shutdown.h"

#include <csignal>

#include <boost/asio/this_coro.hpp>

namespace vyr_core::runtime {

bool Shutdown::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->triggered || state_->signals == 0;
}

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<detail::ShutdownState>()) {
  state_->signals = 1;
}

// The count drops from 1 to 0 before the wake, so woken waits find shutdown requested.
ShutdownSignal::~ShutdownSignal() {
  std::lock_guard lock(state_->mutex);
  --state_->signals;
  state_->waiters.wake_all();
}

void ShutdownSignal::trigger() {
  std::lock_guard lock(state_->mutex);
  state_->triggered = true;
  state_->waiters.wake_all();
}

Result<CtrlC> CtrlC::listen(const boost::asio::any_io_executor& ex) {
  auto set = std::make_unique<boost::asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(SIGINT, ec);
  // Each step runs only if the previous one succeeded, so ec keeps the first error.
  if (!ec) set->add(SIGTERM, ec);
  if (!ec) set->add(SIGHUP, ec);
  if (ec) return fail(ec);
  return CtrlC(std::move(set));
}

boost::asio::awaitable<void> CtrlC::wait() {
  co_await set_->async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<>> ctrl_c() {
  auto listener = CtrlC::listen(co_await boost::asio::this_coro::executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  co_await listener->wait();
  co_return Result<>();
}

}  // namespace vyr_core::runtime
