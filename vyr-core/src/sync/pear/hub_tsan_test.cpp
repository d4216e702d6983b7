// The hub, its router and both bridges, with the worker's streams played by the test over
// in-process pipes and WebSocket peers of the test's own.
#include "sync/pear/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "async_test.h"
#include "log.h"
#include "runtime/task.h"
#include "sync/pear/bridge.h"
#include "sync/pear/line_reader.h"

namespace vyr_core::sync::pear {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;
using std::chrono_literals::operator""ms;
using testing::soon;

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

std::string event_line(const std::string& json) { return json + "\n"; }
std::string frame_event(const std::string& id, const std::string& text) {
  return R"({"type":"frame","id":")" + id + R"(","data":")" + encode_pear_data(text) + "\"}";
}

// The worker's side of its streams, played by the test.
struct PlayedWorker {
  std::shared_ptr<PearWorker> worker;
  std::optional<process::Pipe> events;  // what the worker prints
  std::optional<LineReader> commands;   // what the worker is told
};

PlayedWorker play_worker(const asio::any_io_executor& ex) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  PlayedWorker w;
  w.worker = std::make_shared<PearWorker>(process::Pipe(ex, in[1]), std::nullopt);
  w.commands.emplace(process::Pipe(ex, in[0]));
  w.events.emplace(ex, out[1]);
  runtime::spawn(ex, run_pear_stdout_reader(process::Pipe(ex, out[0]), w.worker));
  return w;
}

awaitable<void> emit(PlayedWorker& w, std::string json) {
  std::string line = event_line(json);
  co_await asio::async_write(*w.events, asio::buffer(line), asio::use_awaitable);
}

awaitable<std::string> next_command(PlayedWorker& w) {
  auto line = co_await soon(w.commands->next());
  if (!line || !*line) throw std::runtime_error("worker input ended");
  co_return **line;
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

awaitable<Ws> open_client(std::string url) {
  auto ex = co_await asio::this_coro::executor;
  // "ws://127.0.0.1:<port>/sync"
  auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  Ws ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  std::string host = "127.0.0.1";
  std::string target = "/sync";
  co_await ws.async_handshake(host, target, asio::use_awaitable);
  co_return ws;
}

awaitable<std::optional<std::string>> read_text(Ws& ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await soon(ws.async_read(buf, asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buf.cdata());
}

awaitable<void> send_text(Ws& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

awaitable<void> outbound_connection_carries_frames_both_ways() {
  auto ex = co_await asio::this_coro::executor;
  PlayedWorker w = play_worker(ex);
  auto hub = spawn_pear_event_router(w.worker, "ws://127.0.0.1:1/sync");

  auto bad = co_await connect_via_pear(hub, std::string(64, 'A'));
  EXPECT_EQ(bad.error().render(), "invalid Pear public key");
  auto url = co_await connect_via_pear(hub, kKey);
  EXPECT_TRUE(url && url->starts_with("ws://127.0.0.1:") && url->ends_with("/sync"));
  Ws client = co_await open_client(*url);
  EXPECT_EQ(co_await next_command(w), R"({"type":"allow","publicKeys":[")" + kKey + "\"]}");
  EXPECT_EQ(co_await next_command(w), R"({"type":"connect","publicKey":")" + kKey + "\"}");

  // The first frame right behind "connected": the queue is registered before it is routed.
  std::string both =
      event_line(R"({"type":"connected","id":"o1","publicKey":")" + kKey + R"(","client":true})") +
      event_line(frame_event("o1", "first")) +
      event_line(R"({"type":"frame","id":"o1","data":"bm9wZQ"})") +  // no padding
      event_line(frame_event("o1", "grüße 🐦")) + event_line(frame_event("o1", ""));
  co_await asio::async_write(*w.events, asio::buffer(both), asio::use_awaitable);
  EXPECT_EQ(co_await read_text(client), "first");
  EXPECT_EQ(co_await read_text(client), "grüße 🐦");
  EXPECT_EQ(co_await read_text(client), "");

  co_await send_text(client, "hello");
  EXPECT_EQ(co_await next_command(w),
            R"({"type":"send","id":"o1","data":")" + encode_pear_data("hello") + "\"}");
  co_await send_text(client, "");
  EXPECT_EQ(co_await next_command(w), R"({"type":"send","id":"o1","data":""})");

  // The local side closes: the relay ends at once and tells the worker.
  co_await client.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"o1"})");
  auto table = co_await hub->connections.lock();
  EXPECT_TRUE(table->empty());
}

TEST(PearHub, OutboundConnectionCarriesFramesBothWays) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::run_on(rt, outbound_connection_carries_frames_both_ways());
}

awaitable<void> unclaimed_and_late_connects_are_closed() {
  auto ex = co_await asio::this_coro::executor;
  PlayedWorker w = play_worker(ex);
  PearTimings t;
  t.connect = 50ms;
  auto hub = spawn_pear_event_router(w.worker, "ws://127.0.0.1:1/sync", t);

  co_await emit(w, R"({"type":"connected","id":"x1","publicKey":")" + kKey + R"(","client":true})");
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"x1"})");

  // Two attempts for one key: the first ends with the closed slot, the second times out.
  log::Capture capture;
  auto first = co_await connect_via_pear(hub, kKey);
  Ws a = co_await open_client(*first);
  co_await next_command(w);  // allow
  co_await next_command(w);  // connect
  auto second = co_await connect_via_pear(hub, kKey);
  Ws b = co_await open_client(*second);
  EXPECT_EQ(co_await next_command(w), R"({"type":"allow","publicKeys":[")" + kKey + "\"]}");
  co_await next_command(w);
  EXPECT_FALSE(co_await read_text(a)) << "the replaced attempt drops its client";
  EXPECT_FALSE(co_await read_text(b)) << "no connected: the attempt gives up";
  // The attempt closes its client before it logs why.
  for (int i = 0; i < 500 && capture.texts(kPearLogTarget, log::Level::warn).size() < 2; ++i) {
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // The first attempt ends with its slot replaced, or (on a slow machine) its own short
  // time limit first; the second always by its time limit.
  auto warnings = capture.texts(kPearLogTarget, log::Level::warn);
  warnings.resize(2);
  EXPECT_TRUE(warnings[0] == "Pear loopback connection failed: channel closed" ||
              warnings[0] == "Pear loopback connection failed: Pear connection timed out")
      << warnings[0];
  EXPECT_EQ(warnings[1], "Pear loopback connection failed: Pear connection timed out");
  {
    auto pending = co_await hub->pending_connects.lock();
    EXPECT_TRUE(pending->empty()) << "the timed-out attempt removed its own entry";
  }
  // A connected after the time-out finds nobody: closed again.
  co_await emit(w, R"({"type":"connected","id":"x2","publicKey":")" + kKey + R"(","client":true})");
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"x2"})");

  // Keys of earlier attempts stay allowed.
  auto third = co_await connect_via_pear(hub, kOtherKey);
  Ws c = co_await open_client(*third);
  EXPECT_EQ(co_await next_command(w),
            R"({"type":"allow","publicKeys":[")" + kKey + R"(",")" + kOtherKey + "\"]}");
}

TEST(PearHub, UnclaimedAndLateConnectsAreClosed) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::run_on(rt, unclaimed_and_late_connects_are_closed());
}

// A stand-in for the local sync server: accepts WebSocket clients and hands them out.
awaitable<void> accept_one(tcp::acceptor& acceptor, std::optional<Ws>& out) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  out.emplace(std::move(socket));
  co_await out->async_accept(asio::use_awaitable);
}

awaitable<void> inbound_connection_reaches_the_local_server() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/sync";
  PlayedWorker w = play_worker(ex);
  auto hub = spawn_pear_event_router(w.worker, url);

  std::optional<Ws> local;
  auto accepting = accept_one(server, local);
  // Frames right behind "connected" wait in the queue until the server connection is open.
  std::string lines =
      event_line(R"({"type":"connected","id":"i1","publicKey":"k","client":false})") +
      event_line(frame_event("i1", "one")) + event_line(frame_event("i1", "two")) +
      event_line(frame_event("nobody", "lost")) +
      event_line(R"({"type":"disconnected","id":"i1","publicKey":"k"})");
  co_await asio::async_write(*w.events, asio::buffer(lines), asio::use_awaitable);
  co_await soon(std::move(accepting));
  EXPECT_EQ(co_await read_text(*local), "one");
  EXPECT_EQ(co_await read_text(*local), "two");
  // After disconnected the queued texts came first; then the bridge closes and says so.
  EXPECT_FALSE(co_await read_text(*local));
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"i1"})");

  // The server's texts reach the worker as send lines.
  std::optional<Ws> local2;
  auto accepting2 = accept_one(server, local2);
  co_await emit(w, R"({"type":"connected","id":"i2","publicKey":"k","client":false})");
  co_await soon(std::move(accepting2));
  co_await send_text(*local2, "challenge");
  EXPECT_EQ(co_await next_command(w),
            R"({"type":"send","id":"i2","data":")" + encode_pear_data("challenge") + "\"}");
  local2->binary(true);
  std::string bin = "bin";
  co_await local2->async_write(asio::buffer(bin), asio::use_awaitable);
  co_await send_text(*local2, "after binary");
  EXPECT_EQ(co_await next_command(w),
            R"({"type":"send","id":"i2","data":")" + encode_pear_data("after binary") + "\"}");
  local2.reset();  // the server drops the connection: the bridge ends
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"i2"})");

  // No server: a warning, and nothing for the worker; the connection's frames are dropped.
  server.close();
  log::Capture capture;
  co_await emit(w, R"({"type":"connected","id":"i3","publicKey":"k","client":false})");
  for (int i = 0; i < 500 && capture.texts(kPearLogTarget, log::Level::warn).empty(); ++i) {
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto warnings = capture.texts(kPearLogTarget, log::Level::warn);
  EXPECT_EQ(warnings.size(), 1u);
  for (const auto& warning : warnings)
    EXPECT_TRUE(warning.starts_with("connect Pear to local sync server: ")) << warning;
  co_await emit(w, frame_event("i3", "dropped"));
  // An unclaimed outbound connection is always closed: its line is the next the worker
  // gets, so nothing came before it.
  co_await emit(w, R"({"type":"connected","id":"x9","publicKey":")" + kKey + R"(","client":true})");
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"x9"})");
}

TEST(PearHub, InboundConnectionReachesTheLocalServer) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::run_on(rt, inbound_connection_reaches_the_local_server());
}

// Frames of two connections interleaved in one burst, with undecodable data among them:
// each local side gets its own texts in order, and nothing of the other's.
awaitable<void> interleaved_connections_keep_their_own_order() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/sync";
  PlayedWorker w = play_worker(ex);
  auto hub = spawn_pear_event_router(w.worker, url);

  std::optional<Ws> first, second;
  auto accepting = accept_one(server, first);
  co_await emit(w, R"({"type":"connected","id":"a","publicKey":"k","client":false})");
  co_await soon(std::move(accepting));
  accepting = accept_one(server, second);
  co_await emit(w, R"({"type":"connected","id":"b","publicKey":"k","client":false})");
  co_await soon(std::move(accepting));

  constexpr int kFrames = 100;
  std::string lines;
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = i % 3 == 2 ? "b" : "a";
    lines += event_line(frame_event(id, id + std::to_string(i)));
    if (i == 50) lines += event_line(R"({"type":"frame","id":"a","data":"%%%"})");
  }
  co_await asio::async_write(*w.events, asio::buffer(lines), asio::use_awaitable);
  for (int i = 0; i < kFrames; ++i) {
    const bool to_b = i % 3 == 2;
    auto text = co_await read_text(to_b ? *second : *first);
    const std::string want = (to_b ? "b" : "a") + std::to_string(i);
    if (text != want) {
      ADD_FAILURE() << "wanted " << want << ", got " << text.value_or("<end>");
      co_return;
    }
  }
}

TEST(PearHub, InterleavedConnectionsKeepTheirOwnOrder) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::run_on(rt, interleaved_connections_keep_their_own_order());
}

// More frames than the router's feed and the connection's queue hold together, written
// while nobody reads the local side: the reader waits for room instead of dropping, so
// every text arrives in order, and "disconnected" comes only after all of them.
awaitable<void> a_full_queue_slows_the_worker_instead_of_losing_frames() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/sync";
  PlayedWorker w = play_worker(ex);
  auto hub = spawn_pear_event_router(w.worker, url);
  auto observer = w.worker->events.subscribe();  // a broadcast observer changes nothing

  constexpr int kFrames = 3 * (kRouterQueueCapacity + kFrameQueueCapacity);
  std::string lines = event_line(R"({"type":"connected","id":"q","publicKey":"k","client":false})");
  for (int i = 0; i < kFrames; ++i) lines += event_line(frame_event("q", std::to_string(i)));
  lines += event_line(R"({"type":"disconnected","id":"q","publicKey":"k"})");
  std::optional<Ws> local;
  auto accepting = accept_one(server, local);
  runtime::spawn(ex, [](PlayedWorker& played, std::string all) -> awaitable<void> {
    co_await asio::async_write(*played.events, asio::buffer(all), asio::use_awaitable);
  }(w, std::move(lines)));
  co_await soon(std::move(accepting));
  // Let the feed and the queue fill before the first read.
  asio::steady_timer pause(ex, 50ms);
  co_await pause.async_wait(asio::use_awaitable);
  for (int i = 0; i < kFrames; ++i) {
    auto text = co_await read_text(*local);
    if (text != std::to_string(i)) {
      ADD_FAILURE() << "frame " << i << " arrived as " << text.value_or("<end>");
      co_return;
    }
  }
  EXPECT_FALSE(co_await read_text(*local));
  EXPECT_EQ(co_await next_command(w), R"({"type":"close","id":"q"})");
}

TEST(PearHub, AFullQueueSlowsTheWorkerInsteadOfLosingFrames) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::run_on(rt, a_full_queue_slows_the_worker_instead_of_losing_frames());
}

awaitable<void> router_ends_with_the_workers_output(std::weak_ptr<PearHub>& seen) {
  auto ex = co_await asio::this_coro::executor;
  PlayedWorker w = play_worker(ex);
  {
    auto hub = spawn_pear_event_router(w.worker, "ws://127.0.0.1:1/sync");
    seen = hub;
  }
  EXPECT_FALSE(seen.expired()) << "the router holds the hub while the worker talks";
  w.events.reset();  // the worker's output ends
  for (int i = 0; i < 500 && !seen.expired(); ++i) {
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(seen.expired());
  EXPECT_TRUE(std::holds_alternative<status::Failed>(w.worker->status.value()));
}

TEST(PearHub, RouterEndsWithTheWorkersOutput) {
  runtime::Runtime rt({.worker_threads = 2});
  std::weak_ptr<PearHub> seen;
  testing::run_on(rt, router_ends_with_the_workers_output(seen));
}

TEST(PearHub, PublicKeysAre64LowerCaseHexDigits) {
  EXPECT_TRUE(is_valid_pear_public_key(std::string(32, '0') + std::string(32, 'f')));
  for (std::string bad :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
        std::string(63, 'a') + "g", std::string(64, 'a') + "\n"}) {
    EXPECT_FALSE(is_valid_pear_public_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace vyr_core::sync::pear
