#include "storage/chat_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "json/payload.h"
#include "log.h"
#include "os/file_handle.h"
#include "os/files.h"
#include "records/chat_event_line.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/line_reader.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using detail::kMaxParseThreads;
using detail::kParseBytesPerThread;

// A read's warnings are the event store's: they keep its target, which log filters and
// tests name.
using detail::kEventLogTarget;
constexpr std::string_view kLogExtension = ".ndjson";
constexpr std::size_t kWriteChunkBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 1024 * 1024;

using detail::event_log_logger;

using detail::is_kind;

std::span<std::uint8_t> as_writable_bytes(char* data, std::size_t n) {
  return {reinterpret_cast<std::uint8_t*>(data), n};
}

// A long log as read_log_events gives it, with the same lines, events, warnings and errors
// as the line reader's loop, but read whole in large reads: its lines are checked, and those
// in the writer's form read, on a few threads; then every line is taken in file order, the
// others (a line that is not UTF-8 among them) through the loop's own reader. A failed read
// gives the warnings of the whole lines before it, as the loop would, and then its error.
Result<std::vector<ChatEventWire>> read_long_log(files::FileHandle& file, std::size_t bytes,
                                                 const stdfs::path& log_path,
                                                 std::size_t max_threads) {
  // Left unfilled: every byte kept is read into it. One byte more than the file, so that
  // its end is met without growing.
  std::size_t capacity = bytes + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0;
  Result<> read = {};
  for (;;) {
    if (filled == capacity) {  // grown meanwhile
      auto larger = std::make_unique_for_overwrite<char[]>(capacity + kReadBytes);
      std::memcpy(larger.get(), buffer.get(), filled);
      buffer = std::move(larger);
      capacity += kReadBytes;
    }
    const std::size_t want = std::min(kReadBytes, capacity - filled);
    auto got = file.read_some(as_writable_bytes(buffer.get() + filled, want));
    if (!got) {
      read = std::unexpected(std::move(got.error()));
      break;
    }
    if (*got == 0) break;
    filled += *got;
  }

  // The lines, each without its line feed and a carriage return before it. After a failed
  // read the cut line at the end is not one.
  std::vector<std::string_view> lines;
  const std::string_view all(buffer.get(), filled);
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t lf = all.find('\n', start);
    if (lf == std::string_view::npos && !read) break;
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf;
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }

  enum : std::uint8_t { kBlank, kOther, kRead };
  std::vector<std::uint8_t> state(lines.size(), kOther);
  std::vector<ChatEventWire> events(lines.size());
  const std::size_t threads =
      std::min<std::size_t>({max_threads, bytes / kParseBytesPerThread,
                             std::max(1u, std::thread::hardware_concurrency())});
  auto work = [&](std::size_t part) {
    const std::size_t n = lines.size();
    for (std::size_t i = n * part / threads; i < n * (part + 1) / threads; ++i) {
      // Left to the loop's reader, which warns: the scan would take some for events.
      if (!utf8_is_valid(lines[i])) continue;
      if (is_blank(lines[i])) {
        state[i] = kBlank;
      } else if (auto view = chat_event_line_scan(lines[i]); view && view->v == 1) {
        chat_event_wire_assign(*view, events[i]);
        state[i] = kRead;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    switch (state[i]) {
      case kBlank:
        break;
      case kRead:
        if (kept != i) events[kept] = std::move(events[i]);
        ++kept;
        break;
      default:
        if (auto event = detail::parse_log_event(lines[i], log_path, i + 1))
          events[kept++] = std::move(*event);
    }
  }
  if (!read) return std::unexpected(std::move(read.error()));
  events.resize(kept);
  return events;
}

}  // namespace

spdlog::logger& detail::event_log_logger() { return log::logger(kEventLogTarget); }

Result<> sync_file_data(files::FileHandle& file, const stdfs::path&) { return file.sync_data(); }

std::size_t ChatMessagePairHash::operator()(const ChatMessagePair& p) const noexcept {
  std::size_t a = std::hash<std::string>{}(p.first);
  std::size_t b = std::hash<std::string>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Result<std::vector<ChatEventWire>> event_log_read_chat_file(EventLog& log, std::string_view chat_id,
                                                            const LogLineLimit* limit) {
  stdfs::path path = event_log_chat_path(log, chat_id);
  if (!detail::metadata_readable(path)) return std::vector<ChatEventWire>{};
  detail::ChatLock lock(log, chat_id);
  return detail::read_log_events(path, kMaxParseThreads, limit);
}

Result<std::vector<std::string>> event_log_list_chat_ids(const EventLog& log) {
  return event_log_list_chat_ids_in(log.events_dir());
}

Result<std::vector<std::string>> event_log_list_chat_ids_in(const stdfs::path& events_dir) {
  auto paths = detail::list_log_files(events_dir);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const stdfs::path& p : *paths) {
    std::string stem = p.stem().native();
    if (utf8_is_valid(stem)) out.push_back(std::move(stem));
  }
  return out;
}

EventLog::~EventLog() { detail::stop_closing_idle_handles(*this); }

std::shared_ptr<std::mutex> event_log_chat_lock(EventLog& log, std::string_view chat_id) {
  // Keyed by the stem: identifiers that share a file must share its lock.
  std::string stem = chat_log_file_stem(chat_id);
  std::lock_guard lock(log.chat_locks_mutex_);
  auto [it, inserted] = log.chat_locks_.try_emplace(std::move(stem));
  if (inserted) it->second = std::make_shared<std::mutex>();
  return it->second;
}

stdfs::path event_log_chat_path(const EventLog& log, std::string_view chat_id) {
  std::string name = chat_log_file_stem(chat_id);
  name += kLogExtension;
  return log.events_dir() / name;
}

std::string chat_log_file_stem(std::string_view chat_id) {
  std::string stem;
  stem.reserve(chat_id.size());
  for (char ch : chat_id) {
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      stem.push_back(ch);
    } else if ((c & 0xC0) != 0x80) {
      // One '_' per character: continuation bytes belong to the character before.
      stem.push_back('_');
    }
  }
  return stem;
}

std::optional<std::string_view> event_message_id(const ChatEventWire& event) {
  if (!is_kind(event, ChatEventKind::MessageCreated) &&
      !is_kind(event, ChatEventKind::MessageEdited) &&
      !is_kind(event, ChatEventKind::MessageTombstoned))
    return std::nullopt;
  if (const std::string* text = event.payload.text()) {
    // Read from the kept text: a string without escapes is its own bytes.
    auto id = json::find_member_text(*text, "id");
    if (!id) id = json::find_member_text(*text, "messageId");
    if (!id || id->front() != '"') return std::nullopt;
    if (id->find('\\') == std::string_view::npos) return id->substr(1, id->size() - 2);
  }
  if (const json::Value* id = event.payload.find("id")) {
    if (id->is_string()) return std::string_view(id->as_string());
    return std::nullopt;
  }
  if (const json::Value* id = event.payload.find("messageId"); id && id->is_string())
    return std::string_view(id->as_string());
  return std::nullopt;
}

namespace detail {

std::optional<LogFileState> file_state(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return LogFileState{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<OpenedLogSummary> unchanged_log_summary(EventLog& log, const stdfs::path& path) {
  std::optional<OpenedLogSummary> kept;
  {
    std::lock_guard lock(log.opened_logs.mutex);
    auto it = log.opened_logs.value.find(path.native());
    if (it == log.opened_logs.value.end()) return std::nullopt;
    kept = it->second;
  }
  if (file_state(path) != kept->file) return std::nullopt;
  return kept;
}

void forget_log_summary(EventLog& log, const stdfs::path& path) {
  {
    std::lock_guard lock(log.opened_logs.mutex);
    log.opened_logs.value.erase(path.native());
  }
  std::lock_guard lock(log.append_handles.mutex);
  log.append_handles.value.erase(path.native());
}

bool metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<stdfs::path>> list_log_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  if (!metadata_readable(dir)) return out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (p.extension().native() == kLogExtension) out.push_back(p);
  }
  if (ec) return fail(ec);
  return out;
}

Result<std::vector<ChatEventWire>> read_log_events(const stdfs::path& log_path,
                                                   std::size_t max_threads,
                                                   const LogLineLimit* limit) {
  std::vector<ChatEventWire> events;
  auto file = files::FileHandle::open_read(log_path);
  if (!file) {
    // Deleted since it was seen (a chat archived meanwhile): the chat has no log.
    std::error_code ec;
    if (!stdfs::exists(log_path, ec) && !ec) return events;
    return std::unexpected(std::move(file.error()));
  }
  const auto bytes = file->size();
  // The long log's reader holds the whole file: not with a limit.
  if (limit || !bytes || *bytes < 2 * kParseBytesPerThread) {
    LineReader lines(std::move(*file));
    if (limit) lines.limit_line(limit->bytes);
    auto read = for_each_log_event(
        lines, log_path,
        [&](ChatEventWire event) {
          events.push_back(std::move(event));
          return true;
        },
        [&](std::string_view head) {
          if (limit && limit->cut) limit->cut(lines.line_number(), head, lines.line_bytes());
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return events;
  }
  return read_long_log(*file, static_cast<std::size_t>(*bytes), log_path,
                       std::max<std::size_t>(max_threads, 1));
}

void warn_line_not_utf8(const stdfs::path& log_path, std::size_t line_number) {
  event_log_logger().warn("skipping malformed event in {} line {}: {}", log_path.string(),
                          line_number, kNotUtf8);
}

std::optional<ChatEventWire> parse_log_event(std::string_view line, const stdfs::path& log_path,
                                             std::size_t line_number) {
  if (!utf8_is_valid(line)) {
    warn_line_not_utf8(log_path, line_number);
    return std::nullopt;
  }
  auto event = chat_event_wire_parse_line(line);
  if (!event) {
    event_log_logger().warn("skipping malformed event in {} line {}: {}", log_path.string(),
                            line_number, event.error());
    return std::nullopt;
  }
  if (event->v != 1) {
    event_log_logger().warn("skipping event with unknown wire version {} in {} line {}", event->v,
                            log_path.string(), line_number);
    return std::nullopt;
  }
  return std::move(*event);
}

Result<> write_log(const stdfs::path& log_path, std::span<const ChatEventWire* const> events) {
  stdfs::path tmp = log_path;
  tmp += ".tmp";
  auto file = files::FileHandle::create_write(tmp);
  if (!file)
    return std::unexpected(std::move(file.error()).context(fmt::format("create {}", tmp.string())));
  std::string buf;
  buf.reserve(kWriteChunkBytes + 4096);
  for (std::size_t i = 0; i < events.size(); ++i) {
    chat_event_wire_write_json(*events[i], buf);
    buf.push_back('\n');
    if (buf.size() >= kWriteChunkBytes || i + 1 == events.size()) {
      if (auto r = file->write_all(as_bytes(buf)); !r) return r;
      buf.clear();
    }
  }
  // The log it replaces may hold acknowledged events that only this file keeps after the
  // rename.
  if (auto r = file->sync_data(); !r) return r;
  if (auto r = file->close(); !r) return r;
  // Rename over the old log, never delete it first: a crash at any point leaves the old
  // log or the new one, never neither.
  if (auto r = files::replace_file(tmp, log_path, false); !r)
    return std::unexpected(std::move(r.error()).context(
        fmt::format("rename {} -> {}", tmp.string(), log_path.string())));
  return {};
}

}  // namespace detail
}  // namespace vyr_core::storage
