// Sealing and opening of secure frames, the per-frame cost of every synced event.

#include <benchmark/benchmark.h>

#include <string>

#include "base64.h"
#include "sync/secure.h"

namespace {

using namespace vyr_core;

void BM_SealAndOpen(benchmark::State& state) {
  const std::string secret = base64_encode(Bytes(32, 1)), server = base64_encode(Bytes(16, 2));
  const std::string client = base64_encode(Bytes(32, 3));
  auto sender = *sync::secure_channel_client(secret, server, client);
  auto receiver = *sync::secure_channel_server(secret, server, client);
  const std::string inner(static_cast<std::size_t>(state.range(0)), 'x');
  auto keep = [](std::string_view text) -> Result<std::size_t> { return text.size(); };
  for (auto _ : state) {
    auto frame = sender.seal(inner);
    auto opened = receiver.open(frame->seq, frame->data, keep);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealAndOpen)->Arg(256)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
