#pragma once
// A latest-value channel: one sender holds the current value; receivers read it and wait
// for it to change. Receivers may miss intermediate values, never the latest.
//
// The sender's send stores the new value and wakes the receivers only while at least one
// receiver is subscribed; with none, the value is dropped and the old one stays. Dropping
// the sender closes the channel: changed() then yields "channel closed" (the last value
// stays readable). Thread-safe; changed() is cancel-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "errors.h"
#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  WaitQueue waiters;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
};
template <class T>
struct WatchPolicy {
  using Out = Result<>;
  std::shared_ptr<WatchState<T>> state;
  std::uint64_t* seen;  // the receiver's, stable while it lives
  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiters; }
  std::optional<Out> poll(Waiter&) {
    if (*seen != state->version) {
      *seen = state->version;
      return Out();
    }
    if (!state->sender_alive) return Out(std::unexpected(Error("channel closed")));
    return std::nullopt;
  }
  void abandon(Waiter&) {}
  Out aborted() { return std::unexpected(Error("wait cancelled")); }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The current value; marks it seen.
  T value() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }

  // Completes when a value newer than the last seen one is stored (at once if one already
  // is), marking it seen; read it with value().
  template <class Token = boost::asio::use_awaitable_t<>>
  auto changed(Token&& token = {}) {
    return detail::async_wait(detail::WatchPolicy<T>{state_, seen_.get()},
                              std::forward<Token>(token));
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_unique<std::uint64_t>(seen)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<std::uint64_t> seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  // Stores `value` and wakes the receivers; false (nothing stored) when none is subscribed.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
    return true;
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace vyr_core::runtime
