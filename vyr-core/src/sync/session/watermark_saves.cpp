/*
 * Paces saves on the steady clock; each method that returns true restarts the period.
 */
#include "sync/session/watermark_saves.h"

namespace vyr_core::sync {

bool WatermarkSaves::save_now() {
  const auto now = std::chrono::steady_clock::now();
  // last_save_ starts at the clock's epoch, so a first raise normally saves at once.
  if (now - last_save_ >= kWatermarkSavePeriod) {
    last_save_ = now;
    pending_ = false;
    return true;
  }
  pending_ = true;
  return false;
}

bool WatermarkSaves::take_pending() {
  if (!pending_) return false;
  pending_ = false;
  last_save_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace vyr_core::sync
