#pragma once
// A stream layer that lets several writes leave the socket in one. While `hold` is on, a
// write that fits in the layer's buffer (64 KiB unless set) is copied there and completes
// without I/O; the next write made with `hold` off, or one that does not fit, sends the
// held bytes and its own together, in that order, before it completes. Reads pass through.
//
// Made for a WebSocket stream's writer that knows more messages are queued behind the one
// it writes: it holds while it has more, and the last one sends the batch. Bytes leave in
// the order they were written, so frames the WebSocket layer writes between two held
// messages (a pong, a close) keep their place. The layer adds no writer of its own: it
// takes one write at a time, as the WebSocket layer issues them, and held bytes leave only
// with a later write, so whoever holds must follow with a write with `hold` off (or
// abandon the stream).
//
// A synchronous write only holds, and never blocks: it copies all its bytes into the
// buffer when `can_hold` says they fit, and otherwise fails with `would_block` having
// written nothing. It spares a writer that checked `can_hold` the round through the
// executor that every asynchronous completion takes.
//
// Reads are read ahead: a read that finds nothing buffered reads up to kReadAheadBytes from
// the socket into the layer's buffer, and reads are served from there until it is empty.
// The WebSocket layer reads at most a frame header's worth of bytes at a time, so without
// this every small message cost a system call of its own and a round through the reactor.
// A read that asks for at least kReadAheadBytes while nothing is buffered goes straight to
// the socket. Bytes read ahead and not taken are dropped with the stream. A reader that
// set `on_socket_read` hears, just before, of every read that must go to the socket: what
// it read until then came without waiting on the peer, so it can hand all of that on at
// once rather than frame by frame.
//
// The layer counts its socket traffic for a session's liveness (traffic()): reads that
// brought bytes, and sends of its own that moved bytes, each partial step of one counted.
//
// Errors: a held write cannot fail. A send that fails reports its error to the write that
// made it (with the bytes of that write's own that left); the held bytes it carried are
// dropped with it, never sent later. Not thread-safe: use it on its stream's strand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vyr_core::sync {

inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

template <class Next>
class WriteBatchStream {
 public:
  using next_layer_type = Next;
  using executor_type = boost::beast::executor_type<Next>;

  template <class... Args>
  explicit WriteBatchStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Whether the writes from now on are held (see above).
  void hold(bool on) { hold_ = on; }
  // The most bytes held at once; a write that would go beyond it sends the batch.
  void set_batch_limit(std::size_t bytes) { limit_ = bytes; }
  std::size_t held_bytes() const { return held_.size(); }

  // What moved on the socket so far; counts only grow.
  struct Traffic {
    std::uint64_t reads = 0;   // socket reads that brought bytes
    std::uint64_t writes = 0;  // steps of a send that moved bytes
    bool sending = false;      // a send is under way now
  };
  Traffic traffic() const { return {reads_, writes_, sending_}; }
  // Whether `bytes` more would be held now: no send under way and room in the buffer.
  bool can_hold(std::size_t bytes) const { return !sending_ && held_.size() + bytes <= limit_; }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (!can_hold(size)) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    append(buffers);
    ec = {};
    return size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (read_ahead() > 0) return take_read(buffers);
    before_socket_read();
    const std::size_t n = next_.read_some(buffers, ec);
    if (n > 0) ++reads_;
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The bytes read ahead and not yet taken.
  std::size_t read_ahead() const { return read_end_ - read_pos_; }
  // Called, on the stream's strand, before each read that goes to the socket (a closing
  // handshake's teardown among them); an empty function clears it.
  void on_socket_read(std::function<void()> f) { before_socket_read_ = std::move(f); }
  void before_socket_read() {
    if (before_socket_read_) before_socket_read_();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    WriteBatchStream& s;
    MutableBuffers buffers;
    enum { kStart, kServed, kRead, kPassed } state = kStart;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
      switch (state) {
        case kStart: {
          const std::size_t wanted = boost::asio::buffer_size(buffers);
          if (s.read_ahead() > 0 || wanted == 0) {
            taken = s.take_read(buffers);
            state = kServed;
            // Completed later, never inside the call that started the read.
            boost::asio::post(std::move(self));
            return;
          }
          s.before_socket_read();
          if (wanted >= kReadAheadBytes) {
            state = kPassed;
            s.next_.async_read_some(buffers, std::move(self));
            return;
          }
          state = kRead;
          s.read_buffer_.resize(kReadAheadBytes);
          s.next_.async_read_some(boost::asio::buffer(s.read_buffer_), std::move(self));
          return;
        }
        case kServed:
          self.complete({}, taken);
          return;
        case kPassed:
          if (got > 0) ++s.reads_;
          self.complete(ec, got);
          return;
        case kRead:
          s.read_pos_ = 0;
          s.read_end_ = got;
          if (got > 0) ++s.reads_;
          // Bytes that came with an error go first; the next read meets the error again.
          if (got == 0) {
            self.complete(ec, 0);
            return;
          }
          self.complete({}, s.take_read(buffers));
          return;
      }
    }
  };

  // Copies what is read ahead into `buffers`, as much as fits.
  template <class MutableBuffers>
  std::size_t take_read(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(read_buffer_.data() + read_pos_, read_ahead()));
    read_pos_ += n;
    return n;
  }

  template <class ConstBuffers>
  struct WriteOp {
    WriteBatchStream& s;
    ConstBuffers buffers;
    enum { kStart, kHeld, kSent } state = kStart;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t sent = 0) {
      switch (state) {
        case kStart:
          size = boost::asio::buffer_size(buffers);
          if (s.hold_ && s.held_.size() + size <= s.limit_) {
            s.append(buffers);
            state = kHeld;
            // Completed later, never inside the call that started the write.
            boost::asio::post(std::move(self));
            return;
          }
          state = kSent;
          s.sending_ = true;
          if (s.held_.empty()) {
            s.next_.async_write_some(buffers, std::move(self));
          } else {
            // Each step of the send counts, as a slow reader takes it.
            boost::asio::async_write(
                s.next_, boost::beast::buffers_cat(boost::asio::buffer(s.held_), buffers),
                [&s = s, moved = std::size_t{0}](const boost::system::error_code& e,
                                                 std::size_t n) mutable -> std::size_t {
                  if (n > moved) ++s.writes_;
                  moved = n;
                  return boost::asio::transfer_all()(e, n);
                },
                std::move(self));
          }
          return;
        case kHeld:
          self.complete({}, size);
          return;
        case kSent: {
          if (sent > 0 && s.held_.empty()) ++s.writes_;
          const std::size_t held = s.held_.size();
          s.held_.clear();
          s.sending_ = false;
          self.complete(ec, sent > held ? sent - held : 0);
          return;
        }
      }
    }
  };

  template <class ConstBuffers>
  void append(const ConstBuffers& buffers) {
    if (held_.capacity() < limit_) held_.reserve(limit_);
    for (boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
      const auto* p = static_cast<const unsigned char*>(b.data());
      held_.insert(held_.end(), p, p + b.size());
    }
  }

  Next next_;
  std::vector<unsigned char> held_;
  std::size_t limit_ = kWriteBatchBytes;
  bool hold_ = false;
  bool sending_ = false;  // a send of the layer's own is under way
  std::vector<unsigned char> read_buffer_;
  std::size_t read_pos_ = 0, read_end_ = 0;  // the bytes read ahead, not yet taken
  std::function<void()> before_socket_read_;
  std::uint64_t reads_ = 0, writes_ = 0;
};

// The WebSocket layer's closing of the connection goes to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WriteBatchStream<Next>& s,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  s.before_socket_read();
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteBatchStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  s.before_socket_read();
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vyr_core::sync
