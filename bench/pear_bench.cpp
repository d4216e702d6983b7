// Throughput between two real workers against the same bytes over a plain loopback TCP
// connection, measured in the same run. Worker A sends messages of 1 KiB and 64 KiB to
// worker B over their local bootstrap network (each message base64-coded into a "send"
// line, through both workers, back as a "frame" line, parsed and decoded at B); the
// reference writes the same messages into a loopback TCP socket and reads them back. Both
// move a window of messages at a time, then wait for all of it to arrive, so that neither
// can run ahead of its reader. Needs the worker namespace fixture (one line):
//   tests/pear_namespace.sh build/release/vyr-core/pear-sidecar/bare vyr-core/pear-sidecar
//   build/release/bench/pear_bench
// Without it (no VYR_PEAR_BOOTSTRAP) it says so and measures nothing.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench_ratio.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "sync/pear/protocol.h"
#include "sync/pear/start.h"
#include "sync/pear/worker.h"
#include "temp_dir.h"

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
    auto a = p->rt.block_on(pear::start_pear_worker_process(paths_for(p->dir, "a"), {}));
    auto b = p->rt.block_on(pear::start_pear_worker_process(paths_for(p->dir, "b"), {}));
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

void BM_PearWorkers(benchmark::State& state) {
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

BENCHMARK(BM_PearWorkers)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcp)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VYR_PEAR_BOOTSTRAP") == nullptr) {
    std::puts("pear_bench: needs the worker namespace fixture (tests/pear_namespace.sh); nothing measured");
    return 0;
  }
  const int status = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_PearWorkers/1024/real_time", "BM_LoopbackTcp/1024/real_time"},
       {"BM_PearWorkers/65536/real_time", "BM_LoopbackTcp/65536/real_time"}});
  // The workers and the reader thread end with the process.
  std::fflush(stdout);
  std::_Exit(status);
}
