#pragma once
// The live phase of a sync session, one loop for both sides: one task that handles, one at
// a time and each to completion, the peer's frames (a batch of those already read at each
// wake-up), locally recorded events, the user's blob commands, the side's timers, a
// watermark save come due and the end of an append. It alone writes the socket; a reader on
// the same strand feeds the peer's frames through a bounded queue (inbound_frames.h).
//
// A catch-up (the first one, and one after the local bus lagged) keeps taking the peer's
// frames while it writes (CatchUpFrames). An event heard on the bus is sent unless it is
// the peer's own or is among the session's sent ids: those it sent already, and those it
// received from this peer (entered as they arrive), so an event relayed from another
// session never goes back over the connection it came by. The frames the reader held when
// the event was taken are handled before it is checked: the peer's copy of an event that
// another session stored first is then known as received. The cursor alone never holds an
// event back: one recorded out of stamp order, or written on a device that was offline and
// relayed, may sit at or below it and still be news. The events on the bus behind the one
// the loop woke for are taken with it and written in runs, one socket write each. Whatever
// else the loop writes comes after the events it has taken are acknowledged, as it would
// one frame at a time. The timers and the watermark save share one steady timer, set only
// when it fires or a deadline comes earlier (live_deadlines.h).
//
// The loop pings on a tick of its own (and at once when its liveness watch asks), so that
// a peer that only answers is heard (liveness.h); a failed ping or live write ends the
// session with its error. It counts the events each way in the session's record.
//
// What differs by side (what a frame means, how a catch-up is written, what the timers do,
// where watermarks are saved) is the side's LiveHandler, called on the session's task.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "runtime/queue.h"
#include "sync/blobs/blob_download_request.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/session/catch_up_writes.h"
#include "sync/session/group_commit.h"
#include "sync/session/inbound_frames.h"
#include "sync/session/liveness.h"
#include "sync/session/sent_event_ids.h"
#include "sync/session/watermark_saves.h"
#include "wall_clock.h"

namespace spdlog {
class logger;
}

namespace vyr_core::sync {

class LiveDeadlines;

// Downloads the user may have running in one session at once.
inline constexpr std::size_t kMaxUserDownloads = 8;

// Which catch-up a side writes: the session's first, or one after the bus lagged (events
// were lost to the subscription). Both start after the session's sent cursor.
enum class CatchUpPass { kFirst, kAfterLag };

// A timer of the side: its period (the first tick is due at once), and whether the events
// taken are acknowledged before its tick is handled (as before anything that writes).
struct LiveTimer {
  std::chrono::steady_clock::duration period;
  bool acknowledge_first = true;
};

// The part of a live session that differs by side; the loop calls it on the session's
// task, one item at a time.
class LiveHandler {
 public:
  // Opens one frame; frames come in the order they arrived, as the channel's sequence
  // numbers require.
  virtual OpenedFrame open_frame(std::optional<InboundFrame> frame) = 0;
  // Handles the peer's messages in order, their events through the side's GroupCommit;
  // unless `end.defer`, every event taken is acknowledged when it returns. Called with no
  // messages to acknowledge what was taken (with `end.defer`: what an append stored, and
  // start the next one).
  virtual boost::asio::awaitable<Result<LiveStep>> on_frames(std::vector<WireMessage> messages,
                                                             BatchEnd end) = 0;
  // Writes one catch-up pass after the sent cursor, awaiting `between` after each run of
  // frames it wrote. An error ends the session.
  virtual boost::asio::awaitable<Result<>> write_catch_up(CatchUpPass pass,
                                                          BetweenCatchUpWrites between) = 0;
  // Opens a download of the blob and asks the peer for it. Error (ends the session): the
  // download could not begin.
  virtual boost::asio::awaitable<Result<>> request_blob(std::string hash,
                                                        std::string media_type) = 0;
  // The tick of the side's timer `which` (its place in the loop's list).
  virtual boost::asio::awaitable<Result<LiveStep>> on_timer(std::size_t which) = 0;
  // Saves the watermarks the side's WatermarkSaves left pending.
  virtual boost::asio::awaitable<void> save_watermarks() = 0;

 protected:
  ~LiveHandler() = default;
};

// What the loop borrows of the session; all of it outlives the loop.
struct LiveSession {
  WebSocket& ws;
  SecureChannel& channel;
  const std::string& peer_id;  // the peer's device: its own events are not sent back live
  SentEventIds& sent_ids;
  std::optional<HlcTimestamp>& sent_cursor;  // the highest stamp sent live
  GroupCommit& commits;
  WatermarkSaves& saves;
  const Clock& time;
  // The user's blob commands act on these.
  IncomingTransfers& transfers;
  BlobHashSet& user_cancelled;
  const std::filesystem::path& blob_dir;
  runtime::BroadcastSender<storage::SyncEvent>& sync_events;
  spdlog::logger& log;
  LivenessWatch& liveness;           // its tick paces the pings
  SessionRecord& record;             // counts the events each way
  ArrivalSends* arrivals = nullptr;  // told of each event sent live
  // When set, the stamps of the events sent live are appended in the order sent.
  std::deque<HlcTimestamp>* sent_stamps = nullptr;
  // Told how many events each run of live events wrote, once it is written.
  std::function<void(std::size_t)> on_written = {};
};

class LiveLoop {
 public:
  // Borrows `side`, `session` and `inbound_bytes`, which must outlive it.
  LiveLoop(LiveHandler& side, LiveSession session, std::vector<LiveTimer> timers,
           runtime::BroadcastReceiver<ChatEventWire> bus,
           runtime::BroadcastReceiver<BlobDownloadRequest> commands,
           runtime::QueueReceiver<InboundFrame> inbound, InboundBytes& inbound_bytes);
  LiveLoop(const LiveLoop&) = delete;
  LiveLoop& operator=(const LiveLoop&) = delete;

  // Writes the first catch-up, then serves the session until the peer or a frame ends it
  // (success), or an error of the side ends it.
  boost::asio::awaitable<Result<>> run();

 private:
  boost::asio::awaitable<Result<LiveStep>> catch_up(CatchUpPass pass);
  boost::asio::awaitable<Result<LiveStep>> flush();
  boost::asio::awaitable<Result<>> send_events(const std::vector<ChatEventWire>& events);
  boost::asio::awaitable<Result<LiveStep>> on_deadlines(LiveDeadlines& deadlines);
  boost::asio::awaitable<Result<LiveStep>> ping();
  OpenedFrame open_counted(std::optional<InboundFrame> frame);
  boost::asio::awaitable<Result<LiveStep>> on_frame(std::optional<InboundFrame> frame);
  boost::asio::awaitable<Result<LiveStep>> on_bus(
      std::expected<ChatEventWire, runtime::RecvError> got);
  boost::asio::awaitable<Result<LiveStep>> on_command(
      std::expected<BlobDownloadRequest, runtime::RecvError> got);

  LiveHandler& side_;
  LiveSession s_;
  std::vector<LiveTimer> timers_;
  runtime::BroadcastReceiver<ChatEventWire> bus_;
  runtime::BroadcastReceiver<BlobDownloadRequest> commands_;
  runtime::QueueReceiver<InboundFrame> inbound_;
  InboundBytes& inbound_bytes_;
  OpenFrame open_;
  CatchUpFrames held_;  // after inbound_ and open_, which it borrows
  FrameRun bus_run_;    // the bus's events being written, reused from run to run
  bool first_ping_tick_ = true;
};

}  // namespace vyr_core::sync
