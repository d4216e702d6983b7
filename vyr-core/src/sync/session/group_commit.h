#pragma once
// The events a session receives, stored in groups. An append returns only once its lines
// are synced, and a sync costs about the same for a thousand lines as for one; so while one
// append runs, the events that arrive behind it are queued, and the next append takes all
// of them. A peer that sends faster than the disk syncs then pays a few syncs per second,
// not one per batch it happens to send.
//
// Each append's events are acknowledged (by the session's `Acknowledge`) once it has
// returned, append after append in arrival order: nothing is acknowledged before the sync
// that covers it. A failed append ends the group: none of its events, nor any queued behind
// it, is acknowledged, and every later call fails with the same error.
//
// What an append stored is published to the device (by the session's `Publish`) once it
// is durable, before it is acknowledged, and whatever ends the session: the events a
// failed append stored, and those of an append that returns after the session ended (its
// socket failed, it was stopped, its stack restarted), are published too, exactly once.
//
// Used on the session's strand only, but by more than one of its coroutines (a catch-up's
// writer and its reader of the peer's acknowledgements): a call waits for another that is
// under way. An append still running when the session ends runs to its end on the
// blocking pool, unacknowledged, and publishes there.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "runtime/signals.h"
#include "storage/eventlog.h"

namespace vyr_core::sync {

// The bytes of received frames whose events may wait behind a running append before the
// session waits for it.
inline constexpr std::size_t kMaxQueuedEventBytes = 8 * 1024 * 1024;
// While more frames are read behind a batch, its events wait for those before an append
// starts, up to this many bytes: an append syncs every log it wrote, so one that would
// start for a handful of events would cost as much as one for a thousand.
inline constexpr std::size_t kMinAppendBytes = 1024 * 1024;

// How a batch of the peer's frames ends: the bytes of its frames; whether its last events
// may be left queued or appending (the session then waits for `appended` among its other
// wake-ups, and acknowledges them then); whether more frames are read behind it already;
// whether it is handled beside a write of the session's (acknowledgements taken while a
// catch-up writes), when nothing may be written: appends that finished are acknowledged
// by the next batch.
struct BatchEnd {
  std::size_t bytes = 0;
  bool defer = false;
  bool more_waiting = false;
  bool beside_write = false;
};

class GroupCommit {
 public:
  // Acknowledges an append's events, `stored[i]` telling whether events[i] was stored (not
  // a duplicate or an event of a deleted chat). An error ends the session.
  using Acknowledge = std::function<boost::asio::awaitable<Result<>>(
      const std::vector<ChatEventWire>& events, const std::vector<bool>& stored)>;

  // Publishes the events an append stored (`stored` as for Acknowledge, at least one
  // true). `session_lives`: called on the session's strand, and the session's own bus
  // receiver may be passed over; else after the session ended, on any thread, touching
  // nothing of the session's.
  using Publish = std::function<void(const std::vector<ChatEventWire>& events,
                                     const std::vector<bool>& stored, bool session_lives)>;

  // `source` names the peer in the store's arrival journal.
  GroupCommit(std::shared_ptr<storage::EventLog> log, Acknowledge acknowledge, Publish publish = {},
              std::string source = {});
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  // An append still running publishes its events where it ends; one that ended and was
  // not yet taken up publishes them here.
  ~GroupCommit();

  // Queues `events` (from frames of `bytes` bytes) behind those already queued, and
  // acknowledges an append that has finished. With `wait` it returns once every queued
  // event is stored and acknowledged; without, it may return while an append runs (and
  // events wait for the next one), unless kMaxQueuedEventBytes wait, and with
  // `more_coming` (more frames read already) it starts no append for fewer than
  // kMinAppendBytes. Errors: the failed append's (failed_event() then names the first
  // event of that append), or the Acknowledge's own.
  boost::asio::awaitable<Result<>> add(std::vector<ChatEventWire> events, std::size_t bytes,
                                       bool wait, bool more_coming = false);

  // Waits until every queued event is stored and acknowledged.
  boost::asio::awaitable<Result<>> flush() { return add({}, 0, true, false); }

  // The first event of the append that failed, once one has.
  const std::optional<std::string>& failed_event() const { return failed_event_; }

  // Whether nothing is queued or being appended.
  bool idle() const { return !running_ && queued_.empty(); }

  // Completes when an append has returned, for the session to call add({}, 0, false), which
  // acknowledges it and starts the next; never while none runs. A wake-up may also come
  // for an append already acknowledged by a waiting add: that call then does nothing.
  template <class Token>
  auto appended(Token&& token) {
    return appended_->notified(std::forward<Token>(token));
  }

  // Where an append on the blocking pool stands. The pool's thread moves kRunning to kDone
  // once the result is written; then the session alone moves kDone to kTaken as it
  // publishes. The session's end moves either to kAbandoned: whichever of the two moves
  // finds the other's state publishes, so the events are published once.
  enum class Stage { kRunning, kDone, kTaken, kAbandoned };

  // An append on the blocking pool, shared with the pool's job: its events, and what it
  // stored and its result, written by the pool's thread before it leaves kRunning and
  // notifies `appended_`.
  struct Running {
    std::shared_ptr<const std::vector<ChatEventWire>> events;
    std::vector<bool> stored;
    std::optional<Result<>> result;
    std::atomic<Stage> stage = Stage::kRunning;
  };

 private:
  boost::asio::awaitable<Result<>> finish_running();
  void start_append(const boost::asio::any_io_executor& ex);

  std::shared_ptr<storage::EventLog> log_;
  Acknowledge acknowledge_;
  std::shared_ptr<const Publish> publish_;  // shared with the appends' jobs
  std::string source_;
  std::vector<ChatEventWire> queued_;
  std::size_t queued_bytes_ = 0;
  std::shared_ptr<Running> running_;  // the append in flight
  std::shared_ptr<runtime::Notify> appended_ = std::make_shared<runtime::Notify>();
  std::optional<Error> failed_;
  std::optional<std::string> failed_event_;
  bool busy_ = false;  // a call is under way
  runtime::Notify free_;
};

}  // namespace vyr_core::sync
