#pragma once
// When a session writes a raised watermark to disk. A watermark only decides what a peer
// is offered again when it next connects: the events themselves are in the log before
// any watermark moves past them, and an event offered again is known by its identifier,
// stored no second time and only acknowledged. So a watermark saved a little late costs
// at worst a few events sent again after a crash, while a save after every event of a
// catch-up (a file rewritten and renamed each time) costs far more than the event.
//
// The session saves a raised watermark at once when it saved none within
// kWatermarkSavePeriod; otherwise the raise stays in memory until `due_at`, when the session
// saves it, and the session saves what is pending as it ends: on its exit path without
// suspending, since a stop may have cancelled the task already and a cancelled task's next
// wait fails at once. One task owns a WatermarkSaves.

#include <chrono>
#include <optional>

namespace vyr_core::sync {

inline constexpr std::chrono::milliseconds kWatermarkSavePeriod{250};

class WatermarkSaves {
 public:
  // A watermark was raised in memory. True: save it now (counted as the save); false:
  // it is pending.
  bool save_now();
  // True once for a pending raise, which the caller then saves.
  bool take_pending();
  bool pending() const { return pending_; }
  // When a pending raise is to be saved; none while none is pending.
  std::optional<std::chrono::steady_clock::time_point> due_at() const {
    if (!pending_) return std::nullopt;
    return last_save_ + kWatermarkSavePeriod;
  }

 private:
  std::chrono::steady_clock::time_point last_save_;
  bool pending_ = false;
};

}  // namespace vyr_core::sync
