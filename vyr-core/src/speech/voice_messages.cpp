/*
 * Extracts the blob hash from a voice reference by checking its length, then both ends, then the
 * digits between.
 */
#include "speech/voice_messages.h"

#include <cctype>

namespace vyr_core::speech {

std::optional<std::string> voice_file_blob_hash(std::string_view reference) {
  constexpr std::string_view kPrefix = "voice/";
  constexpr std::string_view kSuffix = ".m4a";
  // 6 + 64 + 4 = 74 characters exactly, so the two ends cannot overlap and the substr stays in
  // range.
  if (reference.size() != kPrefix.size() + 64 + kSuffix.size()) return std::nullopt;
  if (!reference.starts_with(kPrefix) || !reference.ends_with(kSuffix)) return std::nullopt;
  auto hash = reference.substr(kPrefix.size(), 64);
  for (char c : hash)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(hash);
}

}  // namespace vyr_core::speech
