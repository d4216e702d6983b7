#include "storage/log_append.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "log.h"
#include "os/file_handle.h"
#include "records/chat_event_line.h"
#include "records/message_tombstone.h"
#include "runtime/runtime.h"
#include "storage/arrival_journal.h"
#include "storage/chat_facts_internal.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/tombstones.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The job event_log_append_run hands the blocking pool.
struct AppendRun {
  std::shared_ptr<EventLog> log;
  std::shared_ptr<const std::vector<ChatEventWire>> events;
  std::string source;
  Result<std::vector<bool>> operator()() const {
    return event_log_append_all(*log, *events, source);
  }
};

using detail::event_log_logger;

using detail::is_kind;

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
    event_log_logger().warn("completing the unterminated last line of {}", path.string());
    return file.write_all(as_bytes("\n"));
  }
  event_log_logger().warn("cutting a torn last line of {} bytes from {}", *size - cut,
                          path.string());
  return file.truncate(cut);
}

// One chat's events of a batch, and what writing them did.
struct ChatPart {
  std::string chat_id;
  std::vector<std::size_t> events;   // indexes into the batch, in batch order
  std::vector<std::size_t> written;  // those whose lines were written
  stdfs::path path;
  files::FileHandle file;
  std::uint64_t size_before = 0;
  std::uint64_t bytes = 0;
  bool created = false;
};

void forget_ids(EventLog& log, std::span<const ChatEventWire> events,
                std::span<const std::size_t> indexes) {
  std::lock_guard lock(log.known_event_ids.mutex);
  for (std::size_t i : indexes) log.known_event_ids.value.erase(events[i].eventId);
}

// The kept handle on the log, when it is still the log's file, else the log opened (created
// when missing); `created` says whether this open created it. A torn tail is repaired when
// the log is opened, and when another writer changed it since the last append.
Result<files::FileHandle> take_handle(EventLog& log, const stdfs::path& path, bool& created) {
  created = false;
  std::optional<AppendHandle> kept;
  {
    std::lock_guard lock(log.append_handles.mutex);
    auto it = log.append_handles.value.find(path.native());
    if (it != log.append_handles.value.end()) {
      kept = std::move(it->second);
      log.append_handles.value.erase(it);
    }
  }
  if (kept) {
    auto status = kept->file.status();
    if (status && status->links > 0) {
      if (status->size == kept->size) return std::move(kept->file);
      if (auto r = repair_torn_tail(kept->file, path); !r)
        return std::unexpected(
            std::move(r.error()).context(fmt::format("repair {}", path.string())));
      return std::move(kept->file);
    }
  }
  created = !detail::metadata_readable(path);
  auto file = files::FileHandle::open_append(path);
  if (!file)
    return std::unexpected(std::move(file.error()).context(fmt::format("open {}", path.string())));
  if (auto r = repair_torn_tail(*file, path); !r)
    return std::unexpected(std::move(r.error()).context(fmt::format("repair {}", path.string())));
  return file;
}

// Closes the handles idle past the store's limit; the earliest time another one will be,
// none when none is left. The caller holds the table's mutex.
std::optional<SteadyClock::time_point> close_idle_handles(EventLog& log,
                                                          SteadyClock::time_point now) {
  auto& handles = log.append_handles.value;
  std::erase_if(handles,
                [&](const auto& h) { return now - h.second.used >= log.append_handle_idle; });
  std::optional<SteadyClock::time_point> next;
  for (const auto& [path, handle] : handles)
    next = std::min(next.value_or(SteadyClock::time_point::max()),
                    handle.used + log.append_handle_idle);
  return next;
}

// Closes idle append handles without waiting for the next append, which may never come:
// one thread for the process, started with the first kept handle, asleep until the
// earliest idle deadline among the stores it watches. A store is watched while it keeps a
// handle and forgotten when it is destroyed; its mutex is taken before any store's table.
class IdleHandleCloser {
 public:
  // Never destroyed: its thread may be asleep in it when the process exits.
  static IdleHandleCloser& get() {
    static IdleHandleCloser& closer = *new IdleHandleCloser;
    return closer;
  }

  // Called after a handle was kept, without the store's table held.
  void watch(EventLog& log) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread(&IdleHandleCloser::serve, this).detach();
      started_ = true;
    }
    if (logs_.insert(&log).second) wake_.notify_one();
  }

  void forget(EventLog& log) {
    std::lock_guard lock(mutex_);
    logs_.erase(&log);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = SteadyClock::time_point::max();
      for (auto it = logs_.begin(); it != logs_.end();) {
        EventLog& log = **it;
        std::lock_guard handles(log.append_handles.mutex);
        auto due = close_idle_handles(log, SteadyClock::now());
        if (!due) {
          it = logs_.erase(it);
          continue;
        }
        next = std::min(next, *due);
        ++it;
      }
      if (next == SteadyClock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  std::unordered_set<EventLog*> logs_;
};

// Keeps the handle for the next append, closing idle ones and, when full, the least
// recently used.
void keep_handle(EventLog& log, const stdfs::path& path, files::FileHandle file,
                 std::uint64_t size) {
  const SteadyClock::time_point now = SteadyClock::now();
  {
    std::lock_guard lock(log.append_handles.mutex);
    auto& handles = log.append_handles.value;
    close_idle_handles(log, now);
    if (handles.size() >= kMaxAppendHandles && !handles.contains(path.native())) {
      auto oldest = std::ranges::min_element(
          handles, [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      handles.erase(oldest);
    }
    handles.insert_or_assign(path.native(), AppendHandle{std::move(file), size, now});
  }
  IdleHandleCloser::get().watch(log);
}

// Writes the part's lines with one write, under the chat's lock. The deletion checks are
// made under it too: archiving a chat and scrubbing a deleted message take the same lock,
// so no event of theirs slips into the log after them.
Result<> write_part(EventLog& log, std::span<const ChatEventWire> events, ChatPart& part) {
  detail::ChatLock lock(log, part.chat_id);
  thread_local std::string text;
  text.clear();
  std::vector<const ChatEventWire*> lines;
  std::vector<std::size_t> chat_deleted;
  for (std::size_t i : part.events) {
    const ChatEventWire& event = events[i];
    if (detail::guarded_contains(log.tombstoned_chats, event.chatId)) {
      // Only a deletion of the message keeps the identifier known.
      chat_deleted.push_back(i);
      continue;
    }
    if (!event_not_tombstoned(log, event)) continue;
    chat_event_wire_write_json(event, text);
    text.push_back('\n');
    lines.push_back(&event);
    part.written.push_back(i);
  }
  forget_ids(log, events, chat_deleted);
  if (lines.empty()) return {};

  part.path = event_log_chat_path(log, part.chat_id);
  {
    std::lock_guard summaries(log.opened_logs.mutex);
    log.opened_logs.value.erase(part.path.native());
  }
  auto file = take_handle(log, part.path, part.created);
  Result<files::FileHandle::Status> status =
      file ? file->status() : std::unexpected(std::move(file.error()));
  if (!status) {
    forget_ids(log, events, part.written);
    part.written.clear();
    return std::unexpected(std::move(status.error()));
  }
  part.size_before = status->size;
  // One write of every line with its line feed: a reader or a crash sees whole lines and
  // at most a prefix of one more, never a line without its end followed by another.
  if (auto r = file->write_all(as_bytes(text)); !r) {
    (void)file->truncate(part.size_before);
    forget_ids(log, events, part.written);
    part.written.clear();
    return r;
  }
  part.bytes = text.size();
  part.file = std::move(*file);
  detail::chat_facts_note_append(part.path, lines, text);
  return {};
}

// The threads that run syncs beside the batches' callers: started once, with the first
// batch of more than one sync, so that no batch waits for a thread to start, and kept for
// the process's life.
class SyncPool {
 public:
  // Never destroyed: its threads may be asleep in it when the process exits.
  static SyncPool& get() {
    static SyncPool& pool = *new SyncPool(kMaxSyncThreads - 1);
    return pool;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  explicit SyncPool(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) std::thread(&SyncPool::serve, this).detach();
  }

  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// One call of run_together, shared with the pool's threads that help with it.
struct TogetherRun {
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;  // the caller has left: a helper that starts now does nothing
  std::size_t active = 0;

  void work() {
    for (std::size_t i; (i = next++) < n;) (*job)(i);
  }
};

// Runs every job, a few at a time: syncs issued together share the journal's commit. The
// caller works through the jobs too, so the batch never waits for a busy pool: it waits
// only for the helpers that took a job.
void run_together(std::size_t n, const std::function<void(std::size_t)>& job) {
  const std::size_t helpers = std::min(n, kMaxSyncThreads) - std::min<std::size_t>(n, 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  auto run = std::make_shared<TogetherRun>();
  run->job = &job;
  run->n = n;
  for (std::size_t t = 0; t < helpers; ++t) {
    SyncPool::get().post([run] {
      {
        std::lock_guard lock(run->mutex);
        if (run->closed) return;
        ++run->active;
      }
      run->work();
      std::lock_guard lock(run->mutex);
      if (--run->active == 0) run->idle.notify_all();
    });
  }
  run->work();
  std::unique_lock lock(run->mutex);
  run->closed = true;
  run->idle.wait(lock, [&] { return run->active == 0; });
}

// A log whose sync failed: its lines are cut off again and their identifiers forgotten,
// unless another append wrote behind them meanwhile (then they stay known, as they are in
// the log). The handle is dropped: the file's state is no longer known.
void undo_part(EventLog& log, std::span<const ChatEventWire> events, ChatPart& part) {
  detail::ChatLock lock(log, part.chat_id);
  auto status = part.file.status();
  if (status && status->links > 0 && status->size == part.size_before + part.bytes &&
      part.file.truncate(part.size_before)) {
    forget_ids(log, events, part.written);
  }
  (void)part.file.close();
}

// Syncs the logs the parts wrote, and the folder when one was created, all at once; then
// keeps their handles. The first failure, as "sync <path>: <cause>".
Result<> sync_parts(EventLog& log, std::span<const ChatEventWire> events,
                    std::vector<ChatPart>& parts, std::vector<bool>& stored, bool sync_arrivals) {
  std::vector<ChatPart*> synced;
  bool created = false;
  for (ChatPart& part : parts) {
    if (part.file.is_open()) synced.push_back(&part);
    created = created || (part.file.is_open() && part.created);
  }
  std::optional<files::FileHandle> folder;
  Result<> folder_synced = {};
  if (created) {
    auto opened = files::FileHandle::open_read(log.events_dir());
    if (opened) {
      folder = std::move(*opened);
    } else {
      folder_synced = std::unexpected(std::move(opened.error()));
    }
  }
  std::vector<Result<>> results(synced.size());
  Result<> arrivals_synced = {};
  const std::size_t extra = (folder ? 1 : 0) + (sync_arrivals ? 1 : 0);
  run_together(synced.size() + extra, [&](std::size_t i) {
    if (i < synced.size()) {
      results[i] = log.sync_file(synced[i]->file, synced[i]->path);
    } else if (folder && i == synced.size()) {
      folder_synced = log.sync_file(*folder, log.events_dir());
    } else {
      arrivals_synced = log.arrivals->sync();
    }
  });
  if (!folder_synced)
    folder_synced =
        std::unexpected(std::move(folder_synced.error())
                            .context(fmt::format("sync {}", log.events_dir().string())));

  Result<> first = {};
  for (std::size_t i = 0; i < synced.size(); ++i) {
    ChatPart& part = *synced[i];
    Result<> outcome = std::move(results[i]);
    if (!outcome) {
      outcome = std::unexpected(
          std::move(outcome.error()).context(fmt::format("sync {}", part.path.string())));
    } else if (part.created && !folder_synced) {
      outcome = folder_synced;  // the log's name may not outlive a crash
    } else if (!arrivals_synced) {
      // Acknowledged without its entry, the event would never reach a peer that was away.
      outcome = arrivals_synced;
    }
    if (!outcome) {
      undo_part(log, events, part);
      if (first) first = std::move(outcome);
      continue;
    }
    for (std::size_t e : part.written) stored[e] = true;
    keep_handle(log, part.path, std::move(part.file), part.size_before + part.bytes);
  }
  return first;
}

// Marks the journal entries of an append settled however the append ends.
class ArrivalsWritten {
 public:
  ArrivalsWritten(ArrivalJournal& journal, std::uint64_t first, std::size_t count)
      : journal_(journal), first_(first), count_(count) {}
  ArrivalsWritten(const ArrivalsWritten&) = delete;
  ArrivalsWritten& operator=(const ArrivalsWritten&) = delete;
  ~ArrivalsWritten() { journal_.settle(first_, count_); }

 private:
  ArrivalJournal& journal_;
  std::uint64_t first_;
  std::size_t count_;
};

Result<std::uint64_t> journal_arrivals(EventLog& log, std::span<const ChatEventWire> events,
                                       std::span<const std::size_t> run, std::string_view source) {
  std::vector<ArrivalRecord> records;
  records.reserve(run.size());
  for (std::size_t i : run) records.push_back({events[i].chatId, events[i].eventId, source});
  return log.arrivals->append(records);
}

// Writes and syncs the batch's events at the indexes of `run` (none a MessageTombstoned
// one, each identifier taken), chat by chat in the order the chats first appear.
Result<> store_run(EventLog& log, std::span<const ChatEventWire> events,
                   std::span<const std::size_t> run, std::vector<bool>& stored,
                   std::string_view source) {
  if (run.empty()) return {};
  // The entries go first: a kill between them and the log lines leaves entries naming
  // events that are not there, which a send passes over; never a stored event without
  // its entry. They count as unsettled until the lines are written.
  std::optional<ArrivalsWritten> arrivals;
  if (log.arrivals) {
    auto journaled = journal_arrivals(log, events, run, source);
    if (!journaled) {
      forget_ids(log, events, run);
      return std::unexpected(std::move(journaled.error()));
    }
    arrivals.emplace(*log.arrivals, *journaled, run.size());
  }
  std::vector<ChatPart> parts;
  std::unordered_map<std::string_view, std::size_t> part_of;
  for (std::size_t i : run) {
    auto [it, added] = part_of.try_emplace(events[i].chatId, parts.size());
    if (added) parts.push_back(ChatPart{.chat_id = events[i].chatId});
    parts[it->second].events.push_back(i);
  }
  Result<> written = {};
  std::size_t p = 0;
  for (; p < parts.size() && written; ++p) written = write_part(log, events, parts[p]);
  // Not written: their identifiers were taken but their lines never reached the log.
  for (; p < parts.size(); ++p) forget_ids(log, events, parts[p].events);
  auto synced = sync_parts(log, events, parts, stored, arrivals.has_value());
  if (!written) return written;
  return synced;
}

// A MessageTombstoned event, whose identifier the caller has taken.
Result<bool> record_message_tombstone(EventLog& log, const ChatEventWire& event,
                                      std::string_view source) {
  std::optional<ArrivalsWritten> arrivals;
  if (log.arrivals) {
    const std::size_t at = 0;
    auto journaled = journal_arrivals(log, std::span(&event, 1), std::span(&at, 1), source);
    if (!journaled) {
      std::lock_guard lock(log.known_event_ids.mutex);
      log.known_event_ids.value.erase(event.eventId);
      return std::unexpected(std::move(journaled.error()));
    }
    arrivals.emplace(*log.arrivals, *journaled, 1);
    if (auto synced = log.arrivals->sync(); !synced) {
      std::lock_guard lock(log.known_event_ids.mutex);
      log.known_event_ids.value.erase(event.eventId);
      return std::unexpected(std::move(synced.error()));
    }
  }
  auto recorded = event_log_record_message_tombstone(log, event);
  if (!recorded) {
    std::lock_guard lock(log.known_event_ids.mutex);
    log.known_event_ids.value.erase(event.eventId);
    return recorded;
  }
  if (*recorded) {
    auto scrubbed =
        event_log_scrub_message(log, event.chatId, *message_tombstone_message_id(event));
    if (!scrubbed)
      event_log_logger().warn("could not scrub deleted message content: {}", scrubbed.error());
  }
  return recorded;
}

}  // namespace

namespace detail {

void stop_closing_idle_handles(EventLog& log) { IdleHandleCloser::get().forget(log); }

}  // namespace detail

Result<std::vector<bool>> event_log_append_all(EventLog& log, std::span<const ChatEventWire> events,
                                               std::string_view source) {
  std::vector<bool> stored(events.size(), false);
  std::vector<std::size_t> run;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ChatEventWire& event = events[i];
    if (detail::guarded_contains(log.tombstoned_chats, event.chatId)) continue;
    {
      std::lock_guard lock(log.known_event_ids.mutex);
      if (!log.known_event_ids.value.insert(event.eventId)) continue;
    }
    if (!is_kind(event, ChatEventKind::MessageTombstoned)) {
      run.push_back(i);
      continue;
    }
    // The events before a deletion are in the log before it is recorded and scrubbed.
    if (auto r = store_run(log, events, run, stored, source); !r) {
      forget_ids(log, events, std::span(&i, 1));
      return std::unexpected(std::move(r.error()));
    }
    run.clear();
    auto recorded = record_message_tombstone(log, event, source);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    stored[i] = *recorded;
  }
  if (auto r = store_run(log, events, run, stored, source); !r)
    return std::unexpected(std::move(r.error()));
  return stored;
}

Result<bool> event_log_append(EventLog& log, const ChatEventWire& event) {
  auto stored = event_log_append_all(log, std::span(&event, 1));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->front();
}

boost::asio::awaitable<Result<std::vector<bool>>> event_log_append_run(
    std::shared_ptr<EventLog> log, std::shared_ptr<const std::vector<ChatEventWire>> events,
    std::string source) {
  AppendRun append{std::move(log), std::move(events), std::move(source)};
  auto done = co_await runtime::run_blocking(std::move(append));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace vyr_core::storage
