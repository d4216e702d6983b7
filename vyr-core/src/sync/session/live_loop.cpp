#include "sync/session/live_loop.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "runtime/select.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure_frame.h"
#include "sync/session/live_deadlines.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

using Step = LiveStep;
using SteadyClock = std::chrono::steady_clock;

}  // namespace

LiveLoop::LiveLoop(LiveHandler& side, LiveSession session, std::vector<LiveTimer> timers,
                   runtime::BroadcastReceiver<ChatEventWire> bus,
                   runtime::BroadcastReceiver<BlobDownloadRequest> commands,
                   runtime::QueueReceiver<InboundFrame> inbound, InboundBytes& inbound_bytes)
    : side_(side),
      s_(session),
      timers_(std::move(timers)),
      bus_(std::move(bus)),
      commands_(std::move(commands)),
      inbound_(std::move(inbound)),
      inbound_bytes_(inbound_bytes),
      open_([this](std::optional<InboundFrame> frame) { return open_counted(std::move(frame)); }),
      held_(inbound_, inbound_bytes_, s_.time, open_,
            [this](std::vector<WireMessage> batch, bool beside_write) {
              return side_.on_frames(std::move(batch), {.beside_write = beside_write});
            }) {}

asio::awaitable<Result<>> LiveLoop::run() {
  const Result<Step> first = co_await catch_up(CatchUpPass::kFirst);
  if (!first) co_return std::unexpected(first.error());
  if (*first == Step::kEnd) co_return Result<>();
  auto ex = co_await asio::this_coro::executor;
  std::vector<SteadyClock::duration> periods;
  for (const LiveTimer& t : timers_) periods.push_back(t.period);
  periods.push_back(s_.liveness.timings().tick);  // the pings', after the side's
  LiveDeadlines deadlines(ex, periods);
  for (;;) {
    deadlines.arm(s_.saves.due_at());
    auto won = co_await runtime::select(
        inbound_.recv(asio::deferred), bus_.recv(asio::deferred), commands_.recv(asio::deferred),
        deadlines.wait(asio::deferred), s_.commits.appended(asio::deferred),
        s_.liveness.ping_wanted().notified(asio::deferred));
    Result<Step> step = Step::kContinue;
    switch (won.index()) {
      case 0:  // appends overlap with the next frames: no flush
        step = co_await on_frame(std::move(std::get<0>(won)));
        break;
      case 1:
        step = co_await on_bus(std::move(std::get<1>(won)));
        break;
      case 2:
        step = co_await flush();
        if (step && *step == Step::kContinue) {
          step = co_await on_command(std::move(std::get<2>(won)));
        }
        break;
      case 3:
        deadlines.fired();
        step = co_await on_deadlines(deadlines);
        break;
      case 4:  // an append returned: its events are acknowledged
        step = co_await side_.on_frames({}, {.bytes = 0, .defer = true});
        break;
      default:
        step = co_await ping();
        break;
    }
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Step::kEnd) co_return Result<>();
  }
}

// Whatever writes to the peer comes after the events taken so far are acknowledged, as it
// would one frame at a time.
asio::awaitable<Result<Step>> LiveLoop::flush() {
  if (s_.commits.idle()) co_return Step::kContinue;
  co_return co_await side_.on_frames({}, {});
}

// Every timer due, in order, each once, then a save come due; a save writes nothing to the
// peer, and each timer says whether it may.
asio::awaitable<Result<Step>> LiveLoop::on_deadlines(LiveDeadlines& deadlines) {
  const SteadyClock::time_point now = SteadyClock::now();
  while (std::optional<std::size_t> which = deadlines.take_due(now)) {
    if (*which == timers_.size()) {
      // The first tick is due as the loop starts: the session has just heard its peer.
      if (std::exchange(first_ping_tick_, false)) continue;
      Result<Step> pinged = co_await ping();
      if (!pinged || *pinged == Step::kEnd) co_return pinged;
      continue;
    }
    if (timers_[*which].acknowledge_first) {
      Result<Step> flushed = co_await flush();
      if (!flushed || *flushed == Step::kEnd) co_return flushed;
    }
    Result<Step> step = co_await side_.on_timer(*which);
    if (!step || *step == Step::kEnd) co_return step;
    // The bus carries what is stored while the session runs, but only the journal can say
    // the peer lacks nothing of it: a pass over the entries since the last one covers them
    // (what went out live is passed over), so the next session need not send them again.
    if (s_.arrivals && s_.arrivals->behind()) {
      Result<Step> caught = co_await catch_up(CatchUpPass::kAfterLag);
      if (!caught || *caught == Step::kEnd) co_return caught;
    }
  }
  const auto save_due = s_.saves.due_at();
  if (save_due && *save_due <= now) co_await side_.save_watermarks();
  co_return Step::kContinue;
}

// The peer's WebSocket answers by itself; the answer is read as traffic. Beast writes the
// ping ahead of nothing held: the loop holds frames only within a write of its own.
asio::awaitable<Result<Step>> LiveLoop::ping() {
  auto [ec] = co_await s_.ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    s_.record.connection_lost = true;
    co_return fail("websocket ping: {}", ec.message());
  }
  co_return Step::kContinue;
}

OpenedFrame LiveLoop::open_counted(std::optional<InboundFrame> frame) {
  OpenedFrame opened = side_.open_frame(std::move(frame));
  if (opened.inner) {
    if (std::holds_alternative<wire::Event>(*opened.inner)) ++s_.record.events_received;
    if (std::holds_alternative<wire::Ack>(*opened.inner)) ++s_.record.events_sent;
  }
  return opened;
}

asio::awaitable<Result<Step>> LiveLoop::catch_up(CatchUpPass pass) {
  BetweenCatchUpWrites between = [this] { return held_.handle_held(); };
  co_return co_await held_.catch_up(side_.write_catch_up(pass, std::move(between)));
}

// The batch's last events may still be appending when it returns: the loop wakes for
// their append's end.
asio::awaitable<Result<Step>> LiveLoop::on_frame(std::optional<InboundFrame> frame) {
  OpenedBatch batch = take_opened_batch(std::move(frame), inbound_, inbound_bytes_, open_);
  const bool going_on = batch.end && *batch.end == Step::kContinue;
  const BatchEnd end{batch.bytes, going_on, inbound_bytes_.waiting() > 0};
  if (!batch.messages.empty() || !end.defer) {
    Result<Step> step = co_await side_.on_frames(std::move(batch.messages), end);
    if (!step || *step == Step::kEnd) co_return step;
  }
  co_return std::move(batch.end);
}

// The events published behind the one the loop woke for are taken with it, and those that
// are news to the peer leave in runs of frames, each run one socket write: a burst costs
// one wake-up and a write per run, not per event, and a burst of events the peer sent or
// has costs no flush of the appends. A lag or the bus's end met on the way comes after
// what was taken before it.
asio::awaitable<Result<Step>> LiveLoop::on_bus(
    std::expected<ChatEventWire, runtime::RecvError> got) {
  // Another session may publish an event that this peer sent too, having stored its own
  // copy first, while the peer's copy is still among the frames the reader holds: those
  // frames are handled first, so that their events are among the sent ids before the
  // filter reads them.
  const std::uint64_t held = inbound_bytes_.counted();
  while (inbound_bytes_.taken() < held) {
    std::optional<InboundFrame> frame = co_await inbound_.recv();
    const bool reader_ended = !frame;
    Result<Step> step = co_await on_frame(std::move(frame));
    if (!step || *step == Step::kEnd) co_return step;
    if (reader_ended) break;
  }
  std::optional<runtime::RecvError> stopped;
  std::vector<ChatEventWire> news;
  for (;;) {
    if (!got) {
      stopped = got.error();
      break;
    }
    if (got->originDevice != s_.peer_id && !s_.sent_ids.contains(got->eventId)) {
      s_.sent_ids.insert(got->eventId);
      news.push_back(std::move(*got));
    }
    if (news.size() >= kMaxBatchFrames) break;
    std::optional<std::expected<ChatEventWire, runtime::RecvError>> next = bus_.try_recv();
    if (!next) break;
    got = std::move(*next);
  }
  if (!news.empty()) {
    Result<Step> flushed = co_await flush();
    if (!flushed || *flushed == Step::kEnd) co_return flushed;
    auto sent = co_await send_events(news);
    // The connection failed under a write: the session is lost, not ended.
    if (!sent) {
      s_.record.connection_lost = true;
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  if (!stopped) co_return Step::kContinue;
  if (stopped->kind == runtime::RecvError::Kind::closed) co_return Step::kEnd;
  co_return co_await catch_up(CatchUpPass::kAfterLag);
}

// Seals the events in order into runs of up to kFrameRunBytes and writes each run; the
// sent cursor rises with each run written.
asio::awaitable<Result<>> LiveLoop::send_events(const std::vector<ChatEventWire>& events) {
  std::size_t i = 0;
  while (i < events.size()) {
    bus_run_.clear();
    const std::size_t run_begin = i;
    std::optional<HlcTimestamp> highest;
    for (; i < events.size() && bus_run_.bytes() < kFrameRunBytes; ++i) {
      auto sealed = seal_event_frame_append(s_.channel, events[i], bus_run_.text());
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
      bus_run_.end_frame();
      hlc_timestamp_advance(highest, events[i].hlc);
    }
    const std::size_t run_end = i;
    auto sent = co_await send_frame_run(s_.ws, bus_run_);
    if (!sent) co_return sent;
    if (s_.arrivals) {
      for (std::size_t k = i - bus_run_.frames(); k < i; ++k) s_.arrivals->sent(events[k].hlc);
    }
    if (s_.on_written) s_.on_written(bus_run_.frames());
    hlc_timestamp_advance(s_.sent_cursor, *highest);
    if (s_.sent_stamps) {
      for (std::size_t k = run_begin; k < run_end; ++k) s_.sent_stamps->push_back(events[k].hlc);
    }
  }
  co_return Result<>();
}

asio::awaitable<Result<Step>> LiveLoop::on_command(
    std::expected<BlobDownloadRequest, runtime::RecvError> got) {
  if (!got) co_return Step::kContinue;
  BlobDownloadRequest& command = *got;
  if (!blob_name_is_valid(command.hash, command.mediaType)) co_return Step::kContinue;
  if (command.cancel) {
    if (s_.transfers.erase(command.hash) > 0) {
      s_.log.debug("blob {}: cancelled by user", command.hash);
    }
    s_.user_cancelled.insert(command.hash);
    const WireMessage cancel = wire::BlobCancel{command.hash};
    (void)co_await send_secure_frame(s_.ws, s_.channel, cancel);
    (void)s_.sync_events.send(storage::sync_event_blob_failed(command.hash, "cancelled"));
    co_return Step::kContinue;
  }
  s_.user_cancelled.erase(command.hash);
  if (blob_store_contains(s_.blob_dir, command.hash, command.mediaType) ||
      s_.transfers.contains(command.hash) || s_.transfers.size() >= kMaxUserDownloads) {
    co_return Step::kContinue;
  }
  auto requested =
      co_await side_.request_blob(std::move(command.hash), std::move(command.mediaType));
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  co_return Step::kContinue;
}

}  // namespace vyr_core::sync
