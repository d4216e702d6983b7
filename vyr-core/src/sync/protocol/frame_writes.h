#pragma once
// How a sync connection's frames leave, on either side: one text frame per write, or a run
// of frames in one socket write.
//
// The WebSocket runs over the held-write layer (write_batch_stream.h). A frame written with
// hold_text_frame is only copied into the layer's buffer, without I/O and without a wait,
// and leaves with the next frame written the ordinary way (send_text_frame), ahead of it;
// the layer's hold flag stays off, so a frame Beast writes of its own accord (a pong, a
// close) carries the held frames out ahead of it. Whoever holds a frame writes the next
// one before it waits on anything else, or abandons the connection; held frames are never
// left waiting for a write that may not come.
//
// Every function here writes through the session's own stream, which only the session's
// task touches.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "errors.h"
#include "sync/protocol/write_batch_stream.h"

namespace vyr_core::sync {

// The stream of one sync connection, on either side.
using WebSocket = boost::beast::websocket::stream<WriteBatchStream<boost::beast::tcp_stream>>;

// The most bytes a WebSocket frame header takes (a client's with its mask key).
inline constexpr std::size_t kMaxFrameHeaderBytes = 14;

// One text frame; the WebSocket error as "websocket send: <what>". Sends the held frames
// first, in the same socket write.
boost::asio::awaitable<Result<>> send_text_frame(WebSocket& ws, std::string text);

// Copies `text` as one text frame into the held bytes when it fits (the layer's buffer is
// 64 KiB); false, with nothing written, when it does not or the stream has failed: the
// caller then sends it with send_text_frame.
bool hold_text_frame(WebSocket& ws, std::string_view text);

// Frames sealed ahead of one write, laid end to end in one buffer that is reused from run
// to run, so that a run costs no allocation once the buffer has grown.
class FrameRun {
 public:
  // The text the next frame is appended to; end_frame closes it. Text appended and not
  // closed by end_frame is not part of the run.
  std::string& text() { return text_; }
  void end_frame() { ends_.push_back(text_.size()); }
  // Drops the frames, keeping the buffers.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t frames() const { return ends_.size(); }
  std::size_t bytes() const { return ends_.empty() ? 0 : ends_.back(); }
  std::string_view frame(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// A run's frames are sealed up to about this many bytes before they are written: what the
// layer holds at once.
inline constexpr std::size_t kFrameRunBytes = kWriteBatchBytes - 4 * 1024;

// Writes the run's frames in order, every one but the last held where it fits, so that
// they leave in one socket write when the run fits in the layer's buffer. The run must
// outlive the wait. Errors: the first failed send's; which frames of the run had left by
// then is not known.
boost::asio::awaitable<Result<>> send_frame_run(WebSocket& ws, const FrameRun& run);

}  // namespace vyr_core::sync
