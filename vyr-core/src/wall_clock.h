#pragma once
// Injectable clocks: the wall clock (milliseconds since the Unix epoch) that stamps
// records, and the monotonic clock that measures time-outs and back-offs. Code that
// waits or stamps takes a `const Clock&`, so tests drive time with `ManualClock`.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vyr_core {

// The system wall clock as signed milliseconds since 1970-01-01 UTC, rounded down;
// 0 when the system clock stands before the epoch. Never fails, takes no lock.
std::int64_t now_unix_ms();

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual std::int64_t wall_ms() const = 0;
  virtual MonoTime mono() const = 0;
};

// The real clocks.
const Clock& system_clock();

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  std::int64_t wall_ms() const override { return wall_ms_.load(); }
  MonoTime mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }

  void advance(std::chrono::milliseconds d) {
    wall_ms_ += d.count();
    mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ns_{0};
};

// Milliseconds since the epoch for a system time point, 0 before the epoch.
std::int64_t unix_ms_of(std::chrono::system_clock::time_point t);

}  // namespace vyr_core
