#pragma once
// A WebSocket server on 127.0.0.1 (port 0) that plays a fixed script to the first client
// instead of the protocol: for the refusals that the real server never gives. It sends a
// Ping when asked, then each text in order (waiting for one client text after each step
// that says so), then closes.

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vyr_core::testing {

struct ScriptStep {
  std::string text;
  bool await_reply = false;  // read one client message after sending
};

class ScriptedSyncServer {
  boost::asio::ip::tcp::acceptor acceptor_;  // before `port`, which is read from it

 public:
  ScriptedSyncServer(runtime::Runtime& rt, std::vector<ScriptStep> script, bool ping_first = false)
      : acceptor_(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port(acceptor_.local_endpoint().port()) {
    task_ = rt.spawn(play(std::move(acceptor_), std::move(script), ping_first));
  }

  unsigned short port;

 private:
  static boost::asio::awaitable<void> play(boost::asio::ip::tcp::acceptor acceptor,
                                           std::vector<ScriptStep> script, bool ping_first) {
    namespace websocket = boost::beast::websocket;
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    ws.read_message_max(4 << 20);
    co_await ws.async_accept(boost::asio::use_awaitable);
    if (ping_first) co_await ws.async_ping({}, boost::asio::use_awaitable);
    for (auto& step : script) {
      ws.text(true);
      co_await ws.async_write(boost::asio::buffer(step.text), boost::asio::use_awaitable);
      if (step.await_reply) {
        boost::beast::flat_buffer reply;
        co_await ws.async_read(reply, boost::asio::use_awaitable);
      }
    }
    const websocket::close_reason normal(websocket::close_code::normal);
    co_await ws.async_close(normal, boost::asio::use_awaitable);
  }

  runtime::JoinHandle<void> task_;
};

}  // namespace vyr_core::testing
