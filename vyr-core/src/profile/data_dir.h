#pragma once
// The data directory: the folder that holds one installation's state, and what its small
// JSON files have in common.
//
// Layout under the root: identity.json, settings.json, pairings.json, peers.json, the
// folders events/ and blobs/, and, named by their owners, desktop_prefs.json,
// pear-seed.txt, pear-public-key.txt, the window's .window-state.json and the lock file
// vyr.lock of the process working on the folder (data_dir_lock.h).
//
// The JSON files are records written pretty (two-space indentation, one member a line,
// keys in declaration order, no line feed after the closing brace) and read by the record
// rules of the JSON layer: white space only around the one value, exact keys, unknown keys
// skipped, a repeated or missing required key rejecting the whole text, the positional
// array form accepted. A file is always rewritten whole, through a temporary file beside
// it renamed over the old one, so that a crash, a full disk or another process reading at
// that moment sees the old file or the new one, never a part. A file that exists but
// does not read is never silently replaced: its loader warns and keeps its bytes beside it
// as "<name>.unreadable-<ms>".
//
// The folder and everything in it are private whatever the umask: the root and every
// folder made in it are 0700, every file 0600 (files.h), and a save never widens a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/codec.h"
#include "os/files.h"
#include "wall_clock.h"

namespace vyr_core {

namespace stdfs = std::filesystem;

// The identifier whose application data folder the desktop and the command line share.
inline constexpr std::string_view kAppIdentifier = "com.vyr.desktop";

// The fixed members of one data directory, each the root joined with its name.
struct DataDirPaths {
  stdfs::path root;
  stdfs::path identity;  // identity.json
  stdfs::path pairings;  // pairings.json
  stdfs::path peers;     // peers.json
  stdfs::path events;    // events/
  stdfs::path blobs;     // blobs/
  stdfs::path settings;  // settings.json

  friend bool operator==(const DataDirPaths&, const DataDirPaths&) = default;
};

// Joins the fixed names to the root; touches nothing on disk.
DataDirPaths data_dir_paths_new(stdfs::path root);

// The desktop's root: <application data folder>/com.vyr.desktop/vyr. Fails with "APPDATA
// is not set" when the platform finds no application data folder.
Result<stdfs::path> desktop_data_dir();
// The command line's root: $VYR_DATA_DIR when set, exactly as given (empty: every path
// relative to the working directory), else the desktop's.
Result<stdfs::path> cli_data_dir();
// Creates the root with every missing parent, each created folder 0700, and narrows a
// root that was already there to its owner (0755 becomes 0700; a root that cannot be
// narrowed is warned about and used as it is). Error: "create data dir <root>: <cause>",
// e.g. "create data dir /x/vyr: Not a directory" when the root or a parent is a file.
Result<> create_data_dir(const stdfs::path& root);

// How old a temporary file of an atomic save must be before the start-up sweep removes it:
// a save takes milliseconds, so one this old was left by a process killed midway.
inline constexpr std::int64_t kStaleTempFileAgeMs = 10 * 60 * 1000;

// Removes from the root the temporary files that a save killed midway left: regular files
// named as the atomic save names them (files.h) beside one of the root's saved files or
// the copies kept of unreadable ones, last modified more than kStaleTempFileAgeMs before
// `now_ms`. Nothing else is touched. Each removal is a debug record; a folder that cannot
// be listed and a file that cannot be removed are skipped.
void remove_stale_temp_files(const stdfs::path& root, std::int64_t now_ms);

// Writes a whole file in place (created or truncated), no temporary file, no flush.
using files::write_file_all;

// A new secret: 32 bytes of the secure random source in padded standard base64, always
// 44 characters.
std::string generate_secret_b64();
// A new random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();
// The wall clock of every record's time stamps is now_unix_ms (wall_clock.h).

// Replaces the whole file by `bytes` through a temporary file renamed over it (not
// flushed). Creates the missing parent folders first (0700). The file is 0600 afterwards,
// whatever its mode was. Errors are the bare I/O error.
Result<> write_data_file(const stdfs::path& path, std::string_view bytes);

// The same for a record in its pretty JSON form.
template <json::Encodable T>
Result<> write_json_data_file(const stdfs::path& path, const T& record) {
  std::string buffer;
  buffer.reserve(128);
  json::write_pretty(record, buffer);
  return write_data_file(path, buffer);
}

// The same for a document of one member, `key` holding `value` (a list file's root record
// written from the caller's list, without copying it into the record).
template <json::Encodable T>
std::string json_member_file_text(std::string_view key, const T& value) {
  std::string buffer;
  buffer.reserve(128);
  json::PrettyWriter w(buffer);
  json::pretty_json_begin_object(w);
  json::pretty_json_key(w, key, true);
  json::Codec<T>::write_pretty(value, w);
  json::pretty_json_end_object(w);
  return buffer;
}
template <json::Encodable T>
Result<> write_json_member_file(const stdfs::path& path, std::string_view key, const T& value) {
  return write_data_file(path, json_member_file_text(key, value));
}

// Reads a data file for its loader: none when the file does not exist, else its bytes
// (maybe none), or the bare read error when it exists but cannot be read.
Result<std::optional<std::string>> read_data_file(const stdfs::path& path);

// For a file that exists but could not be read (`why`): warns on `log_target` with the
// file, the cause and `consequence` (what the loader does now), and renames a regular file
// to "<name>.unreadable-<ms>" so that no later save replaces its content. True when the
// file is out of the way (renamed, or gone meanwhile).
bool set_aside_unreadable(const stdfs::path& path, const Error& why, std::string_view log_target,
                          std::string_view consequence);

// For a file whose bytes were read but hold no valid record: writes a copy of them as
// "<name>.unreadable-<ms>" (0600) and warns on `log_target` with the
// file, the reader's error (the text of found strings left out) and `consequence`.
// A copy already kept with the same bytes (the damage still there at a later start) is
// named in the warning instead of a new one. Returns the copy's path, or the error of
// writing it (which the warning also names).
Result<stdfs::path> keep_unreadable_copy(const stdfs::path& path, std::string_view bytes,
                                         const Error& why, std::string_view log_target,
                                         std::string_view consequence);

// The loading of a file that a save rewrites from memory (pairings, peers): none when it is
// absent or empty; none too, after keep_unreadable_copy, when it holds no valid `Doc`; the
// read error, after set_aside_unreadable, when it exists but cannot be read.
template <json::Encodable Doc>
Result<std::optional<Doc>> load_kept_json_file(const stdfs::path& path, std::string_view log_target,
                                               std::string_view consequence) {
  auto bytes = read_data_file(path);
  if (!bytes) {
    set_aside_unreadable(path, bytes.error(), log_target, consequence);
    return std::unexpected(std::move(bytes.error()));
  }
  if (!*bytes || (*bytes)->empty()) return std::optional<Doc>();
  auto doc = json::from_text<Doc>(**bytes);
  if (!doc) {
    (void)keep_unreadable_copy(path, **bytes, doc.error(), log_target, consequence);
    return std::optional<Doc>();
  }
  return std::optional<Doc>(std::move(*doc));
}

}  // namespace vyr_core
