#include "sync/session/catch_up_writes.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure_frame.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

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
      if (!event_needed_by_peer_allow_echo(event, w.peer_id, w.run_cursor, w.allow_echo)) continue;
      // Sent already, or stored from this peer: a pass after the bus lagged re-reads what
      // the session has exchanged, and would echo it. The cursor passes it all the same:
      // the peer has it.
      if (w.sent_ids && w.sent_ids->contains(event.eventId)) {
        w.run_cursor = event.hlc;
        continue;
      }
      if (auto sealed = seal_event_frame_append(channel, event, w.run.text()); !sealed) {
        if (w.skip && w.skip(event, sealed.error())) continue;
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
  return reader->next_batch(*out, kCatchUpBatchEvents);
}

namespace {

asio::awaitable<Result<Result<bool>>> read_batch(NextCatchUpBatch job) {
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

CatchUpBatches::CatchUpBatches(std::shared_ptr<CatchUpReader> reader)
    : jobs_{{reader, std::make_shared<std::vector<ChatEventWire>>()},
            {reader, std::make_shared<std::vector<ChatEventWire>>()}} {}

void CatchUpBatches::start(const asio::any_io_executor& ex, std::size_t slot) {
  reading_ = runtime::spawn(ex, read_batch(jobs_[slot]));
}

asio::awaitable<Result<Result<bool>>> CatchUpBatches::next() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::size_t slot = 1 - current_;
  if (!reading_) start(ex, slot);  // the first batch
  auto joined = co_await reading_->join();
  reading_.reset();
  Result<Result<bool>> read =
      joined ? std::move(*joined) : std::unexpected(std::move(joined.error()));
  current_ = slot;
  // The reader is used by one job at a time: the next starts only once this one ended.
  if (read && *read && **read) start(ex, 1 - slot);
  co_return read;
}

namespace {

// Opening scans every chat's log, so it runs on the blocking pool too; the slot is shared
// with the job so that an abandoned wait leaves it nothing dangling.
struct OpenCatchUp {
  std::shared_ptr<std::optional<CatchUpReader>> slot;
  std::shared_ptr<storage::EventLog> log;
  std::optional<HlcTimestamp> since;

  Result<> operator()() const {
    auto reader = CatchUpReader::open(log, since);
    if (!reader) return std::unexpected(std::move(reader.error()));
    slot->emplace(std::move(*reader));
    return {};
  }
};

}  // namespace

asio::awaitable<Result<>> stream_catch_up_events(
    SyncServerContext& ctx, WebSocket& ws, SecureChannel& channel, spdlog::logger& skip_log,
    std::string peer_id, std::optional<HlcTimestamp> since, std::optional<HlcTimestamp>& cursor,
    SentEventIds* sent_ids, BetweenCatchUpWrites between) {
  const bool allow_echo = !since;
  auto slot = std::make_shared<std::optional<CatchUpReader>>();
  OpenCatchUp open{slot, ctx.event_log, since};
  auto opened = co_await runtime::run_blocking(std::move(open));
  if (!opened) co_return Result<>();  // the pool is stopping: nothing to send
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  CatchUpBatches batches(std::shared_ptr<CatchUpReader>(slot, &**slot));
  // An event too large for a frame could never go out: the peer gets the ones after it.
  CatchUpWrites writes{peer_id, allow_echo, sent_ids, std::move(between),
                       [&skip_log](const ChatEventWire& event, const Error& e) {
                         if (e.message() != kInnerFrameTooLargeError) return false;
                         skip_log.warn("catch-up skips event {} of chat {}: {}", event.eventId,
                                       event.chatId, e.render());
                         return true;
                       }};
  while (true) {
    auto more = co_await batches.next();
    if (!more) co_return Result<>();
    if (!*more) co_return std::unexpected(std::move(more->error()));
    if (!**more) break;
    auto wrote = co_await write_catch_up_batch(ws, channel, writes, batches.batch(), cursor);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    if (!*wrote) co_return Result<>();
  }
  co_return Result<>();
}

}  // namespace vyr_core::sync
