#include "sync/protocol/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr_core::sync {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

boost::system::error_code errno_code(int e) {
  return boost::system::error_code(e, boost::system::system_category());
}

template <class Target>
boost::system::error_code open_into(Target& target, const tcp& protocol) {
  boost::system::error_code ec;
  if (target.is_open()) target.close(ec);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code(errno);
  target.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

boost::system::error_code open_close_on_exec(tcp::acceptor& acceptor, const tcp& protocol) {
  return open_into(acceptor, protocol);
}

boost::system::error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
  return open_into(socket, protocol);
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_close_on_exec(
    tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  boost::system::error_code ec;
  // A blocking listener would hold a runtime thread in accept4 when the connection that
  // made it readable is gone by then.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    auto [waited] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::tuple{waited, std::move(socket)};
    int fd;
    do {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Readiness without a connection (another accept took it, or the peer reset it
      // while it waited in the queue): wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      co_return std::tuple{errno_code(errno), std::move(socket)};
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    co_return std::tuple{ec, std::move(socket)};
  }
}

asio::awaitable<boost::system::error_code> connect_close_on_exec(
    tcp::socket& socket, tcp::resolver::results_type endpoints) {
  boost::system::error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (auto opened = open_close_on_exec(socket, endpoint.protocol()); opened) {
      last = opened;
      continue;
    }
    auto [connected] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!connected) co_return connected;
    last = connected;
    // Cancelled (a time limit, a shutdown): no further endpoint is tried.
    if (connected == asio::error::operation_aborted) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return last;
}

}  // namespace vyr_core::sync
