#include "sync/session/catch_up_writes.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "runtime/runtime.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure_frame.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {
const std::optional<HlcTimestamp> kAnyStamp;
}  // namespace

asio::awaitable<Result<bool>> write_catch_up_batch(WebSocket& ws, SecureChannel& channel,
                                                   CatchUpWrites& w,
                                                   const std::vector<ChatEventWire>& batch,
                                                   std::optional<HlcTimestamp>& cursor) {
  for (std::size_t i = 0; i < batch.size();) {
    // The cursor moves past a run's events once the run is written.
    w.run.clear();
    w.in_run.clear();
    w.run_cursor = cursor;
    std::optional<Error> failed;
    for (; i < batch.size() && w.run.bytes() < kFrameRunBytes; ++i) {
      const ChatEventWire& event = batch[i];
      const std::optional<HlcTimestamp>& after = w.stamp_order ? w.run_cursor : kAnyStamp;
      if (!event_needed_by_peer_allow_echo(event, w.peer_id, after, w.allow_echo)) continue;
      // Sent already, or stored from this peer: a pass after the bus lagged re-reads what
      // the session has exchanged, and would echo it. The cursor passes it all the same:
      // the peer has it.
      if (w.sent_ids && w.sent_ids->contains(event.eventId)) {
        w.run_cursor = event.hlc;
        continue;
      }
      if (auto sealed = seal_event_frame_append(channel, event, w.run.text()); !sealed) {
        // No frame could ever hold it: the peer gets the events after it.
        if (sealed.error().kind() == ErrorKind::kTooLarge) {
          if (w.warn_skipped) w.warn_skipped(event, sealed.error());
          continue;
        }
        failed = std::move(sealed.error());
        break;
      }
      w.run.end_frame();
      w.run_cursor = event.hlc;
      w.in_run.push_back(i);
    }
    if (!w.in_run.empty()) {
      if (auto sent = co_await send_frame_run(ws, w.run); !sent)
        co_return std::unexpected(std::move(sent.error()));
      if (w.sent_ids) {
        for (std::size_t k : w.in_run) w.sent_ids->insert(batch[k].eventId);
      }
      if (w.arrivals) {
        for (std::size_t k : w.in_run) w.arrivals->sent(batch[k].hlc);
      }
      if (w.sent_stamps) {
        for (std::size_t k : w.in_run) w.sent_stamps->push_back(batch[k].hlc);
      }
      if (w.on_written) w.on_written(w.in_run.size());
    }
    cursor = w.run_cursor;
    if (failed) co_return std::unexpected(std::move(*failed));
    if (w.between && !w.in_run.empty()) {
      const bool go_on = co_await w.between();
      if (!go_on) co_return false;
    }
  }
  co_return true;
}

Result<bool> NextCatchUpBatch::operator()() const {
  out->clear();
  if (!*reader) {
    auto opened = CatchUpReader::open(log, since);
    if (!opened) return std::unexpected(std::move(opened.error()));
    reader->emplace(std::move(*opened));
  }
  return (*reader)->next_batch(*out, kCatchUpBatchEvents);
}

namespace {

asio::awaitable<Result<bool>> read_batch(NextCatchUpBatch job) {
  co_return flatten(co_await runtime::run_blocking(std::move(job)));
}

}  // namespace

CatchUpBatches::CatchUpBatches(std::shared_ptr<storage::EventLog> log,
                               std::optional<HlcTimestamp> since) {
  auto reader = std::make_shared<std::optional<CatchUpReader>>();
  for (NextCatchUpBatch& job : jobs_)
    job = {reader, log, since, std::make_shared<std::vector<ChatEventWire>>()};
}

void CatchUpBatches::start(const asio::any_io_executor& ex, std::size_t slot) {
  reading_ = runtime::spawn(ex, read_batch(jobs_[slot]));
}

asio::awaitable<Result<bool>> CatchUpBatches::next() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::size_t slot = 1 - current_;
  if (!reading_) start(ex, slot);  // the first batch
  Result<bool> read = flatten(co_await reading_->join());
  reading_.reset();
  current_ = slot;
  // The reader is used by one job at a time: the next starts only once this one ended.
  if (read && *read) start(ex, 1 - slot);
  co_return read;
}

namespace {

// A reader's failure ends the pass as the store's end would: what went out stands, and the
// peer is told nothing. A damaged store must show in the log; a stop need not.
void warn_reader_failure(const CatchUpWrites& w, const Error& e) {
  if (e.kind() == ErrorKind::kStopping || !w.log) return;
  w.log->warn("catch-up ends early, the store could not be read: {}", e.render());
}

// True when the pass reached the store's end; false when it was stopped or the reader failed.
asio::awaitable<Result<bool>> write_pass_from(WebSocket& ws, SecureChannel& channel,
                                              std::shared_ptr<storage::EventLog> events,
                                              std::optional<HlcTimestamp> since,
                                              CatchUpWrites& writes,
                                              std::optional<HlcTimestamp>& cursor) {
  writes.allow_echo = !since;
  CatchUpBatches batches(std::move(events), std::move(since));
  for (;;) {
    auto more = co_await batches.next();
    if (!more) warn_reader_failure(writes, more.error());
    if (!more) co_return false;
    if (!*more) co_return true;
    auto wrote = co_await write_catch_up_batch(ws, channel, writes, batches.batch(), cursor);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    if (!*wrote) co_return false;
  }
}

Result<> ignore_end(Result<bool> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

inline constexpr std::size_t kArrivalBatchEntries = 1024;

struct ReadArrivalEntries {
  std::shared_ptr<storage::EventLog> log;
  std::uint64_t after = 0;
  std::uint64_t upto = 0;
  Result<std::vector<storage::ArrivalEntry>> operator()() const {
    return log->arrivals->read(after, upto, kArrivalBatchEntries);
  }
};

struct LookUpArrivals {
  std::shared_ptr<storage::EventLog> log;
  std::shared_ptr<const std::vector<storage::ArrivalEntry>> entries;
  std::vector<ChatEventWire> operator()() const { return read_arrived_events(*log, *entries); }
};

// The journal's entries after what the session covered, up to `upto`, in order.
asio::awaitable<Result<bool>> write_arrivals_from(WebSocket& ws, SecureChannel& channel,
                                                  std::shared_ptr<storage::EventLog> events,
                                                  CatchUpWrites& writes, std::uint64_t upto) {
  ArrivalSends& a = *writes.arrivals;
  const bool allow_echo = writes.allow_echo;
  writes.allow_echo = false;
  writes.stamp_order = false;
  while (a.covered() < upto) {
    // Jobs are named before they are awaited: a temporary in the await expression is
    // destroyed twice by this compiler.
    ReadArrivalEntries reading{events, a.covered(), upto};
    auto read = flatten(co_await runtime::run_blocking(std::move(reading)));
    if (!read) {
      warn_reader_failure(writes, read.error());
      co_return false;
    }
    if (read->empty()) break;
    const std::uint64_t last = read->back().seq;
    // What the peer sent us it holds, and what went out this session it has: neither is
    // looked up in the logs.
    std::erase_if(*read, [&](const storage::ArrivalEntry& e) {
      return e.source == a.source() || (writes.sent_ids && writes.sent_ids->contains(e.event_id));
    });
    if (!read->empty()) {
      LookUpArrivals looking{
          events, std::make_shared<const std::vector<storage::ArrivalEntry>>(std::move(*read))};
      auto found = co_await runtime::run_blocking(std::move(looking));
      if (!found) {
        warn_reader_failure(writes, found.error());
        co_return false;
      }
      // No stamp order here: every event found goes unless sent already or the peer's own.
      std::optional<HlcTimestamp> cursor;
      auto wrote = co_await write_catch_up_batch(ws, channel, writes, *found, cursor);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      if (!*wrote) co_return false;
    }
    a.cover(last);
  }
  writes.allow_echo = allow_echo;
  writes.stamp_order = true;
  a.cover(upto);
  co_return true;
}

asio::awaitable<Result<>> write_pass_with_arrivals(WebSocket& ws, SecureChannel& channel,
                                                   std::shared_ptr<storage::EventLog> events,
                                                   std::optional<HlcTimestamp> since,
                                                   CatchUpWrites& writes,
                                                   std::optional<HlcTimestamp>& cursor) {
  ArrivalSends& a = *writes.arrivals;
  // Taken before the logs are read: every entry up to it has its event in them already.
  const std::uint64_t upto = a.journal()->settled_end();
  const bool whole = a.needs_whole();
  if (!writes.after_lag || whole) {
    if (whole) since.reset();
    cursor = since;
    auto stamped = co_await write_pass_from(ws, channel, events, since, writes, cursor);
    if (!stamped) co_return std::unexpected(std::move(stamped.error()));
    if (!*stamped) co_return Result<>();
    if (whole) {
      a.whole_sent();
      a.cover(upto);
      co_return Result<>();
    }
  }
  auto sent = co_await write_arrivals_from(ws, channel, std::move(events), writes, upto);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<>();
}

}  // namespace

asio::awaitable<Result<>> write_catch_up_pass(WebSocket& ws, SecureChannel& channel,
                                              std::shared_ptr<storage::EventLog> events,
                                              std::optional<HlcTimestamp> since,
                                              CatchUpWrites writes,
                                              std::optional<HlcTimestamp>& sent_cursor) {
  std::optional<HlcTimestamp> cursor = since;
  // Two statements, not one conditional expression: g++ 12 destroys a temporary awaited
  // inside a conditional twice when the awaited call fails.
  Result<> written;
  if (writes.arrivals && writes.arrivals->enabled() && events->arrivals) {
    written = co_await write_pass_with_arrivals(ws, channel, std::move(events), std::move(since),
                                                writes, cursor);
  } else {
    auto from =
        co_await write_pass_from(ws, channel, std::move(events), std::move(since), writes, cursor);
    written = ignore_end(std::move(from));
  }
  if (cursor) hlc_timestamp_advance(sent_cursor, *cursor);
  co_return written;
}

}  // namespace vyr_core::sync
