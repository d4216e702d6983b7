#pragma once
// Whole-file helpers for the data directory. Errors are the operating system's text
// without context; callers add the path they were working on.
//
// Everything these helpers create is owner-only unless the caller names another mode:
// folders 0700, files 0600, requested so from the system at creation (the umask can only
// narrow a file's mode, never widen it), so that a profile stays private under any umask.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace vyr_core::files {

namespace stdfs = std::filesystem;

// The owner-only modes of the data directory, its folders and its files.
inline constexpr stdfs::perms kOwnerOnlyFile = stdfs::perms::owner_read | stdfs::perms::owner_write;
inline constexpr stdfs::perms kOwnerOnlyDir = stdfs::perms::owner_all;
// For a file the user names outside the data directory: 0666 less the umask, as any
// program the user runs would make it.
inline constexpr stdfs::perms kUserFile = stdfs::perms(0666);

// Reads a whole file.
Result<std::string> read_file(const stdfs::path& path);

// Creates a folder and every missing parent. Each folder this call creates gets exactly
// `mode`, whatever the umask; folders that were already there keep theirs.
Result<> create_dirs(const stdfs::path& path, stdfs::perms mode = kOwnerOnlyDir);

// Opens the file (created 0600, or truncated) and writes all bytes; no temporary file, no
// flush.
Result<> write_file_all(const stdfs::path& path, std::string_view bytes);

struct AtomicWrite {
  // The temporary file; by default "<target>.tmp-<random>", beside the target so that
  // the rename never crosses a file system.
  std::optional<stdfs::path> temp_path;
  // When the rename fails, copy the temporary file over the target, then delete it.
  bool copy_fallback = false;
  // The file's mode, exactly (the umask does not apply). Without it a new file is 0600
  // and a replaced one keeps the mode it had.
  std::optional<stdfs::perms> mode;
  // fsync the temporary file before the rename, and the folder after it.
  bool flush = false;
};

// Writes the bytes to a temporary file beside `target` and renames it over the target:
// a reader sees the old content or the new, never a part. On failure the target is as
// it was and the temporary file is removed (unless it was named by the caller and the
// rename failed without a fallback: then it stays, as the caller may want to inspect it).
Result<> write_file_atomic(const stdfs::path& target, std::string_view bytes,
                           const AtomicWrite& how = {});

// Renames `from` over `to`; with `copy_fallback`, a failed rename becomes a copy of
// `from` over `to` followed by deleting `from` (the rename's own error is dropped).
Result<> replace_file(const stdfs::path& from, const stdfs::path& to, bool copy_fallback);

// A fresh name beside `target`: "<target>.tmp-<16 hex digits>".
stdfs::path temp_path_beside(const stdfs::path& target);

// The target's file name when `file_name` has the form temp_path_beside gives it (16
// lower-case hex digits after ".tmp-", a target name before it); none otherwise.
std::optional<std::string_view> temp_target_name(std::string_view file_name);

}  // namespace vyr_core::files
