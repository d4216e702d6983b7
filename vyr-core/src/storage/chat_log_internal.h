#pragma once
// What the event store's modules share of the chat logs: the lock held across a
// read-modify-write of a log, the open's summaries of the logs, and the plain read and
// write of one log file, for callers that hold the chat's lock from the read to the rename.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "storage/chat_log.h"
#include "storage/eventlog.h"
#include "storage/line_reader.h"
#include "text/utf8.h"

namespace spdlog {
class logger;
}

namespace vyr_core::storage::detail {

// The log target of the chat logs' reads and writes.
inline constexpr std::string_view kEventLogTarget = "vyr_core::storage::eventlog";
spdlog::logger& event_log_logger();

// A chat log of at least two of these is read by up to kMaxParseThreads threads, one per this
// many bytes.
inline constexpr std::size_t kParseBytesPerThread = 256 * 1024;
inline constexpr std::size_t kMaxParseThreads = 4;

inline bool is_kind(const ChatEventWire& event, ChatEventKind kind) {
  return event.type == chat_event_kind_name(kind);
}

// Holds one chat's lock for its life.
class ChatLock {
 public:
  ChatLock(EventLog& log, std::string_view chat_id)
      : mutex_(event_log_chat_lock(log, chat_id)), lock_(*mutex_) {}
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The file's device, inode, size and modification time, none when it cannot be looked at.
std::optional<LogFileState> file_state(const std::filesystem::path& path);
// The open's summary of the log at `path` while the file is still the one it read, with the
// same size and modification time; none otherwise.
std::optional<OpenedLogSummary> unchanged_log_summary(EventLog& log,
                                                      const std::filesystem::path& path);
// Drops the log's summary and closes the append's handle on it; called by every writer
// that rewrites or deletes the log, before it does (the append drops the summary alone).
void forget_log_summary(EventLog& log, const std::filesystem::path& path);

// Stops the closing of the store's idle append handles (log_append.cpp); called as the
// store is destroyed, before its handles are.
void stop_closing_idle_handles(EventLog& log);

// Whether the file's metadata can be read (false when it is absent).
bool metadata_readable(const std::filesystem::path& path);
// The paths of the folder's logs in listing order; empty when the folder is missing.
Result<std::vector<std::filesystem::path>> list_log_files(const std::filesystem::path& dir);

// The readers' warning for a line that is not UTF-8, which every reader of events skips
// (disk damage, not a torn write: the lines around it still hold their events).
void warn_line_not_utf8(const std::filesystem::path& log_path, std::size_t line_number);
// One log line (not blank) as the log's readers take it: none, after a warning naming the
// file and line, for a line that is not UTF-8, does not parse or has another wire version
// than 1.
std::optional<ChatEventWire> parse_log_event(std::string_view line,
                                             const std::filesystem::path& log_path,
                                             std::size_t line_number);
// Hands each event of `lines` to `each` in order, skipping blank lines and those
// parse_log_event refuses; `each` returns false to stop. A line cut at the reader's limit
// (LineReader::limit_line) is no event: its head goes to `cut`. The result says whether
// every line was read.
template <typename Each, typename Cut>
Result<bool> for_each_log_event(LineReader& lines, const std::filesystem::path& log_path,
                                Each&& each, Cut&& cut) {
  while (true) {
    auto line = lines.next_unchecked();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return true;
    if (lines.line_cut()) {
      cut(**line);
      continue;
    }
    if (is_blank(**line)) continue;
    if (auto event = parse_log_event(**line, log_path, lines.line_number())) {
      if (!each(std::move(*event))) return false;
    }
  }
}
// The same for a reader without a limit.
template <typename Each>
Result<bool> for_each_log_event(LineReader& lines, const std::filesystem::path& log_path,
                                Each&& each) {
  return for_each_log_event(lines, log_path, std::forward<Each>(each), [](std::string_view) {});
}
// The log's events as event_log_read_chat_file gives them; the caller holds the lock. A long
// log is read on up to `max_threads` threads (the caller's among them), unless a `limit`
// is given.
Result<std::vector<ChatEventWire>> read_log_events(const std::filesystem::path& log_path,
                                                   std::size_t max_threads,
                                                   const LogLineLimit* limit = nullptr);
// Writes the events, one line each, to "<log>.tmp", flushes it (events in it may have been
// acknowledged to a peer) and renames it over the log. Errors: "create <tmp>", the cause
// alone for a write or flush, "rename <tmp> -> <log>"; the temporary file then stays and
// the log is as it was.
Result<> write_log(const std::filesystem::path& log_path,
                   std::span<const ChatEventWire* const> events);

}  // namespace vyr_core::storage::detail
