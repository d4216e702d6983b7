#pragma once
// The one thing the speech commands need of the window shell: sending a named event with
// a JSON object to the interface. The shell implements it over its application handle;
// tests record the calls.

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors.h"
#include "json/value.h"

namespace vyr_core::speech {

class InterfaceEvents {
 public:
  virtual ~InterfaceEvents() = default;
  // Sends `payload` (an object; written with its keys in alphabetical order) as event
  // `name`. May be called from any thread. A failure to deliver is returned; the speech
  // code discards it.
  virtual Result<> emit_interface_event(std::string_view name, const json::Value& payload) = 0;
};

inline constexpr std::string_view kTranscriptionEvent = "transcription-event";

// The "transcription-event" payloads.
json::Value download_progress_event(std::optional<std::string_view> stage, std::uint64_t written,
                                    std::uint64_t total);
json::Value download_complete_event();
json::Value download_error_event(std::string_view message);

}  // namespace vyr_core::speech
