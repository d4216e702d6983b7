#include "runtime/locks.h"

namespace vyr_core::runtime::detail {

bool FairLock::try_acquire(bool exclusive) {
  if (writer_) return false;
  if (exclusive) {
    if (readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  ++readers_;
  return true;
}

void FairLock::release(bool exclusive) {
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant();
}

// Serves the queue from its head only, so nobody overtakes: a run of readers goes in
// together; a writer waits for the readers before it, and the readers after it wait too.
void FairLock::grant() {
  while (Waiter* w = waiters.front()) {
    if (!try_acquire(w->tag != 0)) return;
    waiters.wake(*w, true);
  }
}

}  // namespace vyr_core::runtime::detail
