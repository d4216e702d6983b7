// Catch-up over loopback: a server with 100,000 stored events (~500 B payloads, 100 chats,
// stamps interleaved across the chats) and a fresh client device dialling it in the same
// process; the figure is the time until the client holds the server's last stamp as its
// watermark. The reference is the per-event CPU work of both sides without sockets, in a
// tight loop over the same events: the Event message written, sealed, opened and parsed.
// A second run replaces the client's peers.json saves by a no-op, to show what those
// writes still cost. `--events=N` (a multiple of 100) sizes the store; the ctest
// smoke runs it with 1,000. The counter rss_growth_MB is the largest growth of this process's
// resident memory during a catch-up (both sides, sampled as the watermark is polled); a
// store of a million events: --events=1000000 --benchmark_filter=Loopback/0. The counters
// cpu_us_per_event and switches_per_event are the whole process's user and system CPU and
// voluntary context switches per event over the catch-up (the floor's CPU as well);
// `--threads=N` sets the runtime's worker threads, both sides sharing them (default 2).
// A second reference is a general-purpose durable store taking the same event lines, as a
// client's durable rows a second are judged against it: SQLite in WAL mode with
// synchronous=FULL, a table of (id UNIQUE, chat, stamp, line) with a (chat, stamp) index,
// filled in transactions of 1,024 rows, on the same disk (the temporary folder). Its ratio
// is of times: below 1 the catch-up stores more rows a second than it.
// Run by hand: build/release/bench/sync_catchup_bench

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "catch_up_store.h"
#include "profile/peers.h"
#include "records/chat_event.h"
#include "sync/client/client_context.h"
#include "sync/client/client_session.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"
#include "sync_bench_client.h"
#include "sync_test_peer.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace {

using namespace vyr_core;
using vyr_bench::client_context;
using vyr_bench::cpu_use;
using vyr_bench::resident_bytes;
using vyr_bench::set_peers;

constexpr int kChats = vyr_bench::kCatchUpChats;
int g_events = 100'000;
unsigned g_threads = 2;  // the runtime's worker threads, both sides sharing it

// The events, in stamp order.
std::vector<ChatEventWire> make_events(std::int64_t first_ms) {
  std::vector<ChatEventWire> events;
  events.reserve(static_cast<std::size_t>(g_events));
  for (int i = 0; i < g_events; ++i) events.push_back(vyr_bench::catch_up_event(i, first_ms));
  return events;
}

boost::asio::awaitable<std::optional<vyr_core::HlcTimestamp>> received_watermark(
    std::shared_ptr<sync::SyncClientContext> ctx) {
  auto peers = co_await ctx->peers->read();
  co_return peers->empty() ? std::nullopt : peers->front().lastReceivedHlc;
}

Result<> skip_save(const std::filesystem::path&, const std::vector<OutboundPeer>&) { return {}; }

// range(0): 1 saves peers.json as the product does, 0 does not.
void BM_CatchUpOverLoopback(benchmark::State& state) {
  vyr_core::testing::TestServer server({vyr_core::testing::test_pairing("pair-1")}, false,
                                       {.worker_threads = g_threads, .blocking_threads = 2});
  const std::int64_t first_ms = vyr_bench::open_catch_up_store(server, g_events);
  server.start();
  const OutboundPeer peer = vyr_bench::server_peer(server);
  for (auto _ : state) {
    state.PauseTiming();
    vyr_core::testing::TempDir dir;
    auto ctx = client_context(dir.path(), &server.clock);
    if (state.range(0) == 0) ctx->save_peers = &skip_save;
    vyr_core::testing::run_on(server.rt, set_peers(ctx, {peer}));
    const double resident_before = resident_bytes();
    double resident_peak = resident_before;
    const vyr_bench::CpuUse cpu_before = cpu_use();
    state.ResumeTiming();
    auto session = server.rt.spawn(sync::run_sync_client_session(ctx, peer));
    // Stamps rise by 1 ms per event, so the watermark tells how many arrived; ten seconds
    // without one more ends the run as stalled.
    const std::int64_t received = vyr_bench::wait_caught_up(g_events, [&] {
      auto mark = vyr_core::testing::run_on(server.rt, received_watermark(ctx));
      resident_peak = std::max(resident_peak, resident_bytes());
      return mark ? mark->physicalMs - first_ms + 1 : std::int64_t{0};
    });
    const vyr_bench::CpuUse cpu_after = cpu_use();
    state.counters["cpu_us_per_event"] = (cpu_after.seconds - cpu_before.seconds) * 1e6 / g_events;
    state.counters["switches_per_event"] = (cpu_after.switches - cpu_before.switches) / g_events;
    state.counters["received"] = static_cast<double>(received);
    state.counters["rss_growth_MB"] = (resident_peak - resident_before) / 1e6;
    state.PauseTiming();
    session.abort();
    state.ResumeTiming();
    if (received < g_events) {
      state.SkipWithError(fmt::format("catch-up stalled after {} events", received).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * g_events);
}

// The same events through both sides' CPU work, without sockets or files.
void BM_CatchUpCpuFloor(benchmark::State& state) {
  const std::vector<ChatEventWire> events = make_events(1'700'000'000'000);
  const std::string secret = base64_encode(Bytes(32, 1)), server = base64_encode(Bytes(16, 2));
  const std::string client = base64_encode(Bytes(32, 3));
  auto sender = *sync::secure_channel_client(secret, server, client);
  auto receiver = *sync::secure_channel_server(secret, server, client);
  std::string inner;
  const vyr_bench::CpuUse cpu_before = cpu_use();
  for (auto _ : state) {
    for (const ChatEventWire& e : events) {
      inner.clear();
      sync::serialize_wire_message(sync::wire::Event{chat_event_wire_to_json_value(e)}, inner);
      auto frame = sender.seal(inner);
      auto opened = receiver.open(frame->seq, frame->data, [](std::string_view text) {
        return sync::wire_message_from_json_str(text);
      });
      if (!opened) state.SkipWithError("frame did not open");
      auto* event = opened ? std::get_if<sync::wire::Event>(&*opened) : nullptr;
      auto parsed = event ? chat_event_wire_from_json_value(std::move(event->event))
                          : Result<ChatEventWire>(std::unexpected(Error("not an event")));
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.counters["cpu_us_per_event"] =
      (cpu_use().seconds - cpu_before.seconds) * 1e6 / g_events / state.iterations();
  state.SetItemsProcessed(state.iterations() * g_events);
}

// The same event lines stored in SQLite; the time is that of the inserts and commits.
void BM_CatchUpSqliteReference(benchmark::State& state) {
  std::vector<std::string> lines;
  const std::vector<ChatEventWire> events = make_events(1'700'000'000'000);
  lines.reserve(events.size());
  for (const ChatEventWire& e : events) {
    std::string text;
    chat_event_wire_write_json(e, text);
    lines.push_back(std::move(text));
  }
  auto must = [&](int rc, sqlite3* db, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    state.SkipWithError(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db)).c_str());
    return false;
  };
  for (auto _ : state) {
    state.PauseTiming();
    vyr_core::testing::TempDir dir;
    sqlite3* db = nullptr;
    const std::string path = (dir.path() / "events.db").string();
    bool ok = must(sqlite3_open(path.c_str(), &db), db, "open") &&
              must(sqlite3_exec(db,
                                "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                "CREATE TABLE events (id TEXT NOT NULL UNIQUE, chat TEXT NOT "
                                "NULL, stamp INTEGER NOT NULL, line TEXT NOT NULL);"
                                "CREATE INDEX events_chat_stamp ON events (chat, stamp);",
                                nullptr, nullptr, nullptr),
                   db, "schema");
    sqlite3_stmt* insert = nullptr;
    ok = ok && must(sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?, ?, ?, ?)", -1, &insert,
                                       nullptr),
                    db, "prepare");
    state.ResumeTiming();
    constexpr std::size_t kRowsPerTransaction = 1024;
    for (std::size_t i = 0; ok && i < events.size(); i += kRowsPerTransaction) {
      ok = must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      for (std::size_t j = i; ok && j < std::min(events.size(), i + kRowsPerTransaction); ++j) {
        const ChatEventWire& e = events[j];
        sqlite3_bind_text(insert, 1, e.eventId.data(), static_cast<int>(e.eventId.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, e.chatId.data(), static_cast<int>(e.chatId.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, e.hlc.physicalMs);
        sqlite3_bind_text(insert, 4, lines[j].data(), static_cast<int>(lines[j].size()),
                          SQLITE_STATIC);
        ok = must(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      ok = ok && must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations() * g_events);
}

}  // namespace

int main(int argc, char** argv) {
  vyr_bench::take_own_options(argc, argv, [](const char* arg) {
    if (const auto events = vyr_bench::int_option(arg, "--events=")) {
      g_events = std::max(kChats, *events / kChats * kChats);
    } else if (const auto threads = vyr_bench::int_option(arg, "--threads=")) {
      g_threads = static_cast<unsigned>(std::max(1, *threads));
    } else {
      return false;
    }
    return true;
  });
  vyr_bench::register_once("BM_CatchUpOverLoopback", BM_CatchUpOverLoopback)->Arg(1)->Arg(0);
  vyr_bench::register_once("BM_CatchUpCpuFloor", BM_CatchUpCpuFloor);
  vyr_bench::register_once("BM_CatchUpSqliteReference", BM_CatchUpSqliteReference);
  return vyr_bench::run_with_ratios(argc, argv,
                                    {{"BM_CatchUpOverLoopback/1/iterations:1/real_time",
                                      "BM_CatchUpCpuFloor/iterations:1/real_time"},
                                     {"BM_CatchUpOverLoopback/0/iterations:1/real_time",
                                      "BM_CatchUpCpuFloor/iterations:1/real_time"},
                                     {"BM_CatchUpOverLoopback/1/iterations:1/real_time",
                                      "BM_CatchUpSqliteReference/iterations:1/real_time"}});
}
