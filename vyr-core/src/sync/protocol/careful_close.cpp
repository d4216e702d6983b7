#include "sync/protocol/careful_close.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> close_carefully(WebSocket& ws, beast::websocket::close_reason reason,
                                      std::chrono::milliseconds linger) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(ws);
  // One deadline for all of it: the stream fails every operation past it and closes.
  tcp.expires_after(linger);
  if (ws.is_open()) {
    // Sends the close, reads and discards up to the peer's close, then waits for its end.
    (void)co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  }
  if (tcp.socket().is_open()) {
    // A close already went out (a failed read sends one) or could not: no more writes,
    // and the peer's bytes are drained until it closes.
    boost::system::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> sink;
    for (;;) {
      auto [ec, n] =
          co_await tcp.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
  }
  tcp.close();
}

}  // namespace vyr_core::sync
