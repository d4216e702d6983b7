#pragma once
// A live session's timers and its pending watermark save as one wake-up source. Each timer
// ticks on its own grid as a runtime::Interval would (the first tick due at once; ticks
// that fall behind skipped, not bunched). One steady timer is set for the earliest
// deadline and left running while the session handles its other wake-ups: it is set again
// only once it has fired or when a deadline comes earlier than the one it is set for (a
// save come pending), not for every wait of the session, each of which would cost a system
// call. Used on the session's strand only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/signals.h"

namespace vyr_core::sync {

class LiveDeadlines {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  LiveDeadlines(const boost::asio::any_io_executor& ex,
                const std::vector<std::chrono::steady_clock::duration>& periods);
  LiveDeadlines(const LiveDeadlines&) = delete;
  LiveDeadlines& operator=(const LiveDeadlines&) = delete;

  // Sets the timer, unless it is set already for a deadline no later than the earliest of
  // the ticks and `save_due`. A timer set for a deadline that has since gone (the save made
  // meanwhile) wakes the session once for nothing.
  void arm(std::optional<TimePoint> save_due);

  // Completes once the timer has fired (at once when it fired while the session was busy);
  // the session then calls fired(). Cancel-safe.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return fired_->notified(std::forward<Token>(token));
  }
  void fired() { armed_.reset(); }

  // The place of the first timer due at `now`, its tick taken; none when none is due.
  std::optional<std::size_t> take_due(TimePoint now);

  // How many times the timer was set.
  std::size_t arms() const { return arms_; }

 private:
  boost::asio::steady_timer timer_;
  // Shared with the timer's handler, which may run after this is gone.
  std::shared_ptr<runtime::Notify> fired_ = std::make_shared<runtime::Notify>();
  std::optional<TimePoint> armed_;
  std::size_t arms_ = 0;
  std::vector<std::chrono::steady_clock::duration> periods_;
  std::vector<TimePoint> next_;
};

}  // namespace vyr_core::sync
