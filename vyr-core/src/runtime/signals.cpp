#include "runtime/signals.h"

namespace vyr_core::runtime {
namespace {
// Tags of a woken waiter: who woke it decides whether a cancelled wake-up is passed on.
constexpr unsigned kWokenByAll = 0;
constexpr unsigned kWokenByOne = 1;

void notify_one_locked(detail::NotifyState& s) {
  if (detail::Waiter* w = s.waiters.front()) {
    w->tag = kWokenByOne;
    s.waiters.wake(*w, true);
  } else {
    s.permit = true;
  }
}
}  // namespace

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  notify_one_locked(*state_);
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  while (detail::Waiter* w = state_->waiters.front()) {
    w->tag = kWokenByAll;
    state_->waiters.wake(*w, true);
  }
}

namespace detail {

bool NotifyPolicy::poll(Waiter& w) {
  if (w.granted) return true;
  return std::exchange(state->permit, false);
}

void NotifyPolicy::abandon(Waiter& w) {
  if (w.tag == kWokenByOne) notify_one_locked(*state);
}

}  // namespace detail
}  // namespace vyr_core::runtime
