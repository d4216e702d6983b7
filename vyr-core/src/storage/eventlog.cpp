#include "storage/eventlog.h"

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

#include "log.h"
#include "os/file_handle.h"
#include "os/files.h"
#include "records/chat_event_line.h"
#include "records/message_tombstone.h"
#include "storage/arrival_journal.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog_internal.h"
#include "storage/line_reader.h"
#include "storage/tombstones.h"
#include "text/utf8.h"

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
  HlcTimestamp hlc;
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

using detail::kMaxParseThreads;
using detail::kParseBytesPerThread;

constexpr std::uintmax_t kTypicalLineBytes = 400;
// Below this many bytes of logs the open's index reads them on its own thread.
constexpr std::uintmax_t kParallelIndexBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxIndexThreads = 4;

using detail::is_kind;

// A stamp whose node identifier still lies in the line it was read from.
struct StampView {
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string_view nodeId;
};

// hlc_timestamp_compare's order, without copying the node identifier out of its line.
std::strong_ordering compare_stamps(const StampView& a, const HlcTimestamp& b) {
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
  const std::optional<LogFileState> before = detail::file_state(path);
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
  // A failed read ends this log's indexing: its events are then unknown, so at worst a
  // redelivery is stored twice. A line that is not UTF-8 is skipped as the reads skip it,
  // and the lines after it are known.
  for (auto line = lines.next_unchecked();; line = lines.next_unchecked()) {
    if (!line) {
      summarised = false;
      break;
    }
    if (!*line) break;
    if (is_blank(**line)) continue;
    if (!utf8_is_valid(**line)) {
      summarised = false;
      continue;
    }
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
      summary.latest = HlcTimestamp{hlc.physicalMs, hlc.logical, std::string(hlc.nodeId)};
  }
  if (!summarised) return out;
  const std::optional<LogFileState> after = detail::file_state(path);
  if (after != before || after->size != lines.offset()) return out;
  summary.file = *after;
  out.summary = std::move(summary);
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

}  // namespace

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

Result<> event_store_open_arrivals(EventLog& log, const stdfs::path& data_dir) {
  auto journal = ArrivalJournal::open(data_dir);
  if (!journal) return std::unexpected(std::move(journal.error()));
  log.arrivals = std::move(*journal);
  return {};
}

Result<> event_log_index_event_ids(EventLog& log) {
  auto paths = detail::list_log_files(log.events_dir());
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

Result<std::vector<ChatEventWire>> event_log_read_chat(EventLog& log, std::string_view chat_id,
                                                       const LogLineLimit* limit) {
  auto events = event_log_read_chat_file(log, chat_id, limit);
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

Result<std::optional<HlcTimestamp>> event_log_latest_hlc_of_chat(EventLog& log,
                                                                 std::string_view chat_id) {
  auto events = event_log_read_chat(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  if (events->empty()) return std::nullopt;
  return events->back().hlc;  // sorted
}

bool event_not_tombstoned(EventLog& log, const ChatEventWire& event) {
  auto message_id = event_message_id(event);
  if (!message_id) return true;
  return !detail::guarded_contains(log.tombstoned_messages,
                                   ChatMessagePair(event.chatId, *message_id));
}

namespace detail {

Result<std::unordered_map<std::string, std::size_t>> message_graveyard_counts(const EventLog& log) {
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  std::unordered_map<std::string, std::size_t> counts;
  for (const MessageTombstoneRecord& r : *records) ++counts[r.chatId];
  return counts;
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

void sort_by_hlc(std::vector<ChatEventWire>& events) {
  // Logs are mostly written in clock order already.
  auto before = [](const ChatEventWire& a, const ChatEventWire& b) {
    return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
  };
  if (!std::is_sorted(events.begin(), events.end(), before))
    std::stable_sort(events.begin(), events.end(), before);
}

void sort_by_hlc(std::vector<const ChatEventWire*>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ChatEventWire* a, const ChatEventWire* b) {
                     return hlc_timestamp_compare(a->hlc, b->hlc) < 0;
                   });
}

}  // namespace detail
}  // namespace vyr_core::storage
