#pragma once
// A broadcast channel with a capacity: every receiver sees every item sent after it
// subscribed, in order.
//
// - send never waits. With no receiver it fails harmlessly: false, the item is dropped.
// - The channel keeps the last `capacity` items. A receiver that falls further behind is
//   told how many it missed (RecvError lagged) and then goes on from the oldest item kept.
// - When the last sender is gone, receivers read what is left, then "closed".
// Senders copy (all share the channel); receivers move. Thread-safe; recv is cancel-safe.
// An item is copied to each receiver but the last to read it, which gets it moved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

struct RecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t missed = 0;  // lagged: how many items were lost to this receiver
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> item;
    std::size_t unread = 0;  // receivers that have yet to read it
  };
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // Forgets one reader of the item at `seq`; the item is freed after its last reader.
  void release(std::uint64_t seq) {
    Slot& s = ring[seq % ring.size()];
    if (--s.unread == 0) s.item.reset();
  }

  std::mutex mutex;
  WaitQueue waiters;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next item
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

template <class T>
struct BroadcastPolicy {
  using Out = std::expected<T, RecvError>;
  std::shared_ptr<BroadcastState<T>> state;
  std::uint64_t* next;  // the receiver's cursor, stable while it lives

  std::mutex& mutex() { return state->mutex; }
  WaitQueue& queue() { return state->waiters; }
  bool would_wait() const { return *next == state->tail && state->senders > 0; }
  std::optional<Out> poll(Waiter&) { return take(*state, next); }
  // Under the mutex: the receiver's next item or error, or none yet.
  static std::optional<Out> take(BroadcastState<T>& s, std::uint64_t* next) {
    if (*next == s.tail) {
      if (s.senders == 0) return Out(std::unexpected(RecvError{RecvError::Kind::closed}));
      return std::nullopt;
    }
    if (*next < s.oldest()) {
      std::uint64_t missed = s.oldest() - *next;
      *next = s.oldest();
      return Out(std::unexpected(RecvError{RecvError::Kind::lagged, missed}));
    }
    auto& slot = s.ring[(*next)++ % s.ring.size()];
    if (slot.unread > 1) {
      --slot.unread;
      return Out(*slot.item);
    }
    Out out(std::move(*slot.item));
    slot.item.reset();
    slot.unread = 0;
    return out;
  }
  void abandon(Waiter&) {}
  Out aborted() { return std::unexpected(RecvError{RecvError::Kind::closed}); }
};
}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    for (std::uint64_t seq = std::max(*next_, state_->oldest()); seq < state_->tail; ++seq) {
      state_->release(seq);
    }
  }

  // The next item, or RecvError lagged (then the oldest kept item comes next) or closed.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return detail::async_wait(detail::BroadcastPolicy<T>{state_, next_.get()},
                              std::forward<Token>(token));
  }

  // Names this receiver to BroadcastSender::send_past; valid while the receiver lives.
  class Id {
   public:
    Id() = default;

   private:
    friend class BroadcastReceiver<T>;
    friend class BroadcastSender<T>;
    explicit Id(std::uint64_t* cursor) : cursor_(cursor) {}
    std::uint64_t* cursor_ = nullptr;
  };
  Id id() const { return Id(next_.get()); }

  // What recv would yield now; none when it would wait. A receiver that woke for one item
  // takes those sent behind it without a wake-up each.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return detail::BroadcastPolicy<T>::take(*state_, next_.get());
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(std::make_unique<std::uint64_t>(next)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<std::uint64_t> next_;
};

template <class T>
class BroadcastSender {
 public:
  // A new channel keeping up to `capacity` (at least 1) items, with no receiver yet.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Publishes `item` to every current receiver; never waits. False when there is none.
  bool send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    auto& slot = state_->ring[state_->tail++ % state_->ring.size()];
    slot.item.emplace(std::move(item));
    slot.unread = state_->receivers;
    state_->waiters.wake_all();
    return true;
  }

  // send, except that the receiver named by `past` (BroadcastReceiver::id) is moved past
  // the item when it has read everything before it: a receiver that publishes what it need
  // not hear again then never falls behind on its own items. One that is behind reads the
  // item as every other does.
  bool send_past(T item, typename BroadcastReceiver<T>::Id past) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    std::uint64_t* cursor = past.cursor_;
    auto& slot = state_->ring[state_->tail % state_->ring.size()];
    slot.unread = state_->receivers;
    if (cursor && *cursor == state_->tail) {
      ++*cursor;
      --slot.unread;
    }
    ++state_->tail;
    if (slot.unread == 0) {
      slot.item.reset();
      return true;
    }
    slot.item.emplace(std::move(item));
    state_->waiters.wake_all();
    return true;
  }

  // A receiver of the items sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vyr_core::runtime
