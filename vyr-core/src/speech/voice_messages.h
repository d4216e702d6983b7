#pragma once
// Voice messages as the speech commands read them: the blob a voice reference names.
// Reading the message and recording its transcript go through storage/authoring.h.

#include <optional>
#include <string>
#include <string_view>

namespace vyr_core::speech {

// The 64 hex digits (either case, as written) of exactly "voice/<64 hex>.m4a"; else none.
std::optional<std::string> voice_file_blob_hash(std::string_view reference);

}  // namespace vyr_core::speech
