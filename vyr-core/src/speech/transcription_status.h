#pragma once
// The reply of `transcription_status`: the state of speech transcription on this device.
// The reply is written once as compact text, keys in table order, absent values as
// null, and never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vyr_core {

// The state of speech transcription on this device (reply of `transcription_status`).
struct TranscriptionStatus {
  bool cliPresent = false;
  std::optional<std::string> runtimeVersion;
  bool modelPresent = false;
  std::optional<std::uint64_t> modelSizeBytes;
  std::string modelId;
  std::string modelLabel;
  std::vector<std::string> cachedModelIds;
  std::uint64_t unusedModelBytes = 0;
  std::string dir;
  bool ffmpegPresent = false;
};

constexpr auto json_record(json::Tag<TranscriptionStatus>) {
  using T = TranscriptionStatus;
  return json::record<T>(
      "TranscriptionStatus", json::required("cliPresent", &T::cliPresent),
      json::optional("runtimeVersion", &T::runtimeVersion),
      json::required("modelPresent", &T::modelPresent),
      json::optional("modelSizeBytes", &T::modelSizeBytes), json::required("modelId", &T::modelId),
      json::required("modelLabel", &T::modelLabel),
      json::required("cachedModelIds", &T::cachedModelIds),
      json::required("unusedModelBytes", &T::unusedModelBytes), json::required("dir", &T::dir),
      json::required("ffmpegPresent", &T::ffmpegPresent));
}

inline std::string transcription_status_reply(const TranscriptionStatus& status) {
  std::string out;
  json::write(status, out);
  return out;
}

}  // namespace vyr_core
