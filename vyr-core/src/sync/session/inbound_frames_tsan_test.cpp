// The reader of a session's socket over a real loopback WebSocket pair: what one socket
// read brings reaches the session's queue with one wake-up, in order, and a stopped reader
// ends while its peer keeps pinging.
#include "sync/session/inbound_frames.h"

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "async_test.h"
#include "runtime/runtime.h"
#include "sync/protocol/sync_websocket.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct Pair {
  std::unique_ptr<WebSocket> near, far;
};

awaitable<void> accept_far(tcp::acceptor* acceptor, WebSocket* far) {
  auto socket = co_await acceptor->async_accept(asio::use_awaitable);
  boost::beast::get_lowest_layer(*far).socket() = std::move(socket);
  co_await far->async_accept(asio::use_awaitable);
}

awaitable<void> connect_near(unsigned short port, WebSocket* near) {
  co_await boost::beast::get_lowest_layer(*near).socket().async_connect(
      {asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await near->async_handshake("127.0.0.1", "/sync", asio::use_awaitable);
}

awaitable<Pair> open_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  Pair p{std::make_unique<WebSocket>(ex), std::make_unique<WebSocket>(ex)};
  configure_sync_websocket(*p.near);
  configure_sync_websocket(*p.far);
  co_await (accept_far(&acceptor, p.far.get()) &&
            connect_near(acceptor.local_endpoint().port(), p.near.get()));
  co_return std::move(p);
}

// The frames queued when the session first wakes, without waiting again.
awaitable<std::vector<InboundFrame>> first_wake(runtime::QueueReceiver<InboundFrame>* rx) {
  std::vector<InboundFrame> frames;
  std::optional<InboundFrame> first = co_await rx->recv();
  if (!first) co_return frames;
  frames.push_back(std::move(*first));
  while (std::optional<InboundFrame> next = rx->try_recv()) frames.push_back(std::move(*next));
  co_return frames;
}

// The far end writes text messages, a binary one and a ping among them; all of it leaves
// in one write, and is in the near end's socket before the reader starts.
awaitable<std::vector<InboundFrame>> read_what_came_in_one_write(std::size_t texts) {
  Pair p = co_await open_pair();
  WebSocket& far = *p.far;
  far.next_layer().hold(true);
  for (std::size_t i = 0; i < texts; ++i) {
    if (i == texts / 2) {
      far.binary(true);
      co_await far.async_write(asio::buffer(std::string("chunk")), asio::use_awaitable);
      far.binary(false);
      co_await far.async_ping({}, asio::use_awaitable);
    }
    co_await far.async_write(asio::buffer("text-" + std::to_string(i)), asio::use_awaitable);
  }
  far.next_layer().hold(false);
  co_await far.async_write(asio::buffer(std::string("last")), asio::use_awaitable);
  auto& socket = boost::beast::get_lowest_layer(*p.near).socket();
  while (socket.available() == 0) co_await testing::settle();

  auto [tx, rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes bytes;
  auto won = co_await (first_wake(&rx) || read_inbound_frames(*p.near, std::move(tx), bytes));
  co_return std::get<0>(std::move(won));
}

TEST(InboundReader, FramesOfOneSocketReadReachTheSessionTogetherInOrder) {
  runtime::Runtime rt({.worker_threads = 2});
  constexpr std::size_t kTexts = 200;
  const std::vector<InboundFrame> frames =
      testing::run_on(rt, testing::soon(read_what_came_in_one_write(kTexts)));
  // Every message, the chunk in its place; the ping was answered on the way.
  ASSERT_EQ(frames.size(), kTexts + 2);
  std::size_t text = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const InboundFrame& f = frames[i];
    if (i == kTexts / 2) {
      EXPECT_EQ(f.kind, InboundFrame::Kind::kBinary);
      EXPECT_EQ(f.data, "chunk");
    } else if (i + 1 == frames.size()) {
      EXPECT_EQ(f.kind, InboundFrame::Kind::kText);
      EXPECT_EQ(f.data, "last");
    } else {
      EXPECT_EQ(f.kind, InboundFrame::Kind::kText);
      EXPECT_EQ(f.data, "text-" + std::to_string(text++));
    }
  }
}

awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Pings without a pause, and reads (the pongs) until the connection ends: a peer that is
// there but has nothing to say.
awaitable<void> keep_pinging(WebSocket* far) {
  for (;;) {
    auto [ec] = co_await far->async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}
awaitable<void> read_until_closed(WebSocket* far) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await far->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(n);
  }
}

// Runs the reader, stops it after `after`, and tells whether it ended by that stop. A
// reader that does not end within a second is ended by closing its socket.
awaitable<bool> reader_ends_when_stopped(WebSocket* near, std::chrono::microseconds after) {
  auto [tx, rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes bytes;
  bool closed_by_watchdog = false;
  auto watchdog = [&]() -> awaitable<void> {
    co_await pause(std::chrono::seconds(1));
    closed_by_watchdog = true;
    boost::beast::get_lowest_layer(*near).socket().close();
  };
  co_await ((read_inbound_frames(*near, std::move(tx), bytes) || pause(after)) || watchdog());
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(*near).socket().close(ignored);
  co_return !closed_by_watchdog;
}

// A ping is answered inside the WebSocket layer's read, which completes only with a
// message: a stop that comes while the read answers one must still end it.
TEST(InboundReader, AStoppedReaderEndsWhileThePeerKeepsPinging) {
  runtime::Runtime rt({.worker_threads = 2});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 20; ++round) {
    const std::chrono::microseconds after(std::uniform_int_distribution<int>(0, 3000)(random));
    auto one = [&]() -> awaitable<bool> {
      Pair p = co_await open_pair();
      auto [ended, far_end] =
          co_await (reader_ends_when_stopped(p.near.get(), after) &&
                    (keep_pinging(p.far.get()) || read_until_closed(p.far.get())));
      co_return ended;
    };
    ASSERT_TRUE(testing::run_on(rt, testing::soon(one())))
        << "round " << round << ": the reader went on after its stop, " << after.count()
        << " us in";
  }
}

}  // namespace
}  // namespace vyr_core::sync
