#pragma once
// The listener's connections that have not sent their first frame yet. Their number is
// bounded, so that silent connections cannot use up the process's descriptors; but a bound
// that refused new connections would let anyone who can reach the port keep every paired
// device out with that many silent sockets. So at the bound the oldest connection in its
// handshake is pushed out to make room, and one address may hold only a small share: a
// flood from one address pushes out only its own, and a flood from many has to outpace a
// device's whole handshake (milliseconds) to keep it out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/shutdown.h"

namespace vyr_core::sync {

namespace detail {
struct HandshakeQueueState;
}

// One connection's place in the queue: taken at the accept, given back once its first
// frame has come or it ends before it. Not copyable; a moved-from slot holds nothing.
class HandshakeSlot {
 public:
  HandshakeSlot(HandshakeSlot&&) noexcept = default;
  HandshakeSlot& operator=(HandshakeSlot&&) = delete;
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot() { release(); }
  // Leaves the queue: the connection can no longer be pushed out.
  void release();
  // What the connection's task waits on beside its session: completes once the queue has
  // pushed this connection out, never after release(). It keeps the signal alive itself,
  // so that the session's end, which drops the slot, is not taken for a push.
  class PushedOut {
   public:
    template <class Token>
    auto wait(Token&& token) const {
      return signal_->subscribe().wait(std::forward<Token>(token));
    }

   private:
    friend class HandshakeSlot;
    explicit PushedOut(std::shared_ptr<runtime::ShutdownSignal> s) : signal_(std::move(s)) {}
    std::shared_ptr<runtime::ShutdownSignal> signal_;
  };
  // Only on a slot not moved from.
  PushedOut pushed_out() const { return PushedOut(signal_); }

 private:
  friend class HandshakeQueue;
  HandshakeSlot(std::shared_ptr<detail::HandshakeQueueState> queue, std::uint64_t id,
                std::shared_ptr<runtime::ShutdownSignal> signal)
      : queue_(std::move(queue)), id_(id), signal_(std::move(signal)) {}
  std::shared_ptr<detail::HandshakeQueueState> queue_;
  std::uint64_t id_ = 0;
  std::shared_ptr<runtime::ShutdownSignal> signal_;
};

// Thread-safe: the listener admits, connection tasks on their own strands release.
class HandshakeQueue {
 public:
  // At most `cap` connections in their handshake, at most `per_address` from one address.
  HandshakeQueue(std::size_t cap, std::size_t per_address);

  struct Admitted {
    HandshakeSlot slot;
    // The address ("a.b.c.d:port") of the connection pushed out to make room, if one was.
    std::optional<std::string> pushed_out;
  };
  // Admits a new connection from `peer`. When its address already holds its share, the
  // oldest of that address is pushed out; else, at the cap, the oldest of all.
  Admitted admit(const boost::asio::ip::tcp::endpoint& peer);
  // How many are in their handshake now.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::HandshakeQueueState> state_;
};

}  // namespace vyr_core::sync
