// Event store throughput on a generated events folder of 1,000,000 events in 1,000 chat
// logs (written once into a fresh temporary folder, removed at exit): opening the store
// (which indexes every event identifier), replaying every chat as the chat list does (several
// at a time) and one chat after another, catch-up's merged read of the store (and the
// whole-store gather it replaced, with the growth of the peak resident set of each), and
// `cat` of the same files for scale. Run by hand:
// ./build/release/bench/eventlog_bench

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "generated_events.h"
#include "os/files.h"
#include "records/chat_event.h"
#include "records/message.h"
#include "storage/eventlog.h"
#include "sync/session/catch_up.h"

namespace {

using namespace vyr_core;
namespace stdfs = std::filesystem;

using vyr_bench::generate;
using vyr_bench::kChats;
using vyr_bench::kEvents;
using vyr_bench::kEventsPerChat;

stdfs::path g_events_dir;

void BM_OpenStore(benchmark::State& state) {
  for (auto _ : state) {
    auto log = storage::event_store_open(g_events_dir);
    if (!log) state.SkipWithError(log.error().render().c_str());
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every chat read as the chat list reads them: several at a time.
void BM_ReplayAllChats(benchmark::State& state) {
  auto log = storage::event_store_open(g_events_dir).value();
  for (auto _ : state) {
    std::atomic<std::int64_t> n = 0;
    auto chats = storage::event_log_list_chat_ids(*log);
    if (!chats) state.SkipWithError(chats.error().render().c_str());
    auto read = storage::event_log_read_chats(*log, *chats,
                                              [&](std::size_t, std::vector<ChatEventWire> events) {
                                                n += static_cast<std::int64_t>(events.size());
                                              });
    if (!read) state.SkipWithError(read.error().render().c_str());
    if (n != kEvents) state.SkipWithError("events missing");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReplayAllChats)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same, one chat after another, as a reader of one chat at a time does.
void BM_ReplayEachChat(benchmark::State& state) {
  auto log = storage::event_store_open(g_events_dir).value();
  for (auto _ : state) {
    std::int64_t n = 0;
    auto chats = storage::event_log_list_chat_ids(*log);
    if (!chats) state.SkipWithError(chats.error().render().c_str());
    for (const std::string& chat : *chats) {
      auto events = storage::event_log_read_chat(*log, chat);
      if (!events) state.SkipWithError(events.error().render().c_str());
      n += static_cast<std::int64_t>(events->size());
    }
    if (n != kEvents) state.SkipWithError("events missing");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReplayEachChat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Growth of the resident set's peak, in MB, since `before` (kB).
double peak_growth_mb(long before_kb) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss - before_kb) / 1024.0;
}

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Catch-up's read of the whole store, merged by stamp, a batch at a time. Runs before the
// gather below, so that its peak is its own.
void BM_CatchUpReadAll(benchmark::State& state) {
  auto log = storage::event_store_open(g_events_dir).value();
  const long before = peak_kb();
  for (auto _ : state) {
    auto reader = sync::CatchUpReader::open(log, std::nullopt);
    if (!reader) state.SkipWithError(reader.error().render().c_str());
    std::vector<ChatEventWire> batch;
    std::int64_t n = 0;
    while (true) {
      batch.clear();
      auto more = reader->next_batch(batch, 256);
      if (!more || !*more) break;
      n += static_cast<std::int64_t>(batch.size());
    }
    if (n != kEvents) state.SkipWithError("events missing");
  }
  state.counters["peak_growth_MB"] = peak_growth_mb(before);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CatchUpReadAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What catch-up did before: every event in memory, then one stable sort.
void BM_CatchUpGatherAll(benchmark::State& state) {
  auto log = storage::event_store_open(g_events_dir).value();
  const long before = peak_kb();
  for (auto _ : state) {
    std::vector<ChatEventWire> all;
    const auto chats = storage::event_log_list_chat_ids(*log).value();
    for (const std::string& chat : chats) {
      auto events = storage::event_log_read_chat(*log, chat);
      if (events) std::move(events->begin(), events->end(), std::back_inserter(all));
    }
    std::stable_sort(all.begin(), all.end(), [](const ChatEventWire& a, const ChatEventWire& b) {
      return vyr_core::hlc_timestamp_compare(a.hlc, b.hlc) < 0;
    });
    if (static_cast<std::int64_t>(all.size()) != kEvents) state.SkipWithError("events missing");
  }
  state.counters["peak_growth_MB"] = peak_growth_mb(before);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CatchUpGatherAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same bytes through `cat`, the floor any reader of these files stands on.
void BM_CatFiles(benchmark::State& state) {
  std::string command = "cat";
  for (const auto& entry : stdfs::directory_iterator(g_events_dir))
    command += " '" + entry.path().string() + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CatFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (stdfs::temp_directory_path() / "vyr-eventlog-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_events_dir = tmpl;
  generate(g_events_dir);
  const int rc = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_OpenStore/iterations:3/real_time", "BM_CatFiles/iterations:3/real_time"},
       {"BM_ReplayAllChats/iterations:3/real_time", "BM_CatFiles/iterations:3/real_time"},
       {"BM_ReplayEachChat/iterations:3/real_time", "BM_CatFiles/iterations:3/real_time"},
       {"BM_CatchUpReadAll/iterations:3/real_time", "BM_CatFiles/iterations:3/real_time"}});
  std::error_code ec;
  stdfs::remove_all(g_events_dir, ec);
  return rc;
}
