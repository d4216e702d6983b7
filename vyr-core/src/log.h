#pragma once
// Logging: one spdlog logger per target ("vyr_core::storage::eventlog", ...), all writing
// to one shared sink so that tests can capture every record with its target.
//
// The level of each target comes from a filter in the environment variable SPDLOG_LEVEL:
// a comma-separated list of a default level and `target=level` items, for example
// "info,vyr_core::sync::server=debug". A target item also covers the targets below it
// ("vyr_core::sync=debug" covers "vyr_core::sync::server"); the longest match wins.
// A missing or unparsable filter means "info" for everything.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace vyr_core::log {

using Level = spdlog::level::level_enum;

struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // target prefix, level

  Level level_for(std::string_view target) const;
};

// Parses a filter text; nullopt when any item does not parse.
std::optional<Filter> parse_filter(std::string_view text);
// The filter for an environment value that may be missing: "info" unless it parses.
Filter filter_from_env_value(const char* value);

// Reads SPDLOG_LEVEL and applies it to every logger, present and future.
void init_from_env();
// Applies a filter to every logger, present and future.
void set_filter(const Filter& filter);

// The logger of one target, created on first use with the current filter's level.
// Thread-safe; the reference stays valid for the life of the process.
spdlog::logger& logger(std::string_view target);

struct CapturedRecord {
  std::string target;
  Level level;
  std::string text;
};

// Collects every record logged while it lives (in addition to the normal output).
// For tests: `log::Capture cap; ...; EXPECT_EQ(cap.records()[0].text, "...")`.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records of one target and level, texts only.
  std::vector<std::string> texts(std::string_view target, Level level) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace vyr_core::log
