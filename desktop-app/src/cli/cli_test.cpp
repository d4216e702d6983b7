#include "cli/cli.h"

#include <string>

#include <gtest/gtest.h>

#include "zone_override.h"

namespace vyr_desktop {
namespace {

// The zones are POSIX rules, so no zone database is needed; the second has summer time.
TEST(FormatLocalDateTime, ShowsTheLocalDateAndTimeWithTheZone) {
  struct Case {
    const char* zone;
    std::int64_t ms;
    const char* shown;
  };
  for (const Case& c : {
           Case{"UTC0", 1797488079100, "2026-12-17 06:14 UTC"},
           Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1797488079100, "2026-12-17 07:14 CET"},
           Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1782900000000, "2026-07-01 12:00 CEST"},
           Case{"UTC0", 0, "1970-01-01 00:00 UTC"},
           // Not a time a clock gives: the number as it is.
           Case{"UTC0", -5, "-5"},
       }) {
    vyr_core::testing::ZoneOverride zone(c.zone);
    EXPECT_EQ(format_local_date_time(c.ms), c.shown) << c.zone << " " << c.ms;
  }
}

}  // namespace
}  // namespace vyr_desktop
