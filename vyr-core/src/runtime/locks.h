#pragma once
// Asynchronous locks for tasks, held across suspensions: Mutex<T> and RwLock<T>, each
// owning the value it guards.
//
// Both are fair: waiters are served strictly in arrival order. A writer waits for the
// current readers to finish and blocks readers that come after it; readers that queue one
// behind another are let in together. Acquiring is cancel-safe: a cancelled acquisition
// holds nothing (a lock granted to it is passed on). A guard releases on destruction.
// Never call out to another session or wait on the network while holding one.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_queue.h"

namespace vyr_core::runtime {

namespace detail {
class FairLock {
 public:
  bool try_acquire(bool exclusive);  // mutex held
  void release(bool exclusive);      // mutex held
  std::mutex mutex;
  WaitQueue waiters;

 private:
  void grant();
  std::size_t readers_ = 0;
  bool writer_ = false;
};

template <class T>
struct Locked {
  template <class... A>
  explicit Locked(A&&... a) : value(std::forward<A>(a)...) {}
  FairLock lock;
  T value;
};

// A held lock of either kind; `Const` for shared access.
template <class T, bool Exclusive>
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<Locked<T>> l) : locked_(std::move(l)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& o) noexcept {
    unlock();
    locked_ = std::move(o.locked_);
    return *this;
  }
  ~Guard() { unlock(); }

  using Ref = std::conditional_t<Exclusive, T&, const T&>;
  Ref operator*() const { return locked_->value; }
  std::remove_reference_t<Ref>* operator->() const { return &locked_->value; }
  explicit operator bool() const { return locked_ != nullptr; }

  void unlock() {
    if (!locked_) return;
    std::lock_guard lock(locked_->lock.mutex);
    locked_->lock.release(Exclusive);
    locked_.reset();
  }

 private:
  std::shared_ptr<Locked<T>> locked_;
};

template <class T, bool Exclusive>
struct AcquirePolicy {
  using Out = Guard<T, Exclusive>;
  std::shared_ptr<Locked<T>> locked;

  std::mutex& mutex() { return locked->lock.mutex; }
  WaitQueue& queue() { return locked->lock.waiters; }
  std::optional<Out> poll(Waiter& w) {
    if (w.granted || (queue().empty() && locked->lock.try_acquire(Exclusive))) {
      return Out(locked);
    }
    w.tag = Exclusive;
    return std::nullopt;
  }
  void abandon(Waiter&) { locked->lock.release(Exclusive); }
  Out aborted() { return Out(); }
};
}  // namespace detail

template <class T>
using MutexGuard = detail::Guard<T, true>;
template <class T>
using ReadGuard = detail::Guard<T, false>;
template <class T>
using WriteGuard = detail::Guard<T, true>;

template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... a) : locked_(std::make_shared<detail::Locked<T>>(std::forward<A>(a)...)) {}

  // Completes with a MutexGuard<T> once the lock is this caller's.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return detail::async_wait(detail::AcquirePolicy<T, true>{locked_}, std::forward<Token>(token));
  }

  // The lock now, if it is free and nobody waits for it (fairness holds); else an empty
  // guard. Never waits: for hot paths that would otherwise pay a wake-up per use.
  MutexGuard<T> try_lock() {
    std::lock_guard lock(locked_->lock.mutex);
    if (!locked_->lock.waiters.empty() || !locked_->lock.try_acquire(true)) return {};
    return MutexGuard<T>(locked_);
  }

 private:
  std::shared_ptr<detail::Locked<T>> locked_;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : locked_(std::make_shared<detail::Locked<T>>(std::forward<A>(a)...)) {}

  // Completes with a ReadGuard<T> (shared, const access).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto read(Token&& token = {}) {
    return detail::async_wait(detail::AcquirePolicy<T, false>{locked_}, std::forward<Token>(token));
  }
  // Completes with a WriteGuard<T> (exclusive access).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto write(Token&& token = {}) {
    return detail::async_wait(detail::AcquirePolicy<T, true>{locked_}, std::forward<Token>(token));
  }
  // Exclusive access without waiting, for code that cannot suspend (a task's exit path):
  // none when the lock is held or anyone queues for it, so nobody is overtaken.
  std::optional<WriteGuard<T>> try_write() {
    std::lock_guard lock(locked_->lock.mutex);
    if (!locked_->lock.waiters.empty() || !locked_->lock.try_acquire(true)) return std::nullopt;
    return WriteGuard<T>(locked_);
  }

 private:
  std::shared_ptr<detail::Locked<T>> locked_;
};

}  // namespace vyr_core::runtime
