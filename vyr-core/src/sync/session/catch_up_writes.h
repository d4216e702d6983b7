#pragma once
// How a session writes a catch-up, on either side: one pass over the store, whose reader
// is opened and read one batch ahead on the blocking pool, its events sealed in runs of
// frames, each run written with one socket write.
//
// Every function here writes through the session's own stream and channel, which only
// the session's task touches; each frame is written whole before the call goes on.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/task.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/session/arrival_sends.h"
#include "sync/session/catch_up.h"
#include "sync/session/sent_event_ids.h"

namespace spdlog {
class logger;
}

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

// One batch of a catch-up pass as a job for the blocking pool; the first job of a pass
// opens the reader (opening scans every chat's log). The shared handles keep reader and
// batch alive should the session end meanwhile.
inline constexpr std::size_t kCatchUpBatchEvents = 1024;
struct NextCatchUpBatch {
  std::shared_ptr<std::optional<CatchUpReader>> reader;  // none until the first job
  std::shared_ptr<storage::EventLog> log;
  std::optional<HlcTimestamp> since;
  std::shared_ptr<std::vector<ChatEventWire>> out;
  // Clears `out`, opens the reader when it is not yet, then CatchUpReader::next_batch.
  Result<bool> operator()() const;
};

// A catch-up pass's batches, read one ahead: while the session writes one batch, the next
// is read on the blocking pool. Used by the session's task only; a read still running when
// the pass ends runs to its end on shared buffers.
class CatchUpBatches {
 public:
  // The events of `log` stamped after `since` (all when none), as CatchUpReader gives them.
  CatchUpBatches(std::shared_ptr<storage::EventLog> log, std::optional<HlcTimestamp> since);
  // Reads the next batch into batch() (false at the end), and starts reading the one after
  // it. Errors: the reader's, or one of kind kStopping when the wait was given up.
  boost::asio::awaitable<Result<bool>> next();
  // The batch the last next() read; valid until the next call.
  const std::vector<ChatEventWire>& batch() const { return *jobs_[current_].out; }

 private:
  void start(const boost::asio::any_io_executor& ex, std::size_t slot);

  NextCatchUpBatch jobs_[2];
  std::size_t current_ = 1;
  std::optional<runtime::JoinHandle<Result<bool>>> reading_;  // into the other slot
};

// Awaited by the catch-up after each run of frames it wrote, on the session's task: the
// session writes its own replies there. False stops the catch-up (with success).
using BetweenCatchUpWrites = std::function<boost::asio::awaitable<bool>()>;

// How a catch-up pass writes the reader's batches, kept from batch to batch (its buffers
// are reused).
struct CatchUpWrites {
  std::string peer_id;
  bool allow_echo = false;  // the peer's own events are sent back too
  SentEventIds* sent_ids = nullptr;
  BetweenCatchUpWrites between;
  // The side's logger, for the warning of a reader that failed.
  spdlog::logger* log = nullptr;
  // The side's warning of an event skipped because no frame can hold it.
  std::function<void(const ChatEventWire&, const Error&)> warn_skipped;
  // Told how many events each run wrote, once it is written.
  std::function<void(std::size_t)> on_written;
  FrameRun run;
  std::vector<std::size_t> in_run;  // the batch's events sealed into `run`
  std::optional<HlcTimestamp> run_cursor;
  // Where the peer stands in the store's arrival journal; none or disabled: the store keeps
  // none, and a pass is the stamp rule's alone.
  ArrivalSends* arrivals = nullptr;
  bool after_lag = false;  // the pass follows a lag of the event bus
  // The batch is in stamp order, and the cursor filters it; false for the journal's order,
  // in which an event stamped below one sent before it is still news to the peer.
  bool stamp_order = true;
  // When set, the stamps of the events written are appended in the order written, for a
  // side that matches the peer's answers to them.
  std::deque<HlcTimestamp>* sent_stamps = nullptr;
};

// Sends the events of `batch` (in stamp order) that the peer needs after `cursor` (any
// stamp, when not `w.stamp_order`) and that
// are not among `sent_ids` (sent, or stored from the peer, this session), sealed in runs of
// up to kFrameRunBytes, each run written with one socket write (send_frame_run), then
// `between` awaited. `cursor` moves past each run written, and the run's identifiers go to
// `sent_ids`. An event too large for any frame (a seal of kind kTooLarge) is skipped, and
// `warn_skipped` told. False when `between` stopped the pass. Errors: the first send's, or
// another seal's, the frames sealed before it being sent first; `cursor` then holds the
// last event of the runs written whole.
boost::asio::awaitable<Result<bool>> write_catch_up_batch(WebSocket& ws, SecureChannel& channel,
                                                          CatchUpWrites& w,
                                                          const std::vector<ChatEventWire>& batch,
                                                          std::optional<HlcTimestamp>& cursor);

// One catch-up pass, for either side: sends, as sealed Event frames in stamp order, every
// stored event (chat logs, message and chat graveyards) stamped after `since` that the peer
// needs (write_catch_up_batch; with no `since` the peer's own events too), and raises
// `sent_cursor` (never lowering it) past the events sent.
// With the store's arrival journal (`writes.arrivals`): a peer without a valid position gets
// the whole store (as with no `since`); one with a position then gets, in the journal's
// order, every entry after it not received from that peer, each looked up when sent
// (read_arrived_events), each event once in the pass; and the entries settled when the pass
// began are covered. A pass after a lag sends only the journal's entries after what the
// session covered, never the store again. The reader is opened and read a batch at
// a time on the blocking pool, never whole. A reader that fails ends the pass as if the store ended
// there, with a warning giving the cause: the peer is told nothing, and what was sent
// stands. The pass ends quietly too when the pool is stopping. Fails with the first seal
// or send error not skipped; `sent_cursor` is then past the runs written whole.
boost::asio::awaitable<Result<>> write_catch_up_pass(WebSocket& ws, SecureChannel& channel,
                                                     std::shared_ptr<storage::EventLog> events,
                                                     std::optional<HlcTimestamp> since,
                                                     CatchUpWrites writes,
                                                     std::optional<HlcTimestamp>& sent_cursor);

}  // namespace vyr_core::sync
