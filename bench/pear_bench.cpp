// The worker transport's costs, each against a reference measured in the same run:
//  - reading frame event lines of 1 KiB and 1 MiB (parse, then decode the text) against
//    base64-decoding the same data alone;
//  - the inbound pipeline: pre-built frame lines written into a pipe, read by the worker's
//    stdout reader, routed by the hub into the connection's queue and relayed to a local
//    WebSocket server, against reading the same bytes from a pipe and decoding them;
//  - throughput between two real workers against the same bytes over a plain loopback TCP
//    connection. Worker A sends messages of 1 KiB and 64 KiB to worker B over their local
//    bootstrap network (each message base64-coded into a "send" line, through both
//    workers, back as a "frame" line, parsed and decoded at B); the reference writes the
//    same messages into a loopback TCP socket and reads them back.
// The pipelines move a window of messages at a time, then wait for all of it to arrive, so
// that neither side can run ahead of its reader. The real workers need the worker
// namespace fixture (one line):
//   tests/pear_namespace.sh build/release/desktop-app/pear-sidecar/bare vyr-core/pear-sidecar
//   build/release/bench/pear_bench
// Without it (no VYR_PEAR_BOOTSTRAP) those two benchmarks are skipped with a message.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "bench_ratio.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "sync/pear/hub.h"
#include "sync/pear/line_reader.h"
#include "sync/pear/protocol.h"
#include "sync/pear/start.h"
#include "sync/pear/worker.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace {

namespace asio = boost::asio;
namespace pear = vyr_core::sync::pear;
using asio::awaitable;
using asio::ip::tcp;
using vyr_core::Result;

constexpr int kWindow = 16;

std::int64_t window_messages(std::int64_t size) { return size >= 65536 ? 4 : kWindow; }

// Two ready workers, A connected to B, and B's events.
struct WorkerPair {
  vyr_core::runtime::Runtime rt{{.worker_threads = 2}};
  vyr_core::testing::TempDir dir;
  std::shared_ptr<pear::PearWorker> a, b;
  std::unique_ptr<vyr_core::runtime::BroadcastReceiver<pear::PearEvent>> a_events, b_events;
  std::string out_id;
};

template <class E>
awaitable<Result<E>> next_event(vyr_core::runtime::BroadcastReceiver<pear::PearEvent>* rx) {
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) co_return vyr_core::fail("worker events ended or lagged");
    if (auto* e = std::get_if<E>(&*item)) co_return std::move(*e);
  }
}

pear::SidecarPaths paths_for(const vyr_core::testing::TempDir& dir, const char* device) {
  const std::filesystem::path sidecar(VYR_PEAR_SIDECAR_DIR);
  return {sidecar / "bare", sidecar / "vyr-pear-sidecar.bundle", dir / device / "pear-seed.txt"};
}

awaitable<Result<>> send_command(std::shared_ptr<pear::PearWorker> worker, pear::PearCommand c) {
  co_return co_await pear::write_pear_command_line(std::move(worker), std::move(c));
}

WorkerPair* worker_pair() {
  static WorkerPair* pair = [] {
    auto* p = new WorkerPair;
    auto a = p->rt.block_on(
        pear::start_pear_worker(paths_for(p->dir, "a"), {}, pear::pear_process_steps()));
    auto b = p->rt.block_on(
        pear::start_pear_worker(paths_for(p->dir, "b"), {}, pear::pear_process_steps()));
    if (!a || !*a || !b || !*b) throw std::runtime_error("workers did not start");
    p->a = (*a)->worker;
    p->b = (*b)->worker;
    p->a_events = std::make_unique<vyr_core::runtime::BroadcastReceiver<pear::PearEvent>>(
        p->a->events.subscribe());
    p->b_events = std::make_unique<vyr_core::runtime::BroadcastReceiver<pear::PearEvent>>(
        p->b->events.subscribe());
    const std::string b_key = (*b)->public_key;
    (void)p->rt.block_on(send_command(p->a, pear::command::Allow{{b_key}}));
    (void)p->rt.block_on(send_command(p->a, pear::command::Connect{b_key}));
    auto out = p->rt.block_on(vyr_core::runtime::timeout(
        std::chrono::seconds(20), next_event<pear::event::Connected>(p->a_events.get())));
    if (!out || !*out || !**out) throw std::runtime_error("workers did not connect");
    p->out_id = (**out)->id;
    return p;
  }();
  return pair;
}

// One window: `count` messages of `message` from A, then as many frames decoded at B.
awaitable<Result<std::size_t>> pear_window(WorkerPair* p, std::string message, int count) {
  for (int i = 0; i < count; ++i) {
    pear::PearCommand send = pear::command::Send{p->out_id, pear::encode_pear_data(message)};
    auto wrote = co_await pear::write_pear_command_line(p->a, std::move(send));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  }
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto frame = co_await next_event<pear::event::Frame>(p->b_events.get());
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto data = pear::decode_pear_data(frame->data);
    if (!data) co_return std::unexpected(std::move(data.error()));
    bytes += data->size();
  }
  co_return bytes;
}

bool have_workers() { return std::getenv("VYR_PEAR_BOOTSTRAP") != nullptr; }
constexpr const char* kNoWorkers = "needs the worker namespace fixture (tests/pear_namespace.sh)";

void BM_PearWorkers(benchmark::State& state) {
  if (!have_workers()) {
    state.SkipWithError(kNoWorkers);
    return;
  }
  WorkerPair* p = worker_pair();
  const std::string message(static_cast<std::size_t>(state.range(0)), 'p');
  const int count = static_cast<int>(window_messages(state.range(0)));
  for (auto _ : state) {
    auto got = p->rt.block_on(pear_window(p, message, count));
    if (!got || !*got) {
      state.SkipWithError("the window did not arrive");
      break;
    }
    benchmark::DoNotOptimize(**got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * count);
}

// The reference: a connected loopback pair; a reader thread drains the far end.
struct TcpPair {
  asio::io_context io;
  tcp::socket writer{io}, reader{io};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
  std::thread drain;

  TcpPair() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
    writer.set_option(tcp::no_delay(true));
    drain = std::thread([this] {
      std::string buffer(256 * 1024, '\0');
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        std::lock_guard lock(mutex);
        received += n;
        changed.notify_all();
      }
    });
  }
};

TcpPair* tcp_pair() {
  static TcpPair* pair = new TcpPair;
  return pair;
}

void BM_LoopbackTcp(benchmark::State& state) {
  if (!have_workers()) {
    state.SkipWithError(kNoWorkers);
    return;
  }
  TcpPair* t = tcp_pair();
  const std::string message(static_cast<std::size_t>(state.range(0)), 'p');
  const int count = static_cast<int>(window_messages(state.range(0)));
  for (auto _ : state) {
    std::size_t target;
    {
      std::lock_guard lock(t->mutex);
      target = t->received + message.size() * static_cast<std::size_t>(count);
    }
    for (int i = 0; i < count; ++i) asio::write(t->writer, asio::buffer(message));
    std::unique_lock lock(t->mutex);
    t->changed.wait(lock, [&] { return t->received >= target; });
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * count);
}

// ---- Reading one frame line ---------------------------------------------------------

std::string frame_line(const std::string& id, const std::string& text) {
  return R"({"type":"frame","id":")" + id + R"(","data":")" + pear::encode_pear_data(text) + "\"}";
}

void BM_FrameLineRead(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'p');
  const std::string line = frame_line("connection-1", text);
  for (auto _ : state) {
    auto event = pear::pear_event_from_json_line(line);
    auto* frame = event ? std::get_if<pear::event::Frame>(&*event) : nullptr;
    Result<std::string> decoded = vyr_core::fail("no frame");
    if (frame) decoded = pear::decode_pear_data(frame->data);
    if (!decoded || decoded->size() != text.size()) {
      state.SkipWithError("the frame line did not read back");
      break;
    }
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64DecodeAlone(benchmark::State& state) {
  const std::string data =
      pear::encode_pear_data(std::string(static_cast<std::size_t>(state.range(0)), 'p'));
  for (auto _ : state) {
    auto decoded = vyr_core::base64_decode(data);
    if (!decoded) {
      state.SkipWithError("the data did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- The inbound pipeline -------------------------------------------------------------

using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

std::int64_t pipeline_window(std::int64_t size) { return size >= 65536 ? 16 : 64; }

// A window's pre-built frame lines for the connection "in".
std::string window_lines(std::int64_t size) {
  const std::string line =
      frame_line("in", std::string(static_cast<std::size_t>(size), 'p')) + "\n";
  std::string all;
  for (std::int64_t i = 0; i < pipeline_window(size); ++i) all += line;
  return all;
}

std::pair<int, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {fds[0], fds[1]};
}

// The worker's streams played over pipes, its router and hub, and the local sync server's
// side of the bridged connection.
struct Pipeline {
  vyr_core::runtime::Runtime rt{{.worker_threads = 2}};
  std::optional<vyr_core::process::Pipe> events;    // what the worker prints
  std::optional<vyr_core::process::Pipe> commands;  // what the worker is told (unread)
  std::shared_ptr<pear::PearHub> hub;
  std::optional<Ws> local;
};

awaitable<Result<>> open_pipeline(Pipeline* p) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/sync";
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto worker =
      std::make_shared<pear::PearWorker>(vyr_core::process::Pipe(ex, in_write), std::nullopt);
  p->commands.emplace(ex, in_read);
  p->events.emplace(ex, out_write);
  vyr_core::runtime::spawn(
      ex, pear::run_pear_stdout_reader(vyr_core::process::Pipe(ex, out_read), worker));
  p->hub = pear::spawn_pear_event_router(worker, url);
  const std::string connected = R"({"type":"connected","id":"in","publicKey":"k","client":false})"
                                "\n";
  co_await asio::async_write(*p->events, asio::buffer(connected), asio::use_awaitable);
  auto socket = co_await server.async_accept(asio::use_awaitable);
  p->local.emplace(std::move(socket));
  co_await p->local->async_accept(asio::use_awaitable);
  co_return Result<>();
}

Pipeline* pipeline() {
  static Pipeline* p = [] {
    auto* made = new Pipeline;
    auto opened = made->rt.block_on(open_pipeline(made));
    if (!opened || !*opened) throw std::runtime_error("the pipeline did not open");
    return made;
  }();
  return p;
}

awaitable<void> write_all(vyr_core::process::Pipe& to, const std::string& bytes) {
  co_await asio::async_write(to, asio::buffer(bytes), asio::use_awaitable);
}

// One window: the lines written while the local side reads as many texts.
awaitable<std::size_t> pipeline_window_through(Pipeline* p, const std::string* lines,
                                               std::int64_t count) {
  auto ex = co_await asio::this_coro::executor;
  auto writing = vyr_core::runtime::spawn(ex, write_all(*p->events, *lines));
  std::size_t bytes = 0;
  boost::beast::flat_buffer buffer;
  for (std::int64_t i = 0; i < count; ++i) {
    buffer.clear();
    bytes += co_await p->local->async_read(buffer, asio::use_awaitable);
  }
  (void)co_await writing.join();
  co_return bytes;
}

// Windows of the benchmark's message size through `window` until the state has enough.
template <class P>
void measure_windows(benchmark::State& state, P* p,
                     awaitable<std::size_t> (*window)(P*, const std::string*, std::int64_t)) {
  const std::string lines = window_lines(state.range(0));
  const std::int64_t count = pipeline_window(state.range(0));
  for (auto _ : state) {
    auto got = p->rt.block_on(window(p, &lines, count));
    if (!got || *got != static_cast<std::size_t>(state.range(0) * count)) {
      state.SkipWithError("the window did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * count);
}

void BM_InboundPipeline(benchmark::State& state) {
  measure_windows(state, pipeline(), pipeline_window_through);
}

// The reference: the same lines through a pipe, each one's data decoded.
struct PipeOnly {
  vyr_core::runtime::Runtime rt{{.worker_threads = 2}};
  std::optional<vyr_core::process::Pipe> writer;
  std::optional<pear::LineReader> reader;
  PipeOnly() {
    auto [r, w] = make_pipe();
    writer.emplace(rt.executor(), w);
    reader.emplace(vyr_core::process::Pipe(rt.executor(), r));
  }
};

awaitable<std::size_t> pipe_window_through(PipeOnly* p, const std::string* lines,
                                           std::int64_t count) {
  auto ex = co_await asio::this_coro::executor;
  auto writing = vyr_core::runtime::spawn(ex, write_all(*p->writer, *lines));
  std::size_t bytes = 0;
  constexpr std::string_view kData = R"("data":")";
  for (std::int64_t i = 0; i < count; ++i) {
    auto line = co_await p->reader->next();
    if (!line || !*line) break;
    const std::string& text = **line;
    const std::size_t begin = text.find(kData) + kData.size();
    auto decoded =
        vyr_core::base64_decode(std::string_view(text).substr(begin, text.size() - 2 - begin));
    if (decoded) bytes += decoded->size();
  }
  (void)co_await writing.join();
  co_return bytes;
}

void BM_PipeReadAndDecode(benchmark::State& state) {
  static PipeOnly* p = new PipeOnly;
  measure_windows(state, p, pipe_window_through);
}

BENCHMARK(BM_FrameLineRead)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Base64DecodeAlone)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_InboundPipeline)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeReadAndDecode)
    ->Arg(1024)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PearWorkers)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcp)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_FrameLineRead/1024", "BM_Base64DecodeAlone/1024"},
       {"BM_FrameLineRead/1048576", "BM_Base64DecodeAlone/1048576"},
       {"BM_InboundPipeline/1024/real_time", "BM_PipeReadAndDecode/1024/real_time"},
       {"BM_InboundPipeline/65536/real_time", "BM_PipeReadAndDecode/65536/real_time"},
       {"BM_PearWorkers/1024/real_time", "BM_LoopbackTcp/1024/real_time"},
       {"BM_PearWorkers/65536/real_time", "BM_LoopbackTcp/65536/real_time"}});
  // The workers, the pipelines and the reader thread end with the process.
  std::fflush(stdout);
  std::_Exit(status);
}
