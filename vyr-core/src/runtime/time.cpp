/*
 * Hands out the due tick and moves the schedule on to the first grid point still ahead.
 */
#include "runtime/time.h"

namespace vyr_core::runtime {

SteadyClock::time_point Interval::take_tick() {
  SteadyClock::time_point tick = next_;
  SteadyClock::time_point now = SteadyClock::now();
  next_ += period_;
  // With a period of 5, next_ at 15 and now at 42, 27 / 5 + 1 = 6 periods are added, giving 45.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  return tick;
}

}  // namespace vyr_core::runtime
