#pragma once
// The interface's event channel as the speech tests see it: every event kept as
// "<name> <payload JSON>", in the order sent.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/write.h"
#include "speech/interface_events.h"

namespace vyr_core::testing {

class RecordedInterfaceEvents final : public speech::InterfaceEvents {
 public:
  Result<> emit_interface_event(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + json::to_json_text(payload));
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads' "kind" texts, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      auto at = e.find("\"kind\":\"") + 8;
      out.push_back(e.substr(at, e.find('"', at) - at));
    }
    return out;
  }
  std::string last() const {
    auto all = events();
    return all.empty() ? "" : all.back();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace vyr_core::testing
