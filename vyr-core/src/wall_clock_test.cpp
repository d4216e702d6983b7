/*
 * Checks how system times are rounded and clamped, and how the two readings of a manual clock
 * move.
 */
#include "wall_clock.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(Clocks, UnixMillisecondsRoundDownAndClampAtEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // The input is 1999.999 ms, so rounding to nearest would give 2000.
  EXPECT_EQ(unix_ms_of(system_clock::time_point(1999ms + 999us)), 1999);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(-1ms)), 0);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(-1s)), 0);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

TEST(Clocks, ManualClockMovesBothReadingsTogether) {
  ManualClock c(5000);
  auto m0 = c.mono();
  c.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(c.wall_ms(), 5250);
  EXPECT_EQ(c.mono() - m0, std::chrono::milliseconds(250));
  // Setting the wall clock back leaves the monotonic reading alone, so its difference stays 250
  // ms.
  c.set_wall_ms(10);
  EXPECT_EQ(c.wall_ms(), 10);
  EXPECT_EQ(c.mono() - m0, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace vyr_core
