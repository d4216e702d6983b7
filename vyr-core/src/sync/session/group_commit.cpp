#include "sync/session/group_commit.h"

#include <iterator>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "storage/log_append.h"
#include "storage/eventlog.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// The append, then word of its end to the session.
asio::awaitable<Result<std::vector<bool>>> append_then_tell(
    std::shared_ptr<storage::EventLog> log, std::shared_ptr<const std::vector<ChatEventWire>> events,
    std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<runtime::Notify> appended) {
  auto result = co_await storage::event_log_append_run(std::move(log), std::move(events));
  done->store(true, std::memory_order_release);
  appended->notify_one();
  co_return result;
}

// Marks the commit busy for one call, and frees it however the call ends (a stop unwinds
// it at any wait).
class BusyGuard {
 public:
  BusyGuard(bool& busy, runtime::Notify& free) : busy_(busy), free_(free) { busy_ = true; }
  BusyGuard(const BusyGuard&) = delete;
  ~BusyGuard() {
    busy_ = false;
    free_.notify_one();
  }

 private:
  bool& busy_;
  runtime::Notify& free_;
};

}  // namespace

GroupCommit::GroupCommit(std::shared_ptr<storage::EventLog> log, Acknowledge acknowledge)
    : log_(std::move(log)), acknowledge_(std::move(acknowledge)) {}

asio::awaitable<Result<>> GroupCommit::add(std::vector<ChatEventWire> events, std::size_t bytes,
                                           bool wait, bool more_coming) {
  while (busy_) co_await free_.notified();
  BusyGuard guard(busy_, free_);
  if (failed_) co_return std::unexpected(*failed_);
  if (queued_.empty()) {
    queued_ = std::move(events);
  } else {
    queued_.insert(queued_.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
  }
  queued_bytes_ += bytes;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    if (running_) {
      const bool may_go_on = !wait && queued_bytes_ < kMaxQueuedEventBytes;
      if (may_go_on && !running_done_->load(std::memory_order_acquire)) co_return Result<>();
      if (auto done = co_await finish_running(); !done) co_return done;
    }
    if (queued_.empty()) co_return Result<>();
    if (!wait && more_coming && queued_bytes_ < kMinAppendBytes) co_return Result<>();
    start_append(ex);
    if (!wait) co_return Result<>();
  }
}

void GroupCommit::start_append(const asio::any_io_executor& ex) {
  running_events_ = std::make_shared<const std::vector<ChatEventWire>>(std::exchange(queued_, {}));
  queued_bytes_ = 0;
  running_done_ = std::make_shared<std::atomic<bool>>(false);
  running_ = runtime::spawn(ex, append_then_tell(log_, running_events_, running_done_, appended_));
}

asio::awaitable<Result<>> GroupCommit::finish_running() {
  auto joined = co_await running_->join();
  running_.reset();
  const std::shared_ptr<const std::vector<ChatEventWire>> events = std::move(running_events_);
  Appended appended =
      joined ? std::move(*joined) : Appended(std::unexpected(std::move(joined.error())));
  if (!appended) {
    // Neither these events nor those behind them are acknowledged: the peer offers them
    // again from its last acknowledged stamp.
    failed_ = std::move(appended.error());
    failed_event_ = events->front().eventId;
    queued_.clear();
    queued_bytes_ = 0;
    co_return std::unexpected(*failed_);
  }
  co_return co_await acknowledge_(*events, *appended);
}

}  // namespace vyr_core::sync
