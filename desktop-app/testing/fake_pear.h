#pragma once
// A Pear worker module for tests: launches count, readiness is scripted, stops are recorded.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"

namespace vyr_desktop::testing {

class FakePearWorker : public PearWorker {
 public:
  bool usable() const override { return alive.load(); }
  std::atomic<bool> alive{true};
  std::atomic<int> stops{0};
};

struct FakePear {
  enum class Readiness { kReady, kNever, kFails, kStops };
  std::atomic<Readiness> readiness{Readiness::kReady};
  std::optional<std::string> launch_error;  // set before use
  std::atomic<int> launches{0};
  std::mutex mutex;
  std::string last_url;
  std::shared_ptr<FakePearWorker> last;

  // Deps over this fake with the given limits; the fake must outlive them.
  PearDeps deps(std::chrono::milliseconds ready_limit = std::chrono::milliseconds(200),
                std::chrono::milliseconds stop_limit = std::chrono::milliseconds(50));
};

}  // namespace vyr_desktop::testing
