#pragma once
// A clock skew refusal (clock_skews.h) in words a person understands, as lastError, the
// window and the command line's sync line show it: "this device's clock is 2 days ahead of
// Desk: its messages from 2026-12-20 14:03 UTC wait until then". Dates are UTC: the text is
// stored, and read on devices in other zones.

#include <string>

#include "sync/client/clock_skews.h"

namespace vyr_core::sync {

// "this device's clock is <amount> ahead of <peer>: its messages from <date> wait until
// then", or "... behind <peer>: <peer>'s messages from <date> ..."; the amount is "more than
// 5 minutes" when it is not known, and "from <date>" is left out without a waiting stamp.
std::string describe_clock_skew(const ClockSkewRefusal& refusal);

}  // namespace vyr_core::sync
