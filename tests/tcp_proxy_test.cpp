/*
 * Checks that a loopback proxy forwards, cuts, freezes and refuses connections as it is told. Each
 * test puts the proxy in front of a port and drives blocking clients from the test thread; where
 * an echo server is the target, bytes travel client, proxy, server and back, so one correct echo
 * proves both directions. Connections are numbered from 1 in the order the proxy accepted them,
 * which is why the order the clients are constructed in matters. Servers are declared before
 * proxies and proxies before clients, so teardown runs from the clients inwards.
 */
#include "tcp_proxy.h"

#include <poll.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.h"

namespace vyr_core::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback echo server on a thread of its own: the proxy's target.
class EchoServer {
 public:
  // Port 0 lets the system pick a free one. The accept loop is spawned before the thread starts,
  // because run() returns at once when the context has no work.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // The thread runs inside io_, so it has to be stopped and joined before the members it uses
    // are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A coroutine for each connection keeps an idle one from holding up the others; its frame
      // owns the socket, which closes when the echo loop returns.
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                 asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// True when data can be read, but also when the peer has closed or reset the connection, since
// poll reports those too. A timeout gives 0 and a failure -1, both false.
bool readable_within(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

struct Client {
  explicit Client(std::uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
  // The echo of `n` bytes, or what the connection's end says.
  std::string receive(std::size_t n) {
    // Without this wait a frozen connection would block the read for good. It covers the first
    // byte only: the read below then waits for all `n` bytes or an error.
    if (!readable_within(socket, kPatience)) return "<nothing>";
    std::string out(n, '\0');
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(out), ec);
    return ec ? "<closed>" : out;
  }
  // Also false on a closed connection, so a quiet client has neither received anything nor lost
  // its socket.
  bool quiet() { return !readable_within(socket, 100ms); }
  asio::io_context io;
  tcp::socket socket;
};

boost::system::error_code try_connect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec;
}

TEST(TcpProxy, ForwardsBothWaysAndCutsOneConnectionOrAll) {
  EchoServer echo;
  TcpProxy proxy(echo.port());
  Client a(proxy.port()), b(proxy.port()), c(proxy.port());
  // connect() can succeed before the proxy has accepted, so each client makes a round trip before
  // the counts are compared.
  for (auto* cl : {&a, &b, &c}) {
    cl->send("ping");
    EXPECT_EQ(cl->receive(4), "ping");
  }
  EXPECT_EQ(proxy.accepted(), 3u);
  ASSERT_EQ(proxy.open(), (std::vector<TcpProxy::Connection>{1, 2, 3}));

  proxy.cut(2);
  EXPECT_EQ(b.receive(1), "<closed>");
  a.send("still");
  EXPECT_EQ(a.receive(5), "still");
  EXPECT_EQ(proxy.open(), (std::vector<TcpProxy::Connection>{1, 3}));

  proxy.cut();
  EXPECT_EQ(a.receive(1), "<closed>");
  EXPECT_EQ(c.receive(1), "<closed>");
  EXPECT_TRUE(proxy.open().empty());
  Client d(proxy.port());  // a cut is not a refusal
  d.send("new");
  EXPECT_EQ(d.receive(3), "new");
}

TEST(TcpProxy, AFreezeHoldsTheSocketsOpenAndDeliversOnResume) {
  EchoServer echo;
  TcpProxy proxy(echo.port());
  Client a(proxy.port()), b(proxy.port());
  a.send("1");
  ASSERT_EQ(a.receive(1), "1");

  proxy.freeze(1);
  a.send("held");
  b.send("free");
  EXPECT_EQ(b.receive(4), "free");
  EXPECT_TRUE(a.quiet());
  EXPECT_EQ(proxy.open().size(), 2u);
  proxy.resume(1);
  EXPECT_EQ(a.receive(4), "held");

  // Freezing all reaches connections accepted later, until resume().
  proxy.freeze();
  Client late(proxy.port());
  late.send("late");
  a.send("a");
  EXPECT_TRUE(late.quiet());
  EXPECT_TRUE(a.quiet());
  proxy.resume();
  EXPECT_EQ(late.receive(4), "late");
  EXPECT_EQ(a.receive(1), "a");

  // A frozen connection can still be cut: a freeze that ends the way a stale NAT does.
  proxy.freeze();
  proxy.cut();
  EXPECT_EQ(a.receive(1), "<closed>");
}

TEST(TcpProxy, RefusesNewConnectionsOnTheSamePortUntilResumed) {
  EchoServer echo;
  TcpProxy proxy(echo.port());
  Client a(proxy.port());
  proxy.refuse();
  EXPECT_EQ(try_connect(proxy.port()), asio::error::connection_refused);
  a.send("open");  // connections made before stay
  EXPECT_EQ(a.receive(4), "open");
  // The refused attempt is not counted, so the total reaches 2 only with the client made after
  // resume().
  EXPECT_EQ(proxy.accepted(), 1u);

  proxy.resume();
  Client b(proxy.port());
  b.send("back");
  EXPECT_EQ(b.receive(4), "back");
  EXPECT_EQ(proxy.accepted(), 2u);
}

TEST(TcpProxy, ATargetThatIsDownClosesTheAcceptedConnection) {
  std::uint16_t dead;
  {
    asio::io_context io;
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this block, leaving a port number with no listener behind
    // it.
    dead = gone.local_endpoint().port();
  }
  TcpProxy proxy(dead);
  // Connecting succeeds, as the proxy itself accepts; the dead target shows only in the close that
  // follows.
  Client a(proxy.port());
  EXPECT_EQ(a.receive(1), "<closed>");
}

}  // namespace
}  // namespace vyr_core::testing
