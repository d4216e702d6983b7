/*
 * Checks the socket options by reading them back from the kernel with getsockopt, on sockets that
 * are open but never connected.
 */
#include "sync/protocol/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace vyr_core::sync {
namespace {

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(SyncSocketOptions, KeepAliveProbesADroppedLink) {
  boost::asio::io_context io;
  // Passing the protocol opens the socket at once, so there is a descriptor to set options on.
  boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
  enable_sync_keepalive(socket);
  const int fd = socket.native_handle();
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

TEST(SyncSocketOptions, NoDelaySendsEachFrameAtOnce) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
  // Off by default, so the 1 read below can only come from the call.
  EXPECT_EQ(option(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
  enable_sync_no_delay(socket);
  EXPECT_EQ(option(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace vyr_core::sync
