/*
 * Keeps one process-wide registry of named spdlog loggers, their level filter and the sink they
 * share. A filter is parsed from comma-separated text, stored in the registry and applied both to
 * existing loggers and to those created later on first request. Because the loggers share one
 * distributing sink, a Capture can attach its own sink there and record what passes their levels
 * until it is destroyed. The registry mutex guards the filter and the logger map, while captured
 * records have a mutex of their own.
 */
#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vyr_core::log {

// Shared by a Capture and its sink, so the records stay alive as long as either holds them.
struct Capture::State {
  mutable std::mutex mu;
  std::vector<CapturedRecord> records;
};

namespace {

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::err},   {"off", Level::off},
  };
  for (auto [name, level] : kLevels) {
    // The sizes are compared first because std::equal reads as many characters from name as text
    // has. Only the input is lowered, so names in the table must be lower case.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<Capture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base class locks the sink's own mutex, but readers of the records take only this one, so
    // it is needed here too.
    std::lock_guard lock(state_->mu);
    // The message holds views that are valid only during this call, so name and payload are copied
    // into strings.
    state_->records.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()),
                               msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<Capture::State> state_;
};

// Process-wide logging state. Leaked on purpose: loggers are used from static
// destructors and detached threads until the very end of the process.
struct Registry {
  std::mutex mu;
  Filter filter;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return dist;
  }();
};

Registry& registry() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same
  // registry.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// The longest matching prefix decides, and the default applies when none matches. With a=info and
// a::b=debug, the target a::b::c gets debug and a::x gets info, while ab is not covered by a
// because a match must end at "::" or at the end of the name.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : targets) {
    bool covers =
        target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                             target.substr(prefix.size()).starts_with("::"));
    // With >= rather than >, the later of two entries for the same target wins.
    if (covers && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

// An item without '=' sets the default level, and one with it adds a target. "info, net=debug,"
// gives default info and net at debug; the empty item after the last comma is skipped. A single
// bad item rejects the whole text, so a filter is never half applied.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with only blanks and commas counts as no filter, not as a default one.
  if (!any) return std::nullopt;
  return filter;
}

Filter filter_from_env_value(const char* value) {
  if (value == nullptr) return Filter{};
  // Text that does not parse gives the same default filter as an unset variable.
  return parse_filter(value).value_or(Filter{});
}

void init_from_env() { set_filter(filter_from_env_value(std::getenv("SPDLOG_LEVEL"))); }

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // The filter is stored as well as applied, since a logger created later takes its level from it.
  r.filter = filter;
  for (auto& [name, lg] : r.loggers) lg->set_level(filter.level_for(name));
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    lg->set_level(r.filter.level_for(target));
    lg->flush_on(Level::warn);
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  // The reference stays valid after the lock is released, because loggers are not removed from the
  // map and the registry is never freed.
  return *it->second;
}

Capture::Capture()
    : state_(std::make_shared<State>()), sink_(std::make_shared<CaptureSink>(state_)) {
  // The distributing sink has its own lock, so the registry mutex is not taken. Loggers that
  // already exist reach the new sink at once.
  registry().sink->add_sink(sink_);
}

Capture::~Capture() { registry().sink->remove_sink(sink_); }

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, so callers can go through it while other threads keep
  // logging.
  return state_->records;
}

std::vector<std::string> Capture::texts(std::string_view target, Level level) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r.target == target && r.level == level) out.push_back(r.text);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace vyr_core::log
