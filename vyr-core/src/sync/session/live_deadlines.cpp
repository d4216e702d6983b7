/*
 * Merges several periodic deadlines and an optional save time into one timer: arm() sets it for
 * the earliest, and take_due() hands out due ticks one per call, lowest index first.
 */
#include "sync/session/live_deadlines.h"

#include <algorithm>

namespace vyr_core::sync {

LiveDeadlines::LiveDeadlines(const boost::asio::any_io_executor& ex,
                             const std::vector<std::chrono::steady_clock::duration>& periods)
    : timer_(ex), periods_(periods), next_(periods.size(), std::chrono::steady_clock::now()) {}

void LiveDeadlines::arm(std::optional<TimePoint> save_due) {
  TimePoint earliest = TimePoint::max();
  for (TimePoint t : next_) earliest = std::min(earliest, t);
  if (save_due) earliest = std::min(earliest, *save_due);
  // Until fired() clears armed_, only an earlier deadline gets past this.
  if (earliest == TimePoint::max() || (armed_ && *armed_ <= earliest)) return;
  armed_ = earliest;
  ++arms_;
  timer_.expires_at(earliest);
  timer_.async_wait([fired = fired_](boost::system::error_code ec) {
    // Moving the expiry cancels a pending wait, which lands here with an error and wakes nobody.
    if (!ec) fired->notify_one();
  });
}

std::optional<std::size_t> LiveDeadlines::take_due(TimePoint now) {
  for (std::size_t i = 0; i < next_.size(); ++i) {
    if (next_[i] > now) continue;
    next_[i] += periods_[i];
    // Periods must be above zero. With 1s periods, a tick due at 1s and taken at 10.5s moves to
    // 2s, then by 8 + 1 periods to 11s.
    if (next_[i] <= now) next_[i] += ((now - next_[i]) / periods_[i] + 1) * periods_[i];
    return i;
  }
  return std::nullopt;
}

}  // namespace vyr_core::sync
