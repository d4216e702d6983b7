#include "storage/eventlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "chat_event_line.h"
#include "file_handle.h"
#include "files.h"
#include "log.h"
#include "message_tombstone.h"
#include "storage/eventlog_internal.h"
#include "storage/line_reader.h"
#include "storage/tombstones.h"
#include "utf8.h"

namespace vyr_core {
namespace {

// A payload checked as the event reader checks it, but never built or copied: the index
// keeps only the identifier of each line.
struct CheckedPayload {};

}  // namespace

template <>
struct json::Codec<CheckedPayload> {
  static void write(const CheckedPayload&, std::string& out) { out += "null"; }
  static bool read(TextReader& r, CheckedPayload&) {
    std::string_view text;
    return r.read_canonical(text) || r.check_value();
  }
};

}  // namespace vyr_core

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

// A log line as the index reads it: it reads exactly when the line reads as a ChatEventWire
// (the same fields, rules and order), payload included.
struct IndexedLine {
  std::uint32_t v = 0;
  std::string type;
  std::string eventId;
  sync::HlcTimestamp hlc;
  std::string originDevice;
  std::string chatId;
  std::string profileId;
  std::string profileName;
  CheckedPayload payload;
};

constexpr auto json_record(json::Tag<IndexedLine>) {
  using L = IndexedLine;
  return json::record<L>(
      "ChatEventWire", json::required("v", &L::v), json::required("type", &L::type),
      json::required("eventId", &L::eventId), json::required("hlc", &L::hlc),
      json::required("originDevice", &L::originDevice), json::required("chatId", &L::chatId),
      json::defaulted("profileId", &L::profileId), json::defaulted("profileName", &L::profileName),
      json::required("payload", &L::payload));
}

constexpr std::string_view kTarget = "vyr_core::storage::eventlog";
constexpr std::string_view kLogExtension = ".ndjson";
constexpr std::size_t kWriteChunkBytes = 64 * 1024;
constexpr std::uintmax_t kTypicalLineBytes = 400;
// Below this many bytes of logs the open's index reads them on its own thread.
constexpr std::uintmax_t kParallelIndexBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxIndexThreads = 4;
// A chat log of at least two of these is read by up to kMaxParseThreads threads, one per this
// many bytes.
constexpr std::size_t kParseBytesPerThread = 256 * 1024;
constexpr std::size_t kMaxParseThreads = 4;
constexpr std::size_t kReadBytes = 1024 * 1024;

spdlog::logger& logger() { return log::logger(kTarget); }

bool is_kind(const ChatEventWire& event, ChatEventKind kind) {
  return event.type == chat_event_kind_name(kind);
}

std::span<std::uint8_t> as_writable_bytes(char* data, std::size_t n) {
  return {reinterpret_cast<std::uint8_t*>(data), n};
}

// A crash (or a failed write) part-way through an append leaves a last line without its
// line feed; the next event would be glued to it and both lines lost. A fragment that is a
// whole event only lacks its end, and its identifier is already known, so it is completed;
// anything else is cut back to just after the last line feed.
Result<> repair_torn_tail(files::FileHandle& file, const stdfs::path& path) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0) return {};
  char last = 0;
  if (auto r = file.read_exact_at(as_writable_bytes(&last, 1), *size - 1); !r) return r;
  if (last == '\n') return {};

  std::string fragment;
  std::uint64_t cut = 0;
  char buf[8192];
  for (std::uint64_t pos = *size; pos > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, sizeof buf));
    pos -= n;
    if (auto r = file.read_exact_at(as_writable_bytes(buf, n), pos); !r) return r;
    const void* lf = ::memrchr(buf, '\n', n);
    std::size_t from = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1 : 0;
    fragment.insert(0, buf + from, n - from);
    if (lf) {
      cut = pos + from;
      break;
    }
  }
  if (utf8_is_valid(fragment) && chat_event_wire_parse_line(fragment)) {
    logger().warn("completing the unterminated last line of {}", path.string());
    return file.write_all(as_bytes("\n"));
  }
  logger().warn("cutting a torn last line of {} bytes from {}", *size - cut, path.string());
  return file.truncate(cut);
}

enum class AppendOutcome { kWritten, kChatDeleted, kMessageDeleted };

// The write of an append, under the chat's lock. The deletion checks are made under it too:
// archiving a chat and scrubbing a deleted message take the same lock, so no event of
// theirs slips into the log after them.
Result<AppendOutcome> append_line(EventLog& log, const ChatEventWire& event) {
  detail::ChatLock lock(log, event.chatId);
  if (detail::guarded_contains(log.tombstoned_chats, event.chatId))
    return AppendOutcome::kChatDeleted;
  if (!event_not_tombstoned(log, event)) return AppendOutcome::kMessageDeleted;

  stdfs::path path = event_log_chat_path(log, event.chatId);
  detail::forget_log_summary(log, path);
  auto file = files::FileHandle::open_append(path);
  if (!file)
    return std::unexpected(std::move(file.error()).context(fmt::format("open {}", path.string())));
  if (auto r = repair_torn_tail(*file, path); !r)
    return std::unexpected(std::move(r.error()).context(fmt::format("repair {}", path.string())));
  // One write of the line and its line feed: a reader or a crash sees the whole line or a
  // prefix of it, never a line without its end followed by the next one.
  thread_local std::string line;
  line.clear();
  chat_event_wire_write_json(event, line);
  line.push_back('\n');
  if (auto r = file->write_all(as_bytes(line)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = file->close(); !r) return std::unexpected(std::move(r.error()));
  return AppendOutcome::kWritten;
}

// The file's device, inode, size and modification time, none when it cannot be looked at.
std::optional<LogFileState> file_state(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return LogFileState{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A stamp whose node identifier still lies in the line it was read from.
struct StampView {
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string_view nodeId;
};

// hlc_timestamp_compare's order, without copying the node identifier out of its line.
std::strong_ordering compare_stamps(const StampView& a, const sync::HlcTimestamp& b) {
  if (auto c = a.physicalMs <=> b.physicalMs; c != 0) return c;
  if (auto c = a.logical <=> b.logical; c != 0) return c;
  return a.nodeId <=> std::string_view(b.nodeId);
}

// What the open's index takes from one log.
struct IndexedLog {
  Result<> opened = fail("not read");
  // The identifiers of the lines that read: those in UUID form as their bytes.
  std::vector<EventIdSet::Uuid> uuids;
  std::vector<std::string> other_ids;
  std::optional<OpenedLogSummary> summary;
};

// Reads one log for the index; its lines as they read as a ChatEventWire, unbuilt.
IndexedLog index_log(const stdfs::path& path) {
  IndexedLog out;
  // Looked at before and after the read: a log changed meanwhile gets no summary.
  const std::optional<LogFileState> before = file_state(path);
  auto file = files::FileHandle::open_read(path);
  if (!file) {
    out.opened = std::unexpected(std::move(file.error()));
    return out;
  }
  out.opened = {};
  std::error_code ec;
  const std::uintmax_t bytes = stdfs::file_size(path, ec);  // (uintmax_t)-1 on an error
  if (!ec) out.uuids.reserve(static_cast<std::size_t>(bytes / kTypicalLineBytes));
  LineReader lines(std::move(*file));
  IndexedLine indexed;
  OpenedLogSummary summary;
  bool summarised = before.has_value();
  const std::string_view chat_tombstoned = chat_event_kind_name(ChatEventKind::ChatTombstoned);
  // A line that cannot be read ends this log's indexing: its events are then unknown,
  // so at worst a redelivery is stored twice.
  for (auto line = lines.next();; line = lines.next()) {
    if (!line) {
      summarised = false;
      break;
    }
    if (!*line) break;
    if (is_blank(**line)) continue;
    std::uint32_t v = 0;
    std::string_view type;
    std::string_view event_id;
    StampView hlc;
    if (auto view = chat_event_line_scan(**line)) {
      v = view->v, type = view->type, event_id = view->eventId;
      hlc = {view->physicalMs, view->logical, view->nodeId};
    } else {
      // One record for every line: its texts keep their buffers, and a line that reads
      // sets every field (a missing optional one to its default).
      json::TextReader r(**line);
      if (!json::read(r, indexed) || !r.finish()) {
        summarised = false;
        continue;
      }
      v = indexed.v, type = indexed.type, event_id = indexed.eventId;
      hlc = {indexed.hlc.physicalMs, indexed.hlc.logical, indexed.hlc.nodeId};
    }
    if (auto uuid = EventIdSet::uuid_of(event_id)) {
      out.uuids.push_back(*uuid);
    } else {
      out.other_ids.emplace_back(event_id);
    }
    if (v != 1) {
      summarised = false;
      continue;
    }
    ++summary.events;
    if (type == chat_tombstoned) summary.has_chat_tombstone = true;
    if (!summary.latest || compare_stamps(hlc, *summary.latest) > 0)
      summary.latest = sync::HlcTimestamp{hlc.physicalMs, hlc.logical, std::string(hlc.nodeId)};
  }
  if (!summarised) return out;
  const std::optional<LogFileState> after = file_state(path);
  if (after != before || after->size != lines.offset()) return out;
  summary.file = *after;
  out.summary = std::move(summary);
  return out;
}

// The paths of the folder's logs in listing order; empty when the folder is missing.
Result<std::vector<stdfs::path>> list_log_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  if (!detail::metadata_readable(dir)) return out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (p.extension().native() == kLogExtension) out.push_back(p);
  }
  if (ec) return fail(ec);
  return out;
}

// Adds the chat's message graveyard records that the log does not hold as events, then
// sorts: equal stamps keep log order, then graveyard order.
void add_tombstone_records(std::vector<MessageTombstoneRecord> records,
                           std::vector<ChatEventWire>& events) {
  if (!records.empty()) {
    std::vector<ChatEventWire> tombstones;
    {
      std::unordered_set<std::string_view> ids;
      ids.reserve(events.size());
      for (const ChatEventWire& e : events) ids.insert(e.eventId);
      for (MessageTombstoneRecord& record : records) {
        if (!ids.contains(record.eventId))
          tombstones.push_back(message_tombstone_event_from_record(std::move(record)));
      }
    }  // `ids` views the events' texts: grow the list only once it is gone
    std::move(tombstones.begin(), tombstones.end(), std::back_inserter(events));
  }
  detail::sort_by_hlc(events);
}

Result<> add_graveyard_tombstones(EventLog& log, std::string_view chat_id,
                                  std::vector<ChatEventWire>& events) {
  auto graveyard = message_graveyard_read(log.events_dir());
  if (!graveyard) return std::unexpected(std::move(graveyard.error()));
  std::erase_if(*graveyard, [&](const MessageTombstoneRecord& r) { return r.chatId != chat_id; });
  add_tombstone_records(std::move(*graveyard), events);
  return {};
}

// A long log as read_log_events gives it, with the same lines, events, warnings and errors
// as the line reader's loop, but read whole in large reads: its lines are checked, and those
// in the writer's form read, on a few threads; then every line is taken in file order, the
// others through the loop's own reader. A failed read gives the warnings of the whole lines
// before it, as the loop would, and then its error.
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

  enum : std::uint8_t { kNotUtf8Line, kBlank, kOther, kRead };
  std::vector<std::uint8_t> state(lines.size(), kOther);
  std::vector<ChatEventWire> events(lines.size());
  const std::size_t threads =
      std::min<std::size_t>({max_threads, bytes / kParseBytesPerThread,
                             std::max(1u, std::thread::hardware_concurrency())});
  auto work = [&](std::size_t part) {
    const std::size_t n = lines.size();
    for (std::size_t i = n * part / threads; i < n * (part + 1) / threads; ++i) {
      if (!utf8_is_valid(lines[i])) {
        state[i] = kNotUtf8Line;
      } else if (is_blank(lines[i])) {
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
      case kNotUtf8Line:
        return fail(std::string(kNotUtf8));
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

std::size_t ChatMessagePairHash::operator()(const ChatMessagePair& p) const noexcept {
  std::size_t a = std::hash<std::string>{}(p.first);
  std::size_t b = std::hash<std::string>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Result<std::shared_ptr<EventLog>> event_store_open(const stdfs::path& events_dir) {
  if (auto r = files::create_dirs(events_dir); !r)
    return std::unexpected(
        std::move(r.error()).context(fmt::format("create {}", events_dir.string())));
  auto log = std::make_shared<EventLog>(events_dir);
  if (auto r = event_log_index_event_ids(*log); !r) return std::unexpected(std::move(r.error()));
  if (auto r = event_log_load_chat_tombstones(*log); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = event_log_load_message_tombstones(*log); !r)
    return std::unexpected(std::move(r.error()));
  return log;
}

Result<> event_log_index_event_ids(EventLog& log) {
  auto paths = list_log_files(log.events_dir());
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<IndexedLog> logs(paths->size());
  std::uintmax_t bytes = 0;
  for (const stdfs::path& path : *paths) {
    std::error_code ec;
    std::uintmax_t size = stdfs::file_size(path, ec);
    if (!ec) bytes += size;
  }
  // The logs are independent: a large store is read by a few threads at once.
  const std::size_t threads =
      bytes < kParallelIndexBytes
          ? 1
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                    std::min(kMaxIndexThreads, paths->size()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < paths->size(); i = next++) logs[i] = index_log((*paths)[i]);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }

  std::size_t ids = 0;
  std::size_t failed = logs.size();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (!logs[i].opened) {
      failed = i;
      break;
    }
    ids += logs[i].uuids.size() + logs[i].other_ids.size();
  }
  {
    std::lock_guard lock(log.known_event_ids.mutex);
    EventIdSet& known = log.known_event_ids.value;
    known.reserve(known.size() + ids);
    for (IndexedLog& indexed : std::span(logs).first(failed)) {
      known.insert_all(indexed.uuids);
      for (const std::string& id : indexed.other_ids) known.insert(id);
      indexed.uuids = {};
      indexed.other_ids = {};
    }
  }
  if (failed < logs.size()) return std::unexpected(std::move(logs[failed].opened.error()));
  std::lock_guard opened(log.opened_logs.mutex);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (logs[i].summary)
      log.opened_logs.value.insert_or_assign((*paths)[i].native(), std::move(*logs[i].summary));
  }
  return {};
}

Result<bool> event_log_append(EventLog& log, const ChatEventWire& event) {
  if (detail::guarded_contains(log.tombstoned_chats, event.chatId)) return false;
  {
    std::lock_guard lock(log.known_event_ids.mutex);
    if (!log.known_event_ids.value.insert(event.eventId)) return false;
  }
  // Only a deletion keeps the identifier known; after a failure a redelivery must be stored.
  auto forget_id = [&] {
    std::lock_guard lock(log.known_event_ids.mutex);
    log.known_event_ids.value.erase(event.eventId);
  };

  if (is_kind(event, ChatEventKind::MessageTombstoned)) {
    auto recorded = event_log_record_message_tombstone(log, event);
    if (!recorded) {
      forget_id();
      return recorded;
    }
    if (*recorded) {
      auto scrubbed =
          event_log_scrub_message(log, event.chatId, *message_tombstone_message_id(event));
      if (!scrubbed) logger().warn("could not scrub deleted message content: {}", scrubbed.error());
    }
    return recorded;
  }

  auto outcome = append_line(log, event);
  if (!outcome) {
    forget_id();
    return std::unexpected(std::move(outcome.error()));
  }
  switch (*outcome) {
    case AppendOutcome::kWritten:
      return true;
    case AppendOutcome::kChatDeleted:
      forget_id();
      return false;
    case AppendOutcome::kMessageDeleted:
      return false;
  }
  return false;
}

Result<std::vector<ChatEventWire>> event_log_read_chat_file(EventLog& log,
                                                            std::string_view chat_id) {
  stdfs::path path = event_log_chat_path(log, chat_id);
  if (!detail::metadata_readable(path)) return std::vector<ChatEventWire>{};
  detail::ChatLock lock(log, chat_id);
  return detail::read_log_events(path, kMaxParseThreads);
}

Result<std::vector<ChatEventWire>> event_log_read_chat(EventLog& log, std::string_view chat_id) {
  auto events = event_log_read_chat_file(log, chat_id);
  if (!events) return events;
  if (auto r = add_graveyard_tombstones(log, chat_id, *events); !r)
    return std::unexpected(std::move(r.error()));
  return events;
}

Result<> event_log_read_chats(
    EventLog& log, std::span<const std::string> chat_ids,
    const std::function<void(std::size_t, std::vector<ChatEventWire>)>& take) {
  if (chat_ids.empty()) return {};
  auto graveyard = message_graveyard_read(log.events_dir());
  if (!graveyard) {
    // The loop over the chats fails on its first chat: with its own log's error, if any.
    if (auto first = event_log_read_chat_file(log, chat_ids.front()); !first)
      return std::unexpected(std::move(first.error()));
    return std::unexpected(std::move(graveyard.error()));
  }
  std::unordered_map<std::string, std::vector<MessageTombstoneRecord>> graveyard_of;
  for (MessageTombstoneRecord& record : *graveyard)
    graveyard_of[record.chatId].push_back(std::move(record));

  // A log that would keep one reader busy longer than the others' share of the bytes is
  // read on threads of its own; the rest are shared out one whole log at a time, which
  // spares starting threads for each log.
  const std::size_t n = chat_ids.size();
  std::vector<stdfs::path> paths(n);
  std::vector<std::uintmax_t> sizes(n, 0);
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    paths[i] = event_log_chat_path(log, chat_ids[i]);
    std::error_code ec;
    if (const std::uintmax_t size = stdfs::file_size(paths[i], ec); !ec) sizes[i] = size;
    total += sizes[i];
  }
  const std::size_t threads = std::min<std::size_t>(
      {kMaxParseThreads, n, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::size_t> own_threads, shared;
  for (std::size_t i = 0; i < n; ++i) {
    const bool alone = sizes[i] >= 2 * kParseBytesPerThread && sizes[i] * threads >= total;
    (alone ? own_threads : shared).push_back(i);
  }

  // The error is that of the first chat in the list that fails, as the loop would give; no
  // chat after it is started once it is known.
  std::mutex failure_mutex;
  std::atomic<std::size_t> first_failed = n;
  std::optional<Error> failure;
  auto fail_at = [&](std::size_t i, Error error) {
    std::lock_guard lock(failure_mutex);
    if (i < first_failed.load()) {
      first_failed = i;
      failure = std::move(error);
    }
  };
  auto read_one = [&](std::size_t i, std::size_t parse_threads) {
    std::vector<ChatEventWire> events;
    if (detail::metadata_readable(paths[i])) {
      detail::ChatLock lock(log, chat_ids[i]);
      auto read = detail::read_log_events(paths[i], parse_threads);
      if (!read) return fail_at(i, std::move(read.error()));
      events = std::move(*read);
    }
    std::vector<MessageTombstoneRecord> records;
    if (auto it = graveyard_of.find(chat_ids[i]); it != graveyard_of.end()) records = it->second;
    add_tombstone_records(std::move(records), events);
    take(i, std::move(events));
  };

  for (std::size_t i : own_threads)
    if (i < first_failed.load()) read_one(i, kMaxParseThreads);
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t k; (k = next++) < shared.size() && shared[k] < first_failed.load();)
      read_one(shared[k], 1);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, shared.size()); ++t) helpers.emplace_back(work);
    work();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

Result<> event_log_replace_chat(EventLog& log, std::string_view chat_id,
                                std::span<const ChatEventWire> events) {
  detail::ChatLock lock(log, chat_id);
  return detail::replace_chat_events(log, chat_id, events);
}

Result<std::vector<std::string>> event_log_list_chat_ids(const EventLog& log) {
  auto paths = list_log_files(log.events_dir());
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const stdfs::path& p : *paths) {
    std::string stem = p.stem().native();
    if (utf8_is_valid(stem)) out.push_back(std::move(stem));
  }
  return out;
}

Result<std::optional<sync::HlcTimestamp>> event_log_latest_hlc_of_chat(EventLog& log,
                                                                       std::string_view chat_id) {
  auto events = event_log_read_chat(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  if (events->empty()) return std::nullopt;
  return events->back().hlc;  // sorted
}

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

bool event_not_tombstoned(EventLog& log, const ChatEventWire& event) {
  auto message_id = event_message_id(event);
  if (!message_id) return true;
  return !detail::guarded_contains(log.tombstoned_messages,
                                   ChatMessagePair(event.chatId, *message_id));
}

namespace detail {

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
  std::lock_guard lock(log.opened_logs.mutex);
  log.opened_logs.value.erase(path.native());
}

Result<std::unordered_map<std::string, std::size_t>> message_graveyard_counts(const EventLog& log) {
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  std::unordered_map<std::string, std::size_t> counts;
  for (const MessageTombstoneRecord& r : *records) ++counts[r.chatId];
  return counts;
}

bool metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<ChatEventWire>> read_log_events(const stdfs::path& log_path,
                                                   std::size_t max_threads) {
  std::vector<ChatEventWire> events;
  auto file = files::FileHandle::open_read(log_path);
  if (!file) {
    // Deleted since it was seen (a chat archived meanwhile): the chat has no log.
    std::error_code ec;
    if (!stdfs::exists(log_path, ec) && !ec) return events;
    return std::unexpected(std::move(file.error()));
  }
  const auto bytes = file->size();
  if (!bytes || *bytes < 2 * kParseBytesPerThread) {
    LineReader lines(std::move(*file));
    while (true) {
      auto line = lines.next();
      if (!line) return std::unexpected(std::move(line.error()));
      if (!*line) break;
      if (is_blank(**line)) continue;
      if (auto event = parse_log_event(**line, log_path, lines.line_number()))
        events.push_back(std::move(*event));
    }
    return events;
  }
  return read_long_log(*file, static_cast<std::size_t>(*bytes), log_path,
                       std::max<std::size_t>(max_threads, 1));
}

std::optional<ChatEventWire> parse_log_event(std::string_view line, const stdfs::path& log_path,
                                             std::size_t line_number) {
  auto event = chat_event_wire_parse_line(line);
  if (!event) {
    logger().warn("skipping malformed event in {} line {}: {}", log_path.string(), line_number,
                  event.error());
    return std::nullopt;
  }
  if (event->v != 1) {
    logger().warn("skipping event with unknown wire version {} in {} line {}", event->v,
                  log_path.string(), line_number);
    return std::nullopt;
  }
  return std::move(*event);
}

Result<std::vector<ChatEventWire>> read_chat_events(EventLog& log, std::string_view chat_id) {
  auto events = read_log_events(event_log_chat_path(log, chat_id), kMaxParseThreads);
  if (!events) return events;
  if (auto r = add_graveyard_tombstones(log, chat_id, *events); !r)
    return std::unexpected(std::move(r.error()));
  return events;
}

Result<> replace_chat_events(EventLog& log, std::string_view chat_id,
                             std::span<const ChatEventWire> events) {
  for (const ChatEventWire& e : events) {
    if (!is_kind(e, ChatEventKind::MessageTombstoned)) continue;
    if (auto r = event_log_record_message_tombstone(log, e); !r)
      return std::unexpected(std::move(r.error()));
  }
  std::vector<const ChatEventWire*> kept;
  kept.reserve(events.size());
  for (const ChatEventWire& e : events) {
    if (!is_kind(e, ChatEventKind::MessageTombstoned) && event_not_tombstoned(log, e))
      kept.push_back(&e);
  }
  const stdfs::path path = event_log_chat_path(log, chat_id);
  forget_log_summary(log, path);
  if (auto r = write_log(path, kept); !r) return r;
  // A restored or rewritten event is stored: its redelivery must not be appended again.
  std::lock_guard lock(log.known_event_ids.mutex);
  for (const ChatEventWire* e : kept) log.known_event_ids.value.insert(e->eventId);
  return {};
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
  if (auto r = file->close(); !r) return r;
  // Rename over the old log, never delete it first: a crash at any point leaves the old
  // log or the new one, never neither.
  if (auto r = files::replace_file(tmp, log_path, false); !r)
    return std::unexpected(std::move(r.error()).context(
        fmt::format("rename {} -> {}", tmp.string(), log_path.string())));
  return {};
}

void sort_by_hlc(std::vector<ChatEventWire>& events) {
  // Logs are mostly written in clock order already.
  auto before = [](const ChatEventWire& a, const ChatEventWire& b) {
    return sync::hlc_timestamp_compare(a.hlc, b.hlc) < 0;
  };
  if (!std::is_sorted(events.begin(), events.end(), before))
    std::stable_sort(events.begin(), events.end(), before);
}

void sort_by_hlc(std::vector<const ChatEventWire*>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ChatEventWire* a, const ChatEventWire* b) {
                     return sync::hlc_timestamp_compare(a->hlc, b->hlc) < 0;
                   });
}

}  // namespace detail
}  // namespace vyr_core::storage
