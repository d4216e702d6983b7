#pragma once
// A TCP proxy on 127.0.0.1 (a free port) in front of a loopback target, for tests of what a
// network does to a session: a cut (both ends closed), a freeze (both sockets kept open and
// nothing forwarded, as when a laptop sleeps or a NAT forgets its mapping), refused
// connections (the port stays bound and answers a connect with a reset), a resume, and a
// throttle (a slow link: every connection forwards at most so many bytes a second).
//
// Runs on a thread of its own; every control call returns once it has taken effect, so a
// test may cut and then assert that the session noticed. Connections are numbered from 1 in
// the order they were accepted; a number is never reused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyr_core::testing {

class TcpProxy {
 public:
  using Connection = std::uint64_t;

  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections accepted so far, and those still open (ascending).
  std::size_t accepted() const;
  std::vector<Connection> open() const;

  // Closes both ends of every open connection, or of one (an unknown number does nothing).
  void cut();
  void cut(Connection c);
  // Stops forwarding in both directions without closing anything; what was read stays held
  // and is delivered on resume. Freezing all also freezes connections accepted later.
  void freeze();
  void freeze(Connection c);
  // New connections are refused until resume(); open ones are untouched.
  void refuse();
  // Forwards at most `bytes_per_second` each way on every connection, from its next read
  // on; 0 lifts the throttle.
  void throttle(std::size_t bytes_per_second);
  // Lifts every freeze and a refusal; resume(c) thaws one connection.
  void resume();
  void resume(Connection c);

  struct Impl;

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyr_core::testing
