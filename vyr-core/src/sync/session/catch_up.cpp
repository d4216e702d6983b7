#include "sync/session/catch_up.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "json/record.h"
#include "log.h"
#include "os/file_handle.h"
#include "records/chat_event_line.h"
#include "records/message_tombstone.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/line_reader.h"
#include "storage/tombstones.h"
#include "sync/protocol/secure.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "vyr_core::sync::catch_up";

spdlog::logger& logger() { return log::logger(kTarget); }

// What the first pass reads of a log line. It accepts every line the event reader accepts
// (and more: the other keys are only checked for form), with the same stamp.
struct StampedLine {
  std::uint32_t v = 0;
  std::string eventId;
  HlcTimestamp hlc;
};

constexpr auto json_record(json::Tag<StampedLine>) {
  return json::record<StampedLine>("ChatEventWire", json::required("v", &StampedLine::v),
                                   json::required("eventId", &StampedLine::eventId),
                                   json::required("hlc", &StampedLine::hlc));
}

// The line's version, identifier and stamp: read in place when the line stands in the
// writer's form (the record reader would give the same), else by the record reader.
std::optional<StampedLine> read_stamped(std::string_view line) {
  if (auto view = chat_event_line_scan(line))
    return StampedLine{view->v, std::string(view->eventId),
                       HlcTimestamp{view->physicalMs, view->logical, std::string(view->nodeId)}};
  auto stamped = json::from_text<StampedLine>(line);
  if (!stamped) return std::nullopt;
  return std::move(*stamped);
}

// A line longer than this could never go out in a frame, so it is never read whole.
constexpr std::size_t kMaxSentLineBytes = kMaxInnerFrameBytes;

// The identifier at the start of a line cut at kMaxSentLineBytes, as the writer puts it
// before the payload; for the warning that names the event skipped.
std::string event_id_in_head(std::string_view head) {
  constexpr std::string_view kKey = "\"eventId\":\"";
  const std::size_t at = head.find(kKey);
  if (at == std::string_view::npos) return "(unknown)";
  const std::size_t from = at + kKey.size();
  const std::size_t to = head.find('"', from);
  if (to == std::string_view::npos || !utf8_is_valid(head.substr(from, to - from)))
    return "(unknown)";
  return std::string(head.substr(from, to - from));
}

void warn_line_past_limit(std::string_view chat_id, std::string_view head, std::uint64_t bytes) {
  logger().warn(
      "catch-up skips event {} of chat {}: its log line of {} bytes is past the frame limit",
      event_id_in_head(head), chat_id, bytes);
}

bool after(const HlcTimestamp& stamp, const std::optional<HlcTimestamp>& since) {
  return !since || hlc_timestamp_compare(stamp, *since) > 0;
}

void sort_by_stamp(std::vector<ChatEventWire>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ChatEventWire& a, const ChatEventWire& b) {
                     return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
                   });
}

// One ordered run of events; the reader merges them.
class Source {
 public:
  virtual ~Source() = default;
  // The next event, none at the end. A failure ends the run with a warning: what went
  // out already cannot be taken back.
  virtual std::optional<ChatEventWire> next() = 0;
};

class LoadedSource final : public Source {
 public:
  explicit LoadedSource(std::vector<ChatEventWire> events) : events_(std::move(events)) {}
  std::optional<ChatEventWire> next() override {
    if (pos_ == events_.size()) {
      events_ = {};
      return std::nullopt;
    }
    return std::move(events_[pos_++]);
  }

 private:
  std::vector<ChatEventWire> events_;
  std::size_t pos_ = 0;
};

// A log whose lines past `since` are in stamp order, read front to back.
class StreamSource final : public Source {
 public:
  StreamSource(files::FileHandle file, std::uint64_t from, std::uint64_t to, stdfs::path path,
               std::size_t lines_before, std::optional<HlcTimestamp> since)
      : lines_(std::move(file), from, to),
        path_(std::move(path)),
        lines_before_(lines_before),
        since_(std::move(since)) {
    lines_.limit_line(kMaxSentLineBytes);
  }

  std::optional<ChatEventWire> next() override {
    while (true) {
      auto line = lines_.next_unchecked();
      if (!line) {
        logger().warn("catch-up stops reading {}: {}", path_.string(), line.error());
        return std::nullopt;
      }
      if (!*line) return std::nullopt;
      if (lines_.line_cut() || is_blank(**line)) continue;  // the scan warned of a cut one
      auto event =
          storage::detail::parse_log_event(**line, path_, lines_before_ + lines_.line_number());
      if (event && after(event->hlc, since_)) return event;
    }
  }

 private:
  storage::LineReader lines_;
  stdfs::path path_;
  std::size_t lines_before_;
  std::optional<HlcTimestamp> since_;
};

// Where one log line lies, and its stamp.
struct LineSpan {
  HlcTimestamp hlc;
  std::uint64_t offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t line_number = 0;
};

// A log out of stamp order: its lines past `since`, sorted stably by stamp, read one by one.
class IndexSource final : public Source {
 public:
  IndexSource(files::FileHandle file, stdfs::path path, std::vector<LineSpan> spans)
      : file_(std::move(file)), path_(std::move(path)), spans_(std::move(spans)) {
    std::stable_sort(spans_.begin(), spans_.end(), [](const LineSpan& a, const LineSpan& b) {
      return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
    });
  }

  std::optional<ChatEventWire> next() override {
    while (pos_ < spans_.size()) {
      const LineSpan& span = spans_[pos_++];
      line_.resize(span.bytes);
      auto read = file_.read_exact_at(
          std::span(reinterpret_cast<std::uint8_t*>(line_.data()), line_.size()), span.offset);
      if (!read) {
        logger().warn("catch-up stops reading {}: {}", path_.string(), read.error());
        spans_ = {};
        return std::nullopt;
      }
      if (auto event = storage::detail::parse_log_event(line_, path_, span.line_number))
        return event;
    }
    spans_ = {};
    return std::nullopt;
  }

 private:
  files::FileHandle file_;
  stdfs::path path_;
  std::vector<LineSpan> spans_;
  std::size_t pos_ = 0;
  std::string line_;
};

// What the first pass over a log found.
struct LogScan {
  enum class Kind { kEmpty, kOrdered, kUnordered, kReadWhole, kUnreadable };
  Kind kind = Kind::kEmpty;
  files::FileHandle file;   // kOrdered, kUnordered
  std::uint64_t start = 0;  // kOrdered: the rest of the log is [start, end)
  std::uint64_t end = 0;
  std::size_t lines_before = 0;  // kOrdered: lines before the rest
  std::vector<LineSpan> spans;   // kUnordered
  Error error{""};               // kUnreadable
  std::size_t lines_read = 0;    // kReadWhole: the lines read before the turn to it
};

// Reads a log once under its lock. A line the first pass cannot read (not UTF-8 among
// them), or one holding the identifier of a graveyard record (which the gather then leaves
// out), sends the chat down the plain path of event_log_read_chat, which is exact for every
// case.
LogScan scan_log(storage::EventLog& log, std::string_view chat_id,
                 const std::optional<HlcTimestamp>& since,
                 const std::unordered_set<std::string_view>& graveyard_ids) {
  LogScan scan;
  stdfs::path path = storage::event_log_chat_path(log, chat_id);
  storage::detail::ChatLock lock(log, chat_id);
  if (!storage::detail::metadata_readable(path)) return scan;
  auto file = files::FileHandle::open_read(path);
  if (!file) {
    std::error_code ec;
    if (!stdfs::exists(path, ec) && !ec) return scan;
    scan.kind = LogScan::Kind::kUnreadable;
    scan.error = std::move(file.error());
    return scan;
  }
  auto size = file->size();
  if (!size) {
    scan.kind = LogScan::Kind::kUnreadable;
    scan.error = std::move(size.error());
    return scan;
  }
  storage::LineReader lines(std::move(*file), 0, *size);
  lines.limit_line(kMaxSentLineBytes);
  std::optional<std::uint64_t> start;
  std::size_t lines_before = 0;
  bool ordered = true;
  std::uint64_t line_start = 0;
  for (;; line_start = lines.offset()) {
    auto line = lines.next_unchecked();
    if (!line) {
      scan.kind = LogScan::Kind::kUnreadable;
      scan.error = std::move(line.error());
      return scan;
    }
    if (!*line) break;
    if (lines.line_cut()) {
      warn_line_past_limit(chat_id, **line, lines.line_bytes());
      continue;
    }
    if (is_blank(**line)) continue;
    auto stamped = utf8_is_valid(**line) ? read_stamped(**line) : std::nullopt;
    if (!stamped || graveyard_ids.contains(stamped->eventId)) {
      scan.kind = LogScan::Kind::kReadWhole;
      scan.lines_read = lines.line_number();
      return scan;
    }
    if (!after(stamped->hlc, since)) continue;
    if (!start) {
      start = line_start;
      lines_before = lines.line_number() - 1;
    }
    if (!scan.spans.empty() && hlc_timestamp_compare(stamped->hlc, scan.spans.back().hlc) < 0)
      ordered = false;
    scan.spans.push_back({std::move(stamped->hlc), line_start,
                          static_cast<std::uint32_t>((*line)->size()),
                          static_cast<std::uint32_t>(lines.line_number())});
  }
  if (!start) return scan;
  if (ordered) {
    scan.kind = LogScan::Kind::kOrdered;
    scan.spans = {};
    scan.start = *start;
    scan.end = *size;
    scan.lines_before = lines_before;
  } else {
    scan.kind = LogScan::Kind::kUnordered;
  }
  scan.file = std::move(lines).take_file();
  return scan;
}

}  // namespace

struct CatchUpReader::Impl {
  std::vector<std::unique_ptr<Source>> sources;  // by rank
  // Each source's next event, by rank, and the ranks that have one, in a heap whose front
  // is the least (stamp, rank): the rank, the source's place in the gather, breaks ties.
  // Only ranks move in the heap, never events.
  std::vector<ChatEventWire> heads;
  std::vector<std::size_t> heap;

  bool after(std::size_t a, std::size_t b) const {
    auto c = hlc_timestamp_compare(heads[a].hlc, heads[b].hlc);
    if (c != 0) return c > 0;
    return a > b;
  }
  std::size_t take_least() {
    std::pop_heap(heap.begin(), heap.end(),
                  [this](std::size_t a, std::size_t b) { return after(a, b); });
    const std::size_t rank = heap.back();
    heap.pop_back();
    return rank;
  }

  void add(std::unique_ptr<Source> source) {
    std::size_t rank = sources.size();
    sources.push_back(std::move(source));
    heads.emplace_back();
    push_next(rank);
  }

  void push_next(std::size_t rank) {
    auto event = sources[rank]->next();
    if (!event) {
      sources[rank].reset();  // its buffer and file go now
      heads[rank] = {};
      return;
    }
    heads[rank] = std::move(*event);
    heap.push_back(rank);
    std::push_heap(heap.begin(), heap.end(),
                   [this](std::size_t a, std::size_t b) { return after(a, b); });
  }
};

CatchUpReader::CatchUpReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CatchUpReader::CatchUpReader(CatchUpReader&&) noexcept = default;
CatchUpReader& CatchUpReader::operator=(CatchUpReader&&) noexcept = default;
CatchUpReader::~CatchUpReader() = default;

Result<CatchUpReader> CatchUpReader::open(std::shared_ptr<storage::EventLog> log,
                                          std::optional<HlcTimestamp> since) {
  auto impl = std::make_unique<Impl>();
  auto keep = [&](std::vector<ChatEventWire> events) {
    std::erase_if(events, [&](const ChatEventWire& e) { return !after(e.hlc, since); });
    sort_by_stamp(events);
    return std::make_unique<LoadedSource>(std::move(events));
  };

  auto chats = storage::chat_graveyard_read(*log);
  if (!chats) {
    logger().warn("catch-up skips the chat graveyard: {}", chats.error());
    chats.emplace();
  }
  impl->add(keep(std::move(*chats)));

  auto ids = storage::event_log_list_chat_ids(*log);
  if (!ids) {
    logger().warn("catch-up skips every chat: {}", ids.error());
    return CatchUpReader(std::move(impl));
  }
  auto graveyard = storage::message_graveyard_read(log->events_dir());
  if (!graveyard) {
    // Without it no chat reads whole.
    logger().warn("catch-up skips every chat: {}", graveyard.error());
    return CatchUpReader(std::move(impl));
  }
  std::unordered_map<std::string_view, std::vector<MessageTombstoneRecord*>> records_of;
  for (MessageTombstoneRecord& r : *graveyard) records_of[r.chatId].push_back(&r);
  // Deletions in chats with no log: of messages this store never held (deleted on their
  // device before any relay). The graveyard alone keeps them, and peers need them too.
  std::vector<std::vector<ChatEventWire>> unlogged;
  {
    const std::unordered_set<std::string_view> listed(ids->begin(), ids->end());
    for (const auto& [chat, records] : records_of) {
      if (listed.contains(chat)) continue;
      std::vector<ChatEventWire>& tombstones = unlogged.emplace_back();
      for (const MessageTombstoneRecord* r : records)
        tombstones.push_back(message_tombstone_event_from_record(MessageTombstoneRecord(*r)));
    }
  }

  for (const std::string& id : *ids) {
    std::vector<ChatEventWire> tombstones;
    std::unordered_set<std::string_view> tombstone_ids;
    if (auto it = records_of.find(id); it != records_of.end()) {
      for (MessageTombstoneRecord* r : it->second) tombstone_ids.insert(r->eventId);
    }
    LogScan scan = scan_log(*log, id, since, tombstone_ids);
    if (scan.kind == LogScan::Kind::kUnreadable) {
      logger().warn("catch-up skips chat {}: {}", id, scan.error);
      continue;
    }
    if (scan.kind == LogScan::Kind::kReadWhole) {
      // Past the frame limit a line is left out here too, and not held whole; the scan has
      // warned of those before its turn.
      const storage::LogLineLimit limit{
          kMaxSentLineBytes, [&](std::size_t line, std::string_view head, std::uint64_t bytes) {
            if (line > scan.lines_read) warn_line_past_limit(id, head, bytes);
          }};
      auto events = storage::event_log_read_chat(*log, id, &limit);
      if (!events) {
        logger().warn("catch-up skips chat {}: {}", id, events.error());
        continue;
      }
      impl->add(keep(std::move(*events)));
      continue;
    }
    stdfs::path path = storage::event_log_chat_path(*log, id);
    // Ties within a chat: its log's events before its graveyard records.
    if (scan.kind == LogScan::Kind::kOrdered) {
      impl->add(std::make_unique<StreamSource>(std::move(scan.file), scan.start, scan.end,
                                               std::move(path), scan.lines_before, since));
    } else if (scan.kind == LogScan::Kind::kUnordered) {
      impl->add(std::make_unique<IndexSource>(std::move(scan.file), std::move(path),
                                              std::move(scan.spans)));
    }
    if (auto it = records_of.find(id); it != records_of.end()) {
      for (MessageTombstoneRecord* r : it->second)
        tombstones.push_back(message_tombstone_event_from_record(std::move(*r)));
      impl->add(keep(std::move(tombstones)));
    }
  }
  for (std::vector<ChatEventWire>& tombstones : unlogged) impl->add(keep(std::move(tombstones)));
  return CatchUpReader(std::move(impl));
}

Result<bool> CatchUpReader::next_batch(std::vector<ChatEventWire>& out, std::size_t max_events) {
  Impl& impl = *impl_;
  if (impl.heap.empty()) return false;
  for (std::size_t n = 0; n < max_events && !impl.heap.empty(); ++n) {
    const std::size_t rank = impl.take_least();
    out.push_back(std::move(impl.heads[rank]));
    impl.push_next(rank);
  }
  return true;
}

namespace {

// The events of the chat's log whose identifiers are wanted, read under the chat's lock;
// only those lines are parsed.
void find_in_log(storage::EventLog& log, std::string_view chat_id,
                 const std::unordered_set<std::string_view>& wanted,
                 std::unordered_map<std::string, ChatEventWire>& found) {
  stdfs::path path = storage::event_log_chat_path(log, chat_id);
  storage::detail::ChatLock lock(log, chat_id);
  if (!storage::detail::metadata_readable(path)) return;
  auto file = files::FileHandle::open_read(path);
  if (!file) {
    std::error_code ec;
    if (stdfs::exists(path, ec) || ec)
      logger().warn("catch-up skips chat {}: {}", chat_id, file.error());
    return;
  }
  auto size = file->size();
  if (!size) {
    logger().warn("catch-up skips chat {}: {}", chat_id, size.error());
    return;
  }
  storage::LineReader lines(std::move(*file), 0, *size);
  lines.limit_line(kMaxSentLineBytes);
  // The first copy of an event is the one taken, so once every event looked for is found
  // here the rest of the log cannot change the result, and is not read.
  for (std::size_t left = wanted.size(); left > 0;) {
    auto line = lines.next_unchecked();
    if (!line) {
      logger().warn("catch-up stops reading {}: {}", path.string(), line.error());
      return;
    }
    if (!*line) return;
    if (lines.line_cut() || is_blank(**line)) continue;
    // Most lines are not looked for: their head says so, and the rest is never read.
    if (auto id = chat_event_line_head_id(**line); id && !wanted.contains(*id)) continue;
    if (!utf8_is_valid(**line)) continue;
    auto stamped = read_stamped(**line);
    if (!stamped || !wanted.contains(stamped->eventId)) continue;
    auto event = storage::detail::parse_log_event(**line, path, lines.line_number());
    if (event && found.emplace(event->eventId, std::move(*event)).second) --left;
  }
}

}  // namespace

std::vector<ChatEventWire> read_arrived_events(storage::EventLog& log,
                                               std::span<const storage::ArrivalEntry> entries) {
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> by_chat;
  for (const storage::ArrivalEntry& e : entries) by_chat[e.chat_id].insert(e.event_id);
  std::unordered_map<std::string, ChatEventWire> found;
  for (const auto& [chat_id, wanted] : by_chat) find_in_log(log, chat_id, wanted, found);

  // The rest may be deletions: of a message (its graveyard record) or of a whole chat.
  std::unordered_set<std::string_view> missing;
  for (const storage::ArrivalEntry& e : entries) {
    if (!found.contains(e.event_id)) missing.insert(e.event_id);
  }
  if (!missing.empty()) {
    if (auto graveyard = storage::message_graveyard_read(log.events_dir())) {
      for (MessageTombstoneRecord& r : *graveyard) {
        if (missing.contains(r.eventId)) {
          std::string id = r.eventId;
          found.emplace(std::move(id), message_tombstone_event_from_record(std::move(r)));
        }
      }
    } else {
      logger().warn("catch-up skips the message graveyard: {}", graveyard.error());
    }
    if (auto chats = storage::chat_graveyard_read(log)) {
      for (ChatEventWire& e : *chats) {
        if (missing.contains(e.eventId)) {
          std::string id = e.eventId;
          found.emplace(std::move(id), std::move(e));
        }
      }
    } else {
      logger().warn("catch-up skips the chat graveyard: {}", chats.error());
    }
  }

  std::vector<ChatEventWire> out;
  for (const storage::ArrivalEntry& e : entries) {
    auto it = found.find(e.event_id);
    // A deletion's record names its chat; an event of another chat under the same
    // identifier is not the one the entry recorded.
    if (it == found.end() || it->second.chatId != e.chat_id) continue;
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  return out;
}

}  // namespace vyr_core::sync
