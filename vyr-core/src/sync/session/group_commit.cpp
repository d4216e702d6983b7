#include "sync/session/group_commit.h"

#include <iterator>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/log_append.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// The append on the pool's thread, then word of its end to the session straight from
// there: one crossing between threads each way, no task of its own to start or join.
struct AppendThenTell {
  std::shared_ptr<storage::EventLog> log;
  std::shared_ptr<GroupCommit::Running> running;
  std::shared_ptr<runtime::Notify> appended;
  std::string source;

  void operator()() const {
    try {
      running->result = storage::event_log_append_all(*log, *running->events, source);
    } catch (const std::exception& e) {
      running->result = std::unexpected(Error(e.what()));
    } catch (...) {
      running->result = std::unexpected(Error("append failed"));
    }
    running->done.store(true, std::memory_order_release);
    appended->notify_one();
  }
};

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

GroupCommit::GroupCommit(std::shared_ptr<storage::EventLog> log, Acknowledge acknowledge,
                         std::string source)
    : log_(std::move(log)), acknowledge_(std::move(acknowledge)), source_(std::move(source)) {}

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
      if (may_go_on && !running_->done.load(std::memory_order_acquire)) co_return Result<>();
      if (auto done = co_await finish_running(); !done) co_return done;
    }
    if (queued_.empty()) co_return Result<>();
    if (!wait && more_coming && queued_bytes_ < kMinAppendBytes) co_return Result<>();
    start_append(ex);
    if (!wait) co_return Result<>();
  }
}

void GroupCommit::start_append(const asio::any_io_executor& ex) {
  running_ = std::make_shared<Running>();
  running_->events = std::make_shared<const std::vector<ChatEventWire>>(std::exchange(queued_, {}));
  queued_bytes_ = 0;
  runtime::post_blocking(ex, AppendThenTell{log_, running_, appended_, source_});
}

asio::awaitable<Result<>> GroupCommit::finish_running() {
  // A notification taken here that was meant for the session's loop only costs the loop
  // one wake-up for an append already acknowledged.
  while (!running_->done.load(std::memory_order_acquire)) co_await appended_->notified();
  const std::shared_ptr<Running> finished = std::exchange(running_, nullptr);
  Appended appended = std::move(*finished->result);
  if (!appended) {
    // Neither these events nor those behind them are acknowledged: the peer offers them
    // again from its last acknowledged stamp.
    failed_ = std::move(appended.error());
    failed_event_ = finished->events->front().eventId;
    queued_.clear();
    queued_bytes_ = 0;
    co_return std::unexpected(*failed_);
  }
  co_return co_await acknowledge_(*finished->events, *appended);
}

}  // namespace vyr_core::sync
