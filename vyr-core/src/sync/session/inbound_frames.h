#pragma once
// The peer's frames in the live phase of a sync session, on either side.
//
// A socket read cannot be abandoned by a select without losing data, so a task of its own
// reads the socket (read_inbound_frames) into a queue, on the session's strand, and the
// session's loop takes the frames from there. The reader reads ahead while fewer than
// kMaxBatchFrames frames and kMaxBatchBytes bytes wait (InboundBytes). Frames it reads
// without waiting on the peer (one socket read brings dozens) it queues together, as the
// next read is about to wait on the socket, so that the session wakes once for all of them
// and handles them as one batch (take_opened_batch): the events of a batch are stored
// together and synced once.
//
// A catch-up (the session's long run of writes) keeps taking the peer's frames while it
// writes (CatchUpFrames): the peer acknowledges every event, and a session that read none
// of those until its catch-up was written would fill the peer's send buffer, the peer
// would stop reading, and both would wait for good. Acknowledgements are handled as they
// come (they write nothing); every other message, and any acknowledgement behind one, is
// held, in order, until the catch-up is between two writes, since only one task may write
// the socket. A refused acknowledgement (a stamp too far ahead) is answered, so it is held
// like any other message that needs a reply. Once kMaxHeldRequests messages are held (the
// acknowledgements held behind a request among them), the peer is left unread until the
// catch-up is between two writes again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "errors.h"
#include "runtime/queue.h"
#include "runtime/signals.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/wire.h"
#include "wall_clock.h"

namespace vyr_core::sync {

// One read of the peer's socket: a message, or the error that ended the reads (the peer's
// close among them; which errors are an orderly end is the session's choice).
struct InboundFrame {
  enum class Kind { kText, kBinary, kFailed };
  Kind kind = Kind::kText;
  std::string data;                 // the message as read
  boost::system::error_code error;  // kFailed: why the read failed
};

// The bounds of the frames read ahead and of one batch: a frame count (the queue's room)
// and the bytes of the frames waiting (a larger frame still goes, alone).
inline constexpr std::size_t kMaxBatchFrames = 1024;
inline constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// The frames read and not yet taken by the session, and their bytes; the reader waits for
// room before it keeps a frame once kMaxBatchBytes bytes or kMaxBatchFrames frames are
// waiting, so the queue (of kMaxBatchFrames) always has room for what it holds. Used on
// the session's strand only.
class InboundBytes {
 public:
  // Waits while full(), then counts one more frame of `n` bytes.
  boost::asio::awaitable<void> add(std::size_t n);
  // A frame of `n` bytes was taken.
  void take(std::size_t n);
  std::size_t waiting() const { return waiting_; }
  bool full() const { return waiting_ >= kMaxBatchBytes || frames_ >= kMaxBatchFrames; }
  // The frames counted and taken so far: those counted by now are all taken once taken()
  // reaches this counted().
  std::uint64_t counted() const { return counted_; }
  std::uint64_t taken() const { return taken_; }

 private:
  std::size_t waiting_ = 0;
  std::size_t frames_ = 0;
  std::uint64_t counted_ = 0;
  std::uint64_t taken_ = 0;
  runtime::Notify room_;
};

// Reads `ws` into `out` (a queue of kMaxBatchFrames) until a read fails, that failure being
// the last frame sent, each frame counted in `bytes`; the frames read between two waits on
// the socket go into `out` together. Then waits to be cancelled, so that the session
// decides when it ends, after it has handled every frame queued before the failure; it
// returns early only when `out` takes no more (the receiver gone). Cancelled, it closes
// the socket: the session is over, and only that ends a read whose peer keeps pinging.
boost::asio::awaitable<void> read_inbound_frames(WebSocket& ws,
                                                 runtime::QueueSender<InboundFrame> out,
                                                 InboundBytes& bytes);

// What a live session does after a frame: goes on or ends (with success).
enum class LiveStep { kContinue, kEnd };

// A frame opened by the session: its inner message, or, without one, the step to take
// (an error ends the session with it; kContinue passes the frame over).
struct OpenedFrame {
  Result<LiveStep> step = LiveStep::kContinue;
  std::optional<WireMessage> inner;
};

// The messages of one batch in arrival order, and the step after them: kContinue, or how
// the frame that ended the batch ends the session (once the messages are handled).
struct OpenedBatch {
  std::vector<WireMessage> messages;
  Result<LiveStep> end = LiveStep::kContinue;
  std::size_t bytes = 0;  // of the frames taken
};
using OpenFrame = std::function<OpenedFrame(std::optional<InboundFrame>)>;

// The frame the session woke for (none: the queue ended) and those already queued behind
// it, up to kMaxBatchFrames frames and kMaxBatchBytes bytes (the first whatever its size),
// each opened by `open` in order; stops at a frame that ends the session.
OpenedBatch take_opened_batch(std::optional<InboundFrame> first,
                              runtime::QueueReceiver<InboundFrame>& inbound, InboundBytes& bytes,
                              const OpenFrame& open);

// Whether batch[i] is an acknowledgement that the one right after it makes redundant: both
// acceptable now, the later one's stamp at least as high. Acknowledgements are cumulative,
// so handling the later one alone leaves every watermark where both would. The clock is
// read only for two acknowledgements in a row.
bool ack_superseded_by_next(std::span<const WireMessage> batch, std::size_t i, const Clock& time);

// Whether `m` is an acknowledgement acceptable now: handling it writes nothing to the peer
// and does not depend on the events received before it, so it need not wait for them to be
// stored.
bool is_silent_ack(const WireMessage& m, const Clock& time);

// Messages held during a catch-up before the peer is left unread.
inline constexpr std::size_t kMaxHeldRequests = 256;

// The peer's frames while one of the session's catch-ups writes. Lives in the session and
// runs on its task; borrows `inbound` and `bytes`, which must outlive it. `open` opens each
// frame in the order it arrived (the channel's sequence numbers require it); `handle`
// handles opened messages in order, as one batch, and is called by one task at a time:
// the catch-up's own between writes (every message held so far), or this one for an
// acknowledgement while the catch-up writes.
class CatchUpFrames {
 public:
  using Open = OpenFrame;
  // `beside_write`: called while the catch-up's own write may be under way, so the handler
  // writes nothing to the peer (a socket takes one write at a time).
  using Handle = std::function<boost::asio::awaitable<Result<LiveStep>>(std::vector<WireMessage>,
                                                                        bool beside_write)>;

  CatchUpFrames(runtime::QueueReceiver<InboundFrame>& inbound, InboundBytes& bytes,
                const Clock& time, Open open, Handle handle);
  CatchUpFrames(const CatchUpFrames&) = delete;
  CatchUpFrames& operator=(const CatchUpFrames&) = delete;

  // Awaits `write`, which must await handle_held after each of its writes, while taking
  // the peer's frames; then handles what is still held. kEnd or an error when the peer or
  // a handled message ended the session, or the error `write` failed with (unless the
  // session had already ended); nothing is held afterwards.
  boost::asio::awaitable<Result<LiveStep>> catch_up(boost::asio::awaitable<Result<>> write);

  // Handles the held messages in their order, once the acknowledgement being handled (if
  // any) is done, and lets the peer be read again. False once the session is to end.
  boost::asio::awaitable<bool> handle_held();

 private:
  boost::asio::awaitable<void> write_then_stop(boost::asio::awaitable<Result<>> write);
  boost::asio::awaitable<void> take_frames();
  // Opens one frame: an acknowledgement that needs no reply, with nothing held before it,
  // goes to `acks`; anything else is held. False once the peer ended the session.
  bool take_frame(std::optional<InboundFrame> frame, std::vector<WireMessage>& acks);

  runtime::QueueReceiver<InboundFrame>& inbound_;
  InboundBytes& bytes_;
  const Clock& time_;
  Open open_;
  Handle handle_;
  // The messages held (none: the peer ended the session, as `held_end_` says), how many of
  // them count against kMaxHeldRequests, whether one is being handled, and how the session
  // is to end once the catch-up stops.
  std::deque<std::optional<WireMessage>> held_;
  Result<LiveStep> held_end_ = LiveStep::kEnd;
  std::size_t held_requests_ = 0;
  bool catching_up_ = false;
  bool acking_ = false;
  std::optional<Result<LiveStep>> ended_;
  runtime::Notify room_;   // the writer made room or finished
  runtime::Notify acked_;  // an acknowledgement was handled
};

}  // namespace vyr_core::sync
