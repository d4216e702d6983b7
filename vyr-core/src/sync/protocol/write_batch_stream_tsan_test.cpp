// The held-write layer over an in-memory stream pair that counts the writes and reads
// reaching it and can fail one, and under a WebSocket stream that writes a control frame
// mid-batch and reads many small messages.
#include "sync/protocol/write_batch_stream.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "async_test.h"
#include "runtime/task.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using testing::soon;
using Batched = WriteBatchStream<beast::test::stream>;

// The write's error, after checking that it reports all of `text` as written.
awaitable<boost::system::error_code> write(Batched& s, std::string text) {
  auto [ec, n] =
      co_await s.async_write_some(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    EXPECT_EQ(n, text.size()) << text;
  }
  co_return ec;
}

// What reached the far end, and in how many writes.
struct Sent {
  std::string bytes;
  std::size_t writes;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The layer over one end of an in-memory pair.
struct Pair {
  explicit Pair(const asio::any_io_executor& ex) : s(ex), remote(ex) {
    s.next_layer().connect(remote);
  }
  Sent sent() const { return {std::string(remote.str()), s.next_layer().nwrite()}; }
  Batched s;
  beast::test::stream remote;
};

awaitable<void> held_writes_leave_with_the_next_one_in_order() {
  auto ex = co_await asio::this_coro::executor;
  // Unlimited, and a far end that takes 3 bytes per write: the send is completed whole.
  for (std::size_t write_size : {std::size_t(0), std::size_t(3)}) {
    SCOPED_TRACE(write_size);
    Pair p(ex);
    Batched& s = p.s;
    if (write_size) s.next_layer().write_size(write_size);

    s.hold(true);
    EXPECT_FALSE(co_await write(s, "one,"));
    EXPECT_FALSE(co_await write(s, "two,"));
    EXPECT_EQ(p.sent(), (Sent{"", 0}));
    EXPECT_EQ(s.held_bytes(), 8u);
    s.hold(false);
    EXPECT_FALSE(co_await write(s, "three"));
    const std::size_t writes = write_size ? (13 + 2) / 3 : 1;
    EXPECT_EQ(p.sent(), (Sent{"one,two,three", writes}));
    EXPECT_EQ(s.held_bytes(), 0u);
    // Nothing held: a write goes straight through.
    EXPECT_FALSE(co_await write(s, "!"));
    EXPECT_EQ(p.sent(), (Sent{"one,two,three!", writes + 1}));
  }
}

TEST(WriteBatchStream, HeldWritesLeaveWithTheNextOneInOrder) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, held_writes_leave_with_the_next_one_in_order());
}

awaitable<void> a_write_beyond_the_limit_sends_the_batch() {
  auto ex = co_await asio::this_coro::executor;
  Pair p(ex);
  Batched& s = p.s;
  s.set_batch_limit(8);
  s.hold(true);
  EXPECT_FALSE(co_await write(s, "abcde"));
  // Would make 10 held bytes: sent now with the 5 before it, while still holding.
  EXPECT_FALSE(co_await write(s, "fghij"));
  EXPECT_EQ(p.sent(), (Sent{"abcdefghij", 1}));
  EXPECT_FALSE(co_await write(s, "klmnopqr"));  // exactly the limit: held
  EXPECT_EQ(s.held_bytes(), 8u);
  // A synchronous write that does not fit fails and writes nothing; one that fits holds.
  boost::system::error_code ec;
  EXPECT_FALSE(s.can_hold(1));
  EXPECT_EQ(s.write_some(asio::buffer(std::string("x")), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(s.held_bytes(), 8u);
  // Larger than the limit on its own: never copied, sent behind the held bytes.
  EXPECT_FALSE(co_await write(s, std::string(20, 's')));
  EXPECT_EQ(p.sent(), (Sent{"abcdefghijklmnopqr" + std::string(20, 's'), 2}));
  EXPECT_TRUE(s.can_hold(8));
  EXPECT_EQ(s.write_some(asio::buffer(std::string("tuv")), ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(s.held_bytes(), 3u);
  EXPECT_EQ(p.sent().writes, 2u);
}

TEST(WriteBatchStream, AWriteBeyondTheLimitSendsTheBatch) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, a_write_beyond_the_limit_sends_the_batch());
}

awaitable<void> a_failed_send_reports_to_its_write_and_drops_the_batch() {
  auto ex = co_await asio::this_coro::executor;
  Batched s(ex);
  std::optional<beast::test::stream> remote(std::in_place, ex);
  s.next_layer().connect(*remote);
  s.hold(true);
  EXPECT_FALSE(co_await write(s, "lost-1,"));  // held writes cannot fail
  EXPECT_FALSE(co_await write(s, "lost-2,"));
  remote.reset();  // the far end goes away mid-batch
  s.hold(false);
  auto [ec, n] = co_await s.async_write_some(asio::buffer(std::string("lost-3")),
                                             asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::connection_reset);
  EXPECT_EQ(n, 0u);
  // The batch that failed is gone: nothing of it is sent with a later write.
  EXPECT_EQ(s.held_bytes(), 0u);
}

TEST(WriteBatchStream, AFailedSendReportsToItsWriteAndDropsTheBatch) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, a_failed_send_reports_to_its_write_and_drops_the_batch());
}

// What `n`-byte reads of the layer give until the far end's close, and the error then.
awaitable<std::pair<std::string, boost::system::error_code>> read_in_pieces(Batched& s,
                                                                            std::size_t n) {
  std::string got;
  for (;;) {
    std::string piece(n, '\0');
    auto [ec, size] =
        co_await s.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    got.append(piece, 0, size);
    if (ec) co_return std::pair(got, ec);
  }
}

// Small reads are served from one read of the socket, in order, up to the far end's close;
// a read as large as the read-ahead goes straight to the socket.
awaitable<void> reads_are_served_from_one_read_ahead() {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t piece : {std::size_t(7), std::size_t(1536), kReadAheadBytes}) {
    SCOPED_TRACE(piece);
    Pair p(ex);
    std::string sent;
    for (int i = 0; i < 300; ++i) sent += "frame-" + std::to_string(i) + ";";
    p.remote.write_some(asio::buffer(sent));
    p.remote.close();
    auto [got, ec] = co_await read_in_pieces(p.s, piece);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(p.s.read_ahead(), 0u);
    // One read brought every byte; the close came with a second.
    EXPECT_EQ(p.s.next_layer().nread(), 2u);
  }
}

TEST(WriteBatchStream, ReadsAreServedFromOneReadAhead) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, reads_are_served_from_one_read_ahead());
}

using BatchedWs = beast::websocket::stream<Batched>;
using PlainWs = beast::websocket::stream<beast::test::stream>;

awaitable<void> accept_ws(PlainWs& ws) { co_await ws.async_accept(asio::use_awaitable); }

awaitable<std::string> read_ws(PlainWs& ws) {
  beast::flat_buffer buffer;
  co_await soon(ws.async_read(buffer, asio::use_awaitable));
  co_return beast::buffers_to_string(buffer.cdata());
}

// A ping written between two held messages leaves between them, in the same send.
awaitable<void> a_control_frame_mid_batch_keeps_its_place() {
  auto ex = co_await asio::this_coro::executor;
  BatchedWs client(ex);
  PlainWs server(ex);
  client.next_layer().next_layer().connect(server.next_layer());
  auto accepting = runtime::spawn(ex, accept_ws(server));
  co_await client.async_handshake("127.0.0.1", "/sync", asio::use_awaitable);
  (void)co_await soon(accepting.join());

  std::vector<std::string> seen;
  server.control_callback([&seen](beast::websocket::frame_type kind, beast::string_view payload) {
    if (kind == beast::websocket::frame_type::ping) seen.push_back("ping " + std::string(payload));
  });
  const std::size_t writes = client.next_layer().next_layer().nwrite();
  client.text(true);
  client.next_layer().hold(true);
  co_await client.async_write(asio::buffer(std::string("m1")), asio::use_awaitable);
  co_await client.async_ping(beast::websocket::ping_data("p"), asio::use_awaitable);
  client.next_layer().hold(false);
  co_await client.async_write(asio::buffer(std::string("m2")), asio::use_awaitable);
  EXPECT_EQ(client.next_layer().next_layer().nwrite(), writes + 1);

  seen.push_back(co_await read_ws(server));
  seen.push_back(co_await read_ws(server));
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "ping p", "m2"}));

  // The other way, many small messages sent at once arrive whole, in order, read ahead.
  server.text(true);
  std::vector<std::string> sent, got;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("reply-" + std::to_string(i));
    co_await server.async_write(asio::buffer(sent.back()), asio::use_awaitable);
  }
  const std::size_t reads = client.next_layer().next_layer().nread();
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    co_await soon(client.async_read(buffer, asio::use_awaitable));
    got.push_back(beast::buffers_to_string(buffer.cdata()));
    buffer.clear();
  }
  EXPECT_EQ(got, sent);
  EXPECT_LE(client.next_layer().next_layer().nread(), reads + 2);
}

TEST(WriteBatchStream, AControlFrameMidBatchKeepsItsPlace) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::run_on(rt, a_control_frame_mid_batch_keeps_its_place());
}

}  // namespace
}  // namespace vyr_core::sync
