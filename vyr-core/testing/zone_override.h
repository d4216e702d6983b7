#pragma once
// Sets TZ for the life of the value, then puts the old one back: times shown as local
// times are tested in fixed zones.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vyr_core::testing {

class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneOverride() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneOverride(const ZoneOverride&) = delete;
  ZoneOverride& operator=(const ZoneOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vyr_core::testing
