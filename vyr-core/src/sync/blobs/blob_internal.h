#pragma once
// What the blob store shares with blob transfers, the folder's housekeeping and tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.h"

namespace vyr_core::sync::detail {

// The extension of a media type: "m4a", "jpg", otherwise "bin". Callers check the media
// type first; the fallback only keeps the mapping total.
std::string_view blob_extension(std::string_view media_type);

// "bad hash: <hash>" or "bad media type: <type>", the hash checked first.
Result<> check_blob_name(std::string_view hash, std::string_view media_type);

// A path as error texts show it: between double quotes, every backslash doubled.
std::string quoted_path(const std::filesystem::path& path);

// The entry's last modification as milliseconds since the Unix epoch, rounded down, as the
// listing reports it (following links); none when it cannot be read.
std::optional<std::int64_t> modified_unix_ms(const std::filesystem::directory_entry& entry);

// `now_ms` minus `age`, or none when that falls below the representable range.
std::optional<std::int64_t> unix_ms_before(std::int64_t now_ms, std::chrono::milliseconds age);

// A fresh random version-4 UUID, hyphenated, lower case.
std::string random_uuid();

// The rename step of `move_into_place`; tests substitute one that fails.
using RenameFn = std::error_code (*)(const std::filesystem::path& from,
                                     const std::filesystem::path& to);
// Renames, replacing what is at `to`.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Moves a finished temporary file to the blob's final name, replacing what is there.
// When the rename fails, the bytes are copied to `second_temp` (a fresh name in the same
// folder) and that file is renamed instead, so the final name never holds a partial
// file; the rename's error is then logged at debug level and dropped. On failure the
// target is as it was and both temporaries are deleted (errors ignored). After a
// successful copy, failing to delete `temp` is the result although the blob is in place.
Result<> move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target,
                         const std::filesystem::path& second_temp,
                         RenameFn rename = rename_replacing);

}  // namespace vyr_core::sync::detail
