#pragma once
// A bounded multi-producer, single-consumer FIFO queue between tasks.
//
// - send waits while the queue is full; waiting senders get room in arrival order. It fails
//   with "queue closed" (the item dropped) once the receiver is gone.
// - recv yields the next item, or nullopt when every sender is gone and the queue is empty.
// - try_send and try_recv do the same now or not at all, without waiting: a batch of items
//   crosses between executors without a wake-up for each. try_send_some enqueues the
//   front of a batch at once and wakes the receiver once for all of it.
// Senders copy; the receiver moves. Thread-safe; both waits are cancel-safe (a cancelled
// send has not enqueued its item, a cancelled recv has not taken one).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "errors.h"
#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Hands free room to the longest waiting sender; the room stays reserved for it.
  void grant_room() {
    if (items.size() + reserved < capacity && send_waiters.wake_one(true)) ++reserved;
  }

  std::mutex mutex;
  WaitQueue send_waiters;
  WaitQueue recv_waiter;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t reserved = 0;  // room granted to woken senders
  std::size_t senders = 1;
  bool receiver_alive = true;
};

template <class T>
struct SendPolicy {
  using Out = Result<>;
  std::shared_ptr<QueueState<T>> state;
  std::optional<T> item;

  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->send_waiters; }
  std::optional<Out> poll(Waiter& w) {
    QueueState<T>& s = *state;
    if (w.granted) --s.reserved;
    if (!s.receiver_alive) return Out(std::unexpected(Error("queue closed")));
    if (!w.granted && (!s.send_waiters.empty() || s.items.size() + s.reserved >= s.capacity)) {
      return std::nullopt;
    }
    s.items.push_back(std::move(*item));
    s.recv_waiter.wake_all();
    return Out();
  }
  void abandon(Waiter&) {
    --state->reserved;
    state->grant_room();
  }
  Out aborted() { return std::unexpected(Error("send cancelled")); }
};

template <class T>
struct RecvPolicy {
  using Out = std::optional<T>;
  std::shared_ptr<QueueState<T>> state;

  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->recv_waiter; }
  bool would_wait() const { return state->items.empty() && state->senders > 0; }
  std::optional<Out> poll(Waiter&) {
    QueueState<T>& s = *state;
    if (s.items.empty()) {
      if (s.senders == 0) return Out();
      return std::nullopt;
    }
    Out out(std::move(s.items.front()));
    s.items.pop_front();
    s.grant_room();
    return out;
  }
  void abandon(Waiter&) {}
  Out aborted() { return std::nullopt; }
};
}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->recv_waiter.wake_all();
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto send(T item, Token&& token = {}) {
    return detail::async_wait(detail::SendPolicy<T>{state_, std::move(item)},
                              std::forward<Token>(token));
  }

  // Enqueues `item` now if send would not wait (room, no sender waiting before it, the
  // receiver alive): true, `item` moved from. Otherwise false and `item` untouched; send
  // then waits or fails as it does. Never waits.
  bool try_send(T& item) {
    detail::QueueState<T>& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.receiver_alive || !s.send_waiters.empty() || s.items.size() + s.reserved >= s.capacity) {
      return false;
    }
    s.items.push_back(std::move(item));
    s.recv_waiter.wake_all();
    return true;
  }

  // try_send for each of `items` in order, under one lock and with one wake-up: how many
  // from the front were enqueued (moved from); the rest are untouched. Never waits.
  std::size_t try_send_some(std::span<T> items) {
    detail::QueueState<T>& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.receiver_alive || !s.send_waiters.empty()) return 0;
    std::size_t n = 0;
    while (n < items.size() && s.items.size() + s.reserved < s.capacity) {
      s.items.push_back(std::move(items[n]));
      ++n;
    }
    if (n != 0) s.recv_waiter.wake_all();
    return n;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  // Drops the items still queued and fails every send from now on.
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->send_waiters.wake_all();
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return detail::async_wait(detail::RecvPolicy<T>{state_}, std::forward<Token>(token));
  }

  // The next item if one is queued now, else none (also when the queue is closed: recv
  // tells the end). Never waits; the room it frees goes to the longest waiting sender.
  std::optional<T> try_recv() {
    detail::QueueState<T>& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s.items.front()));
    s.items.pop_front();
    s.grant_room();
    return out;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue holding up to `capacity` (at least 1) items, with one sender.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vyr_core::runtime
