#pragma once
// Taking the runtime files out of a downloaded ZIP archive held in memory.
//
// An entry is a candidate for a runtime file when it is a regular file (no link, no
// folder) whose stored path is safe: no NUL, no root or drive letter, no ".." component
// (with '/' or '\\' as the separator). Only its last component counts: the files may lie
// in any folder of the archive. The first candidate of each name wins.
//
// Nothing installed is touched until every file has been extracted whole: each goes to
// "<name>.installing" in the speech folder first, and only then are they renamed over the
// installed ones, in table order. A missing or damaged entry leaves the installed runtime
// as it was and removes the extracted temporaries.

#include <filesystem>
#include <span>
#include <string_view>

#include "bytes.h"
#include "errors.h"

namespace vyr_core::speech {

// Whether a stored entry path is safe to take a file from.
bool archive_entry_path_is_safe(std::string_view path);
// The last component of a stored path ('/' and '\\' both separate).
std::string_view archive_entry_file_name(std::string_view path);

// Installs `names` from the archive into `dir`. Errors: "open Whisper runtime archive",
// "Whisper runtime archive is missing <name>" (standing alone), "create Whisper runtime
// file", "extract Whisper runtime file", "install Whisper runtime file". Programs
// (`is_program`) get mode 0755, the rest 0644: a zip made elsewhere carries no modes.
Result<> install_runtime_files(ByteView archive, const std::filesystem::path& dir,
                               std::span<const std::string_view> names,
                               bool (*is_program)(std::string_view));

}  // namespace vyr_core::speech
