#pragma once
// The waiting machinery under every primitive of the runtime: a FIFO of parked waits and
// the one asynchronous operation that parks on it.
//
// A wait never takes what it waits for on the notifier's thread. A notifier only wakes it
// (optionally granting it a lock, a permit or room); the wait then resumes on its own
// executor and takes the item there, under the primitive's mutex, unless it was cancelled
// in the meantime. That is what makes every wait cancel-safe: a wait that loses a select or
// times out has consumed nothing (a granted lock or permit is passed on).
//
// Cancellation (any type) completes the wait with operation_aborted. Cancellation signals
// must be emitted on the waiter's executor, as they are for tasks, which each run on a
// strand of their own.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "runtime/wait_registry.h"

namespace vyr_core::runtime::detail {

// One parked wait. Every field is guarded by the owning primitive's mutex.
class Waiter : public Registered {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Set by the primitive when it hands this waiter what it waits for.
  bool granted = false;
  // Free for the primitive's use (for a lock: the kind of access wanted).
  unsigned tag = 0;

 protected:
  Waiter() = default;
  ~Waiter() = default;

 private:
  friend class WaitQueue;
  // Called with the primitive's mutex held, after unlinking: schedule the resumption.
  virtual void wake() = 0;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool queued_ = false;
};

// An intrusive FIFO of waiters; guarded by the owning primitive's mutex.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }

  void push_back(Waiter& w) {
    w.prev_ = tail_;
    w.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &w;
    tail_ = &w;
    w.queued_ = true;
  }

  // False when `w` was not queued.
  bool remove(Waiter& w) {
    if (!w.queued_) return false;
    (w.prev_ ? w.prev_->next_ : head_) = w.next_;
    (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.queued_ = false;
    return true;
  }

  void wake(Waiter& w, bool grant) {
    remove(w);
    w.granted = grant;
    w.wake();
  }
  bool wake_one(bool grant) {
    if (head_ == nullptr) return false;
    wake(*head_, grant);
    return true;
  }
  void wake_all() {
    while (head_ != nullptr) wake(*head_, false);
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// What a policy's poll returns: the result, or nothing to park.
template <class Out>
using Ready = std::conditional_t<std::is_void_v<Out>, bool, std::optional<Out>>;

template <class Out>
struct WaitSignature {
  using type = void(boost::system::error_code, Out);
};
template <>
struct WaitSignature<void> {
  using type = void(boost::system::error_code);
};

// A policy gives one kind of wait its meaning:
//   using Out = ...;                    what the wait yields (void for a bare wake-up)
//   std::mutex& mutex();  WaitQueue& queue();
//   Ready<Out> poll(Waiter&);           under the mutex: the result now, or park
//   void abandon(Waiter&);              under the mutex: a granted waiter was cancelled
//   Out aborted();                      the value beside operation_aborted (not for void)
//   bool would_wait();                  optional, under the mutex: poll would park a new
//                                       waiter (it then parks at once, on the caller's thread)
template <class Policy, class Handler>
class WaitOp final : public Waiter {
  using Out = typename Policy::Out;
  using Alloc = boost::asio::recycling_allocator<WaitOp>;

 public:
  static void start(Policy policy, Handler handler) {
    Alloc alloc;
    WaitOp* op = alloc.allocate(1);
    new (op) WaitOp(std::move(policy), std::move(handler));
    op->begin();
  }

 private:
  WaitOp(Policy policy, Handler handler)
      : policy_(std::move(policy)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void begin() {
    register_with(boost::asio::query(work_, boost::asio::execution::context));
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([this](boost::asio::cancellation_type_t type) {
        if (type != boost::asio::cancellation_type::none) cancel();
      });
    }
    // A wait that would park parks now, taking nothing, rather than taking a round through
    // the executor to find that out: a select over several quiet sources starts each of
    // them at the cost of a lock.
    if constexpr (requires { policy_.would_wait(); }) {
      std::lock_guard lock(policy_.mutex());
      if (policy_.would_wait()) {
        policy_.queue().push_back(*this);
        return;
      }
    }
    schedule();
  }

  // Deferred: run on the notifying thread once its handler yields, rather than waking
  // another thread for it. A stage that wakes the next one per batch then hands the batch
  // over on a warm cache, without a thread wake-up each (from outside the runtime's
  // threads it is an ordinary post).
  void wake() override {
    boost::asio::defer(work_, [this] { resume(); });
  }
  void schedule() {
    boost::asio::post(work_, [this] { resume(); });
  }

  void cancel() {
    std::lock_guard lock(policy_.mutex());
    cancelled_ = true;
    if (policy_.queue().remove(*this)) schedule();
  }

  void resume() {
    std::unique_lock lock(policy_.mutex());
    if (cancelled_) {
      if (granted) policy_.abandon(*this);
      lock.unlock();
      if constexpr (std::is_void_v<Out>) {
        finish(boost::asio::error::operation_aborted);
      } else {
        finish(boost::asio::error::operation_aborted, policy_.aborted());
      }
      return;
    }
    auto ready = policy_.poll(*this);
    if (!ready) {
      policy_.queue().push_back(*this);
      return;
    }
    lock.unlock();
    if constexpr (std::is_void_v<Out>) {
      finish({});
    } else {
      finish({}, std::move(*ready));
    }
  }

  template <class... Args>
  void finish(boost::system::error_code ec, Args&&... out) {
    if (slot_.is_connected()) slot_.clear();
    unregister();
    Handler handler = std::move(handler_);
    auto work = std::move(work_);
    destroy();
    std::move(handler)(ec, std::forward<Args>(out)...);
  }

  // The runtime is going away: unlink without completing, then free.
  void orphan() override {
    std::lock_guard lock(policy_.mutex());
    policy_.queue().remove(*this);
    cancelled_ = true;
  }
  void destroy() override {
    if (slot_.is_connected()) slot_.clear();
    Alloc alloc;
    this->~WaitOp();
    alloc.deallocate(this, 1);
  }

  Policy policy_;
  Handler handler_;
  decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                               boost::asio::execution::outstanding_work.tracked)) work_;
  boost::asio::cancellation_slot slot_;
  bool cancelled_ = false;  // guarded by the policy's mutex
};

// Starts a wait of `policy`'s kind; completes with (error_code[, Out]).
template <class Policy, class Token>
auto async_wait(Policy policy, Token&& token) {
  using Sig = typename WaitSignature<typename Policy::Out>::type;
  return boost::asio::async_initiate<Token, Sig>(
      [](auto handler, Policy policy) {
        WaitOp<Policy, std::decay_t<decltype(handler)>>::start(std::move(policy),
                                                               std::move(handler));
      },
      token, std::move(policy));
}

}  // namespace vyr_core::runtime::detail
