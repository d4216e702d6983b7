#include "sync/session/liveness.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/select.h"
#include "sync/session/inbound_frames.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Samples of the traffic per tick, and per probe deadline: a probe's answer comes as soon
// as the peer's does.
constexpr int kSamplesPerTick = 3;
constexpr int kSamplesPerProbe = 10;

asio::awaitable<void> pause(SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::deferred);
}

}  // namespace

std::string no_answer_text(const LivenessTimings& t) {
  return fmt::format("no answer for {:g} s", static_cast<double>(t.silence().count()) / 1000.0);
}

runtime::OneshotReceiver<bool> LiveProbe::ask() {
  auto [tx, rx] = runtime::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (gone_) return std::move(rx);  // the sender dropped: "channel closed"
  asking_.push_back(std::move(tx));
  asked_.notify_one();
  return std::move(rx);
}

void LiveProbe::answer(bool alive, bool gone) {
  std::vector<runtime::OneshotSender<bool>> asking;
  {
    std::lock_guard lock(mutex_);
    asking.swap(asking_);
    if (gone) gone_ = true;
  }
  for (auto& tx : asking) (void)tx.send(alive);
}

LivenessWatch::LivenessWatch(WebSocket& ws, const InboundBytes& inbound, LivenessTimings timings,
                             std::shared_ptr<LiveProbe> probe)
    : ws_(ws),
      inbound_(inbound),
      timings_(timings),
      probe_(probe ? std::move(probe) : std::make_shared<LiveProbe>()) {}

LivenessWatch::~LivenessWatch() { probe_->answer(false, true); }

bool LivenessWatch::heard() {
  const Traffic t = ws_.next_layer().traffic();
  const bool was_waiting = sending_samples_ >= 2;
  sending_samples_ = t.sending ? sending_samples_ + 1 : 0;
  // A send found under way at two samples in a row waited for room: the peer (or what
  // stands for it) took bytes if it moved.
  const bool moved = (was_waiting || sending_samples_ >= 2) && t.writes != last_.writes;
  const bool heard = t.reads != last_.reads || moved || inbound_.full();
  last_ = t;
  if (heard) last_heard_ = SteadyClock::now();
  return heard;
}

asio::awaitable<void> LivenessWatch::run() {
  const auto sample_every = std::max<SteadyClock::duration>(timings_.tick / kSamplesPerTick,
                                                            std::chrono::milliseconds(1));
  last_ = ws_.next_layer().traffic();
  last_heard_ = SteadyClock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!ended_by_) {
    timer.expires_after(sample_every);
    auto won = co_await runtime::select(timer.async_wait(asio::deferred),
                                        probe_->asked_.notified(asio::deferred));
    if (won.index() == 1) {
      co_await answer_probe();
      continue;
    }
    if (!heard() && SteadyClock::now() - last_heard_ >= timings_.silence()) {
      end(LivenessEnd::kNoAnswer);
    }
  }
  runtime::Notify never;
  co_await never.notified();
}

// Traffic since the last sample is not taken as an answer: a connection may have frozen
// just after it. The ping goes out now, and the peer has the probe deadline to be heard.
asio::awaitable<void> LivenessWatch::answer_probe() {
  (void)heard();
  ping_wanted_.notify_one();
  const auto step = std::max<SteadyClock::duration>(timings_.probe_deadline / kSamplesPerProbe,
                                                    std::chrono::milliseconds(1));
  const auto deadline = SteadyClock::now() + timings_.probe_deadline;
  while (SteadyClock::now() < deadline) {
    co_await pause(step);
    if (heard()) {
      probe_->answer(true, false);
      co_return;
    }
  }
  end(LivenessEnd::kReplaced);
}

void LivenessWatch::end(LivenessEnd why) {
  ended_by_ = why;
  if (on_end_) on_end_(why);
  probe_->answer(false, true);
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(ws_).socket().close(ignored);
}

SessionRecord::SessionRecord(spdlog::logger& log, std::string device, std::string peer)
    : log_(log), device_(std::move(device)), peer_(std::move(peer)) {
  log_.info("session with device {} at {} started", device_, peer_);
}

SessionRecord::~SessionRecord() { end("stopped"); }

void SessionRecord::end(std::string cause) {
  if (std::exchange(ended_, true)) return;
  log_.info("session with device {} at {} ended: {}; events sent {}, received {}", device_, peer_,
            cause, events_sent, events_received);
}

}  // namespace vyr_core::sync
