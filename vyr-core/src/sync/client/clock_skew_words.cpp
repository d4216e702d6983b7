/*
 * Builds one sentence from a refusal: the amount, the direction, whose messages wait and until
 * when. Skew and waiting stamp are optional, and each has its own fallback wording.
 */
#include "sync/client/clock_skew_words.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace vyr_core::sync {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

std::string counted(std::int64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

// To the nearest whole unit, in the largest unit that is at least one.
std::string amount_text(std::int64_t ms) {
  // The unit is chosen before rounding, and adding half a unit rounds to nearest: 36 hours gives
  // "2 days", but 59 minutes 40 seconds gives "60 minutes", not "1 hour".
  if (ms >= kDayMs) return counted((ms + kDayMs / 2) / kDayMs, "day");
  if (ms >= kHourMs) return counted((ms + kHourMs / 2) / kHourMs, "hour");
  // Below 30 seconds the division gives 0, which the floor lifts to "1 minute".
  return counted(std::max<std::int64_t>(1, (ms + kMinuteMs / 2) / kMinuteMs), "minute");
}

std::string utc_minute(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  char text[32];
  // When strftime returns 0 the buffer's contents are unspecified, so the raw number is shown
  // instead.
  if (unix_ms < 0 || !::gmtime_r(&seconds, &utc) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0)
    return fmt::format("{} ms", unix_ms);
  return text;
}

}  // namespace

std::string describe_clock_skew(const ClockSkewRefusal& r) {
  const bool ahead = r.direction == ClockSkewDirection::kAhead;
  const std::string amount = r.skewMs ? amount_text(*r.skewMs) : "more than 5 minutes";
  const std::string whose = ahead ? std::string("its") : r.peerName + "'s";
  // An empty string here also selects the sentence's ending, since "then" needs a date to refer
  // to.
  const std::string from =
      r.earliestWaiting ? " from " + utc_minute(r.earliestWaiting->physicalMs) : std::string();
  return fmt::format("this device's clock is {} {} {}: {} messages{} wait until {}", amount,
                     ahead ? "ahead of" : "behind", r.peerName, whose, from,
                     from.empty() ? "the clocks agree" : "then");
}

}  // namespace vyr_core::sync
