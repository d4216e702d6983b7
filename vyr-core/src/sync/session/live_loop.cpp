#include "sync/session/live_loop.h"

#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "runtime/select.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/sealed_sends.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

using Step = LiveStep;
using SteadyClock = std::chrono::steady_clock;

// The side's timers as one select source: each ticks on its own grid as a runtime::Interval
// would (the first tick due at once; ticks that fall behind skipped, not bunched), and a
// wait completes with the place of the earliest due, ties to the first. Cancel-safe: a
// cancelled wait leaves its tick due.
class LiveTimers {
 public:
  LiveTimers(const asio::any_io_executor& ex, const std::vector<LiveTimer>& timers)
      : timer_(ex), next_(timers.size(), SteadyClock::now()) {
    for (const LiveTimer& t : timers) periods_.push_back(t.period);
  }

  template <class Token>
  auto tick(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            started = true;
            const SteadyClock::time_point due = next_[earliest()];
            if (due <= SteadyClock::now()) return asio::post(std::move(self));
            timer_.expires_at(due);
            return timer_.async_wait(std::move(self));
          }
          if (!ec && self.cancelled() != asio::cancellation_type::none) {
            ec = asio::error::operation_aborted;
          }
          if (ec) return self.complete(ec, std::size_t{0});
          self.complete(ec, take_tick(earliest()));
        },
        token, timer_);
  }

 private:
  std::size_t earliest() const {
    std::size_t first = 0;
    for (std::size_t i = 1; i < next_.size(); ++i) {
      if (next_[i] < next_[first]) first = i;
    }
    return first;
  }

  std::size_t take_tick(std::size_t i) {
    const SteadyClock::time_point now = SteadyClock::now();
    next_[i] += periods_[i];
    if (next_[i] <= now) next_[i] += ((now - next_[i]) / periods_[i] + 1) * periods_[i];
    return i;
  }

  asio::steady_timer timer_;
  std::vector<SteadyClock::duration> periods_;
  std::vector<SteadyClock::time_point> next_;
};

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
      open_(
          [this](std::optional<InboundFrame> frame) { return side_.open_frame(std::move(frame)); }),
      held_(inbound_, inbound_bytes_, s_.time, open_, [this](std::vector<WireMessage> batch) {
        return side_.on_frames(std::move(batch), {});
      }) {}

asio::awaitable<Result<>> LiveLoop::run() {
  const Result<Step> first = co_await catch_up(CatchUpPass::kFirst);
  if (!first) co_return std::unexpected(first.error());
  if (*first == Step::kEnd) co_return Result<>();
  auto ex = co_await asio::this_coro::executor;
  LiveTimers timers(ex, timers_);
  for (;;) {
    auto won =
        co_await runtime::select(inbound_.recv(asio::deferred), bus_.recv(asio::deferred),
                                 commands_.recv(asio::deferred), timers.tick(asio::deferred),
                                 s_.saves.due(asio::deferred), s_.commits.appended(asio::deferred));
    if (won.index() == 5) {  // an append returned: its events are acknowledged
      Result<Step> acked = co_await side_.on_frames({}, {.bytes = 0, .defer = true});
      if (!acked) co_return std::unexpected(std::move(acked.error()));
      if (*acked == Step::kEnd) co_return Result<>();
      continue;
    }
    // A watermark save writes nothing to the peer; a timer says whether it may.
    const bool may_write = won.index() == 1 || won.index() == 2 ||
                           (won.index() == 3 && timers_[std::get<3>(won)].acknowledge_first);
    if (may_write && !s_.commits.idle()) {
      Result<Step> flushed = co_await side_.on_frames({}, {});
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
      if (*flushed == Step::kEnd) co_return Result<>();
    }
    Result<Step> step = Step::kContinue;
    switch (won.index()) {
      case 0:
        step = co_await on_frame(std::move(std::get<0>(won)));
        break;
      case 1:
        step = co_await on_bus(std::move(std::get<1>(won)));
        break;
      case 2:
        step = co_await on_command(std::move(std::get<2>(won)));
        break;
      case 3:
        step = co_await side_.on_timer(std::get<3>(won));
        break;
      default:
        co_await side_.save_watermarks();
        break;
    }
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Step::kEnd) co_return Result<>();
  }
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

asio::awaitable<Result<Step>> LiveLoop::on_bus(
    std::expected<ChatEventWire, runtime::RecvError> got) {
  if (!got) {
    if (got.error().kind == runtime::RecvError::Kind::closed) co_return Step::kEnd;
    co_return co_await catch_up(CatchUpPass::kAfterLag);
  }
  const ChatEventWire& event = *got;
  if (event.originDevice == s_.peer_id || s_.sent_ids.contains(event.eventId)) {
    co_return Step::kContinue;
  }
  auto sent = co_await send_event_frame(s_.ws, s_.channel, event);
  if (!sent) co_return Step::kEnd;
  s_.sent_ids.insert(event.eventId);
  if (!s_.sent_cursor || hlc_timestamp_compare(event.hlc, *s_.sent_cursor) > 0) {
    s_.sent_cursor = event.hlc;
  }
  co_return Step::kContinue;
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
