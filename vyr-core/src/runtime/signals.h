#pragma once
// Small synchronisation primitives for tasks: Notify, Oneshot and Watch.
//
// All are thread-safe; their waits are asynchronous operations (default: awaitables) that
// complete on the waiter's executor, are cancel-safe (a cancelled wait has taken nothing)
// and complete with operation_aborted when cancelled (an abort or a lost select).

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
struct NotifyState {
  std::mutex mutex;
  WaitQueue waiters;
  bool permit = false;
};
struct NotifyPolicy {
  using Out = void;
  std::shared_ptr<NotifyState> state;
  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiters; }
  bool poll(Waiter& w);
  void abandon(Waiter& w);
  bool would_wait() const { return !state->permit; }
};
}  // namespace detail

// A wake-up signal. notify_one wakes the longest waiting task, or, when none waits, stores
// one permit that ends the next wait at once (several in a row still store one).
// notify_waiters wakes every task waiting at that moment and stores nothing.
class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Completes when notified. A notify_one that reaches a wait which is then cancelled is
  // passed on to the next waiter or stored.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto notified(Token&& token = {}) {
    return detail::async_wait(detail::NotifyPolicy{state_}, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitQueue waiter;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
template <class T>
struct OneshotPolicy {
  using Out = Result<T>;
  std::shared_ptr<OneshotState<T>> state;
  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiter; }
  std::optional<Out> poll(Waiter&) {
    if (state->value) return Out(*std::exchange(state->value, std::nullopt));
    if (!state->sender_alive) return Out(std::unexpected(Error("channel closed")));
    return std::nullopt;
  }
  void abandon(Waiter&) {}
  Out aborted() { return std::unexpected(Error(ErrorKind::kStopping, "receive cancelled")); }
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending end of a one-shot channel: carries at most one value.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over; false (value dropped) when the receiver is gone. Spends the sender.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    bool spent = !state_->sender_alive;
    state_->sender_alive = false;
    if (spent || !state_->receiver_alive) return false;
    state_->value.emplace(std::move(value));
    state_->waiter.wake_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiter.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end: yields the value, or "channel closed" when the sender was dropped
// (or spent on a failed send) without a value.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotReceiver() { close(); }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto receive(Token&& token = {}) {
    return detail::async_wait(detail::OneshotPolicy<T>{state_}, std::forward<Token>(token));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vyr_core::runtime
