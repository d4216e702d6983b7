/*
 * Checks whole sentences from describe_clock_skew in a table of refusals, covering both
 * directions, a known and an unknown skew, and a present and an absent waiting stamp.
 */
#include "sync/client/clock_skew_words.h"

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
// 2026-12-20 14:03:30 UTC.
constexpr std::int64_t kWaiting = 1797775410000;

// Leaving out waiting_ms keeps earliestWaiting unset, which selects the "until the clocks agree"
// ending. The counter 0 and node "n" are fillers, as the wording reads only physicalMs.
ClockSkewRefusal refusal(ClockSkewDirection d, std::optional<std::int64_t> skew,
                         std::optional<std::int64_t> waiting_ms) {
  ClockSkewRefusal r{.direction = d, .skewMs = skew, .peerName = "Desk"};
  if (waiting_ms) r.earliestWaiting = HlcTimestamp{*waiting_ms, 0, "n"};
  return r;
}

TEST(ClockSkewWords, SayWhichClockLeadsByHowMuchAndUntilWhenEventsWait) {
  using D = ClockSkewDirection;
  struct Case {
    ClockSkewRefusal r;
    std::string words;
  };
  // The extra 3 minutes in the first case must vanish in rounding, while a day and a half must
  // round up to 2 days. The stamp's 30 seconds must be cut off: 14:03:30 reads 14:03, not 14:04. A
  // single day checks the singular.
  const Case cases[] = {
      {refusal(D::kAhead, 2 * kDay + 3 * kMinute, kWaiting),
       "this device's clock is 2 days ahead of Desk: its messages from 2026-12-20 14:03 UTC "
       "wait until then"},
      {refusal(D::kAhead, std::nullopt, kWaiting),
       "this device's clock is more than 5 minutes ahead of Desk: its messages from 2026-12-20 "
       "14:03 UTC wait until then"},
      {refusal(D::kBehind, 2 * kDay, kWaiting),
       "this device's clock is 2 days behind Desk: Desk's messages from 2026-12-20 14:03 UTC "
       "wait until then"},
      // Rounded to the nearest unit, in the largest unit that is at least one.
      {refusal(D::kBehind, kDay + 12 * 60 * kMinute, kWaiting),
       "this device's clock is 2 days behind Desk: Desk's messages from 2026-12-20 14:03 UTC "
       "wait until then"},
      {refusal(D::kBehind, 90 * kMinute, std::nullopt),
       "this device's clock is 2 hours behind Desk: Desk's messages wait until the clocks "
       "agree"},
      {refusal(D::kAhead, 6 * kMinute, std::nullopt),
       "this device's clock is 6 minutes ahead of Desk: its messages wait until the clocks "
       "agree"},
      {refusal(D::kAhead, kDay, kWaiting),
       "this device's clock is 1 day ahead of Desk: its messages from 2026-12-20 14:03 UTC wait "
       "until then"},
  };
  // EXPECT_EQ doesn't stop the test, so one wrong sentence still lets the later cases run.
  for (const Case& c : cases) EXPECT_EQ(describe_clock_skew(c.r), c.words);
}

}  // namespace
}  // namespace vyr_core::sync
