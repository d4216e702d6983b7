/*
 * Checks that listening, accepted and dialled sockets all carry the close-on-exec flag. One
 * coroutine makes a loopback connection to itself and records the flags and errors, which the test
 * then asserts after the runtime has finished it.
 */
#include "sync/protocol/sockets.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "runtime/runtime.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::awaitable;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Flags {
  bool listener = false, accepted = false, dialled = false;
  boost::system::error_code accept_ec, connect_ec;
};

awaitable<Flags> open_accept_and_dial() {
  auto ex = co_await asio::this_coro::executor;
  Flags out;
  tcp::acceptor acceptor(ex);
  // Port 0 lets the system pick a free port, which is read back from the acceptor for the
  // resolver.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  EXPECT_FALSE(open_close_on_exec(acceptor, at.protocol()));
  acceptor.bind(at);
  acceptor.listen();
  out.listener = close_on_exec(acceptor.native_handle());
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(
      "127.0.0.1", std::to_string(acceptor.local_endpoint().port()), asio::use_awaitable);
  tcp::socket dialled(ex);
  // Both run at the same time and the results come joined in one tuple: the accept's error and
  // socket, then the connect's error.
  auto [accept_ec, accepted, connected] =
      co_await (accept_close_on_exec(acceptor) && connect_close_on_exec(dialled, endpoints));
  out.accept_ec = accept_ec;
  out.connect_ec = connected;
  // A closed socket has no descriptor to query, so it counts as false.
  out.accepted = accepted.is_open() && close_on_exec(accepted.native_handle());
  out.dialled = dialled.is_open() && close_on_exec(dialled.native_handle());
  co_return out;
}

TEST(SyncSockets, ListenerAcceptedAndDialledSocketsAreCloseOnExec) {
  runtime::Runtime rt({.worker_threads = 2});
  Flags f = testing::run_on(rt, open_accept_and_dial());
  EXPECT_FALSE(f.accept_ec) << f.accept_ec.message();
  EXPECT_FALSE(f.connect_ec) << f.connect_ec.message();
  EXPECT_TRUE(f.listener);
  EXPECT_TRUE(f.accepted);
  EXPECT_TRUE(f.dialled);
}

}  // namespace
}  // namespace vyr_core::sync
