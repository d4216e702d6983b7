/*
 * Reads the system's wall and monotonic clocks and offers both through one shared Clock object.
 */
#include "wall_clock.h"

namespace vyr_core {

std::int64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t now_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return now_unix_ms(); }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  // Built once on the first call, even when threads race, so callers share one object.
  static const SystemClock clock;
  return clock;
}

}  // namespace vyr_core
