// Backups of a generated data directory against the standard tools on the same files:
// writing the backup against `zip -r` of the events and blob folders, restoring it into
// an empty installation (the check pass, then the merge) against `unzip` of it, and a
// dry-run collection of unused blobs against `cat` of the logs it reads. The directory
// holds 100 chat logs of 1,000 message creations each (100,000 events, about 40 MB) and
// 160 blobs of 256 KiB of bytes that do not compress, as photographs do not (40 MiB); it
// is written once into a fresh temporary folder and removed at exit. Run by hand:
// ./build/release/bench/backup_bench

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backup/backup_export.h"
#include "backup/backup_restore.h"
#include "bench_ratio.h"
#include "generated_events.h"
#include "os/files.h"
#include "records/hlc.h"
#include "storage/eventlog.h"
#include "storage/keystore.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_refs.h"
#include "wall_clock.h"

namespace {

using namespace vyr_core;
namespace stdfs = std::filesystem;

constexpr int kBenchChats = 100;
constexpr int kBlobs = 160;
constexpr std::size_t kBlobBytes = 256 * 1024;
constexpr std::int64_t kBenchEvents = std::int64_t{kBenchChats} * vyr_bench::kEventsPerChat;

stdfs::path g_root;     // the temporary folder
stdfs::path g_data;     // the data directory: events/ and blobs/
stdfs::path g_archive;  // the backup written once, restored by both restores

stdfs::path events_dir() { return g_data / "events"; }
stdfs::path blob_dir() { return g_data / "blobs"; }

void run_or_fail(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

void generate_blobs() {
  stdfs::create_directories(blob_dir());
  std::uint64_t x = 88172645463325252ull;
  Bytes content(kBlobBytes);
  for (int b = 0; b < kBlobs; ++b) {
    for (auto& byte : content) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      byte = static_cast<std::uint8_t>(x);
    }
    auto hash = sync::sha256_hex(content);
    if (!hash || !sync::blob_store_put_bytes(blob_dir(), *hash, "image", content)) std::abort();
  }
}

void BM_WriteBackup(benchmark::State& state) {
  auto log = storage::event_store_open(events_dir()).value();
  const stdfs::path dest = g_root / "written.zip";
  for (auto _ : state) {
    auto written =
        backup::write_backup_zip(dest, {events_dir(), blob_dir(), log.get()}, now_unix_ms());
    if (!written) state.SkipWithError(written.error().render().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_WriteBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZipFolders(benchmark::State& state) {
  const stdfs::path dest = g_root / "zipped.zip";
  const std::string command = fmt::format("cd '{}' && rm -f '{}' && zip -qr '{}' events blobs",
                                          g_data.string(), dest.string(), dest.string());
  for (auto _ : state) run_or_fail(state, command);
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_ZipFolders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A restore into an empty installation each time; making and removing it is not timed.
void BM_RestoreBackup(benchmark::State& state) {
  const stdfs::path target = g_root / "restored";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    stdfs::create_directories(target / "blobs");
    auto log = storage::event_store_open(target / "events").value();
    vyr_core::HlcClock clock("bench-device", std::nullopt);
    state.ResumeTiming();
    if (auto checked = backup::backup_check(g_archive, now_unix_ms()); !checked)
      state.SkipWithError(checked.error().render().c_str());
    auto merged = backup::backup_merge(g_archive, {log.get(), &clock, target / "blobs"});
    if (merged.error) state.SkipWithError(merged.error->render().c_str());
    if (merged.summary.events != static_cast<std::uint64_t>(kBenchEvents) ||
        merged.summary.blobs != kBlobs)
      state.SkipWithError("restore incomplete");
  }
  stdfs::remove_all(target);
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The check pass alone (every event line parsed once), the part of a restore that changes
// nothing.
void BM_CheckBackup(benchmark::State& state) {
  for (auto _ : state) {
    if (auto checked = backup::backup_check(g_archive, now_unix_ms()); !checked)
      state.SkipWithError(checked.error().render().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_CheckBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Unzip(benchmark::State& state) {
  const stdfs::path target = g_root / "unzipped";
  const std::string command =
      fmt::format("unzip -qo '{}' -d '{}'", g_archive.string(), target.string());
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    run_or_fail(state, command);
  }
  stdfs::remove_all(target);
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A dry run: the same reading of every log and listing of the blobs, nothing deleted.
void BM_CollectUnusedBlobs(benchmark::State& state) {
  auto log = storage::event_store_open(events_dir()).value();
  vyr_core::storage::ProtectionKeystore keystore;
  for (auto _ : state) {
    auto report = sync::blob_store_collect_unused(*log, blob_dir(), keystore, true);
    if (!report) state.SkipWithError(report.error().render().c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_CollectUnusedBlobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CatLogs(benchmark::State& state) {
  const std::string command = fmt::format("cat '{}'/*.ndjson > /dev/null", events_dir().string());
  for (auto _ : state) run_or_fail(state, command);
  state.SetItemsProcessed(state.iterations() * kBenchEvents);
}
BENCHMARK(BM_CatLogs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (stdfs::temp_directory_path() / "vyr-backup-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  g_data = g_root / "data";
  stdfs::create_directories(events_dir());
  vyr_bench::generate(events_dir(), kBenchChats);
  generate_blobs();
  g_archive = g_root / "backup.zip";
  {
    auto log = storage::event_store_open(events_dir()).value();
    if (!backup::write_backup_zip(g_archive, {events_dir(), blob_dir(), log.get()}, now_unix_ms()))
      return 1;
  }
  const int rc = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_WriteBackup/iterations:3/real_time", "BM_ZipFolders/iterations:3/real_time"},
       {"BM_RestoreBackup/iterations:3/real_time", "BM_Unzip/iterations:3/real_time"},
       {"BM_CheckBackup/iterations:3/real_time", "BM_Unzip/iterations:3/real_time"},
       {"BM_CollectUnusedBlobs/iterations:3/real_time", "BM_CatLogs/iterations:3/real_time"}});
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  return rc;
}
