// What the store's order of arrival costs a catch-up over loopback: a server of 100,000 stored
// events (100 chats, ~500 B payloads, stamps rising 1 ms per event) and a fresh client device
// dialling it in the same process; each figure is the time until the client holds every event
// the case sends it.
//   NothingLate/0: no journal (the stamp rule alone), the client's watermark below every event.
//   NothingLate/1: the same with the journal, the client's position before every entry: the
//     stamp rule sends everything and the journal pass finds it all sent already.
//   Fresh10k: the journal in stamp order; the client's watermark and position before the last
//     10,000 events.
//   Late10k: the 10,000 oldest events arrived last (the journal's last entries); the client's
//     watermark is past every stamp, its position before those entries.
//   FirstAfterInstall: a journal made just now (no position), the client's watermark past
//     every stamp: the whole store once. Its reference is NothingLate/0, the same events.
// The counters journal_bytes_per_event and journal_bytes_after_trim (NothingLate/1) give the
// journal's size for the store, and once the client's position passed it all and the
// positions were saved. `--events=N` (a multiple of 100) sizes the store. The store is
// flushed to disk before each case is timed.
// Run by hand: build/release/bench/sync_arrivals_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "catch_up_store.h"
#include "records/chat_event.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "sync/client/client_session.h"
#include "sync/session/arrival_sends.h"
#include "sync_bench_client.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace {

using namespace vyr_core;
using namespace std::chrono_literals;

constexpr int kChats = vyr_bench::kCatchUpChats;
int g_events = 100'000;

enum class Journal { kNone, kStampOrder, kOldestLast, kNew };
constexpr int kNoWatermark = -2;

struct Case {
  Journal journal;
  // The client's watermark: the stamp of event `watermark_after` (-1: just before the first;
  // kNoWatermark: none).
  int watermark_after;
  std::optional<int> position;  // the client's journal position
  int expected;                 // events the client must end up holding
};

// Fills the journal with one entry per event in `order`.
void journal_in_order(storage::ArrivalJournal& j, const std::vector<int>& order,
                      std::int64_t first_ms) {
  std::vector<ChatEventWire> events;
  std::vector<storage::ArrivalRecord> records;
  for (std::size_t at = 0; at < order.size(); at += 4096) {
    events.clear();
    records.clear();
    for (std::size_t k = at; k < std::min(order.size(), at + 4096); ++k)
      events.push_back(vyr_bench::catch_up_event(order[k], first_ms));
    for (const ChatEventWire& e : events) records.push_back({e.chatId, e.eventId, "elsewhere"});
    auto first = j.append(records);
    if (!first) std::abort();
    j.settle(*first, records.size());
  }
  if (!j.sync()) std::abort();
}

std::size_t known_events(storage::EventLog& log) {
  std::lock_guard lock(log.known_event_ids.mutex);
  return log.known_event_ids.value.size();
}

void run_case(benchmark::State& state, const Case& c) {
  vyr_core::testing::TestServer server({vyr_core::testing::test_pairing("pair-1")}, false,
                                       {.worker_threads = 2, .blocking_threads = 2});
  const std::int64_t first_ms = vyr_bench::open_catch_up_store(server, g_events);
  const std::string client_id = "client-device";
  if (c.journal != Journal::kNone) {
    if (!storage::event_store_open_arrivals(*server.ctx->event_log, server.dir.path()))
      std::abort();
    auto& j = *server.ctx->event_log->arrivals;
    std::vector<int> order;
    if (c.journal == Journal::kStampOrder) {
      for (int i = 0; i < g_events; ++i) order.push_back(i);
    } else if (c.journal == Journal::kOldestLast) {
      const int late = g_events / 10;
      for (int i = late; i < g_events; ++i) order.push_back(i);
      for (int i = 0; i < late; ++i) order.push_back(i);
    }
    journal_in_order(j, order, first_ms);
    if (c.position) {
      const Pairing p = server.pairings()[0];
      j.advance(sync::server_arrival_key(p.id, client_id, p.secretB64),
                static_cast<std::uint64_t>(*c.position), true);
    }
  }
  // The store written above reaches the disk before the clock starts: the client's syncs
  // would otherwise queue behind its write-back, which varies from run to run.
  ::sync();
  server.start();
  OutboundPeer peer = vyr_bench::server_peer(server);
  if (c.watermark_after != kNoWatermark)
    peer.lastReceivedHlc =
        HlcTimestamp{first_ms + c.watermark_after, 0, "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"};
  for (auto _ : state) {
    state.PauseTiming();
    vyr_core::testing::TempDir dir;
    auto ctx = vyr_bench::client_context(dir.path(), &server.clock, client_id);
    vyr_core::testing::run_on(server.rt, vyr_bench::set_peers(ctx, {peer}));
    state.ResumeTiming();
    auto session = server.rt.spawn(sync::run_sync_client_session(ctx, peer));
    const std::int64_t held = vyr_bench::wait_caught_up(
        c.expected, [&] { return static_cast<std::int64_t>(known_events(*ctx->event_log)); });
    state.PauseTiming();
    state.counters["received"] = static_cast<double>(held);
    if (c.journal == Journal::kStampOrder && c.position == 0) {
      const auto path = server.dir / storage::kArrivalJournalName;
      state.counters["journal_bytes_per_event"] =
          static_cast<double>(std::filesystem::file_size(path)) / g_events;
      // The client's acknowledgements move its position to the end; saved, it trims.
      const auto key =
          sync::server_arrival_key("pair-1", client_id, server.pairings()[0].secretB64);
      for (int i = 0; i < 5000; ++i) {
        auto p = server.ctx->event_log->arrivals->position(key);
        if (p && *p >= static_cast<std::uint64_t>(g_events)) break;
        std::this_thread::sleep_for(2ms);
      }
      (void)server.ctx->event_log->arrivals->save_positions();
      state.counters["journal_bytes_after_trim"] =
          static_cast<double>(std::filesystem::file_size(path));
    }
    session.abort();
    state.ResumeTiming();
    if (held < c.expected) {
      state.SkipWithError(fmt::format("catch-up stalled after {} events", held).c_str());
      break;
    }
  }
}

void BM_NothingLate(benchmark::State& state) {
  if (state.range(0) == 0) {
    run_case(state, {Journal::kNone, -1, std::nullopt, g_events});
  } else {
    run_case(state, {Journal::kStampOrder, -1, 0, g_events});
  }
}

void BM_Fresh10k(benchmark::State& state) {
  const int late = g_events / 10;
  run_case(state, {Journal::kStampOrder, g_events - late - 1, g_events - late, late});
}

void BM_Late10k(benchmark::State& state) {
  const int late = g_events / 10;
  run_case(state, {Journal::kOldestLast, g_events - 1, g_events - late, late});
}

void BM_FirstAfterInstall(benchmark::State& state) {
  run_case(state, {Journal::kNew, g_events - 1, std::nullopt, g_events});
}

}  // namespace

int main(int argc, char** argv) {
  vyr_bench::take_own_options(argc, argv, [](const char* arg) {
    const auto events = vyr_bench::int_option(arg, "--events=");
    if (events) g_events = std::max(kChats * 10, *events / kChats * kChats);
    return events.has_value();
  });
  vyr_bench::register_once("BM_NothingLate", BM_NothingLate)->Arg(0)->Arg(1);
  vyr_bench::register_once("BM_Fresh10k", BM_Fresh10k);
  vyr_bench::register_once("BM_Late10k", BM_Late10k);
  vyr_bench::register_once("BM_FirstAfterInstall", BM_FirstAfterInstall);
  return vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_NothingLate/1/iterations:1/real_time", "BM_NothingLate/0/iterations:1/real_time"},
       {"BM_Late10k/iterations:1/real_time", "BM_Fresh10k/iterations:1/real_time"},
       {"BM_FirstAfterInstall/iterations:1/real_time", "BM_NothingLate/0/iterations:1/real_time"}});
}
