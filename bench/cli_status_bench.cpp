// `vyr-desktop client status` on a generated profile of 1,000,000 events in 1,000 chat logs
// (every invocation reads each log's latest stamp to seed its clock), against `cat` of the
// same logs in the same run. Run by hand: ./build/release/bench/cli_status_bench

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "generated_events.h"

namespace {

namespace stdfs = std::filesystem;

stdfs::path g_profile;

void BM_ClientStatus(benchmark::State& state) {
  const std::string command = "env VYR_DATA_DIR='" + g_profile.string() + "' HOME='" +
                              g_profile.string() +
                              "' '" VYR_DESKTOP_EXE "' client status > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("client status failed");
  }
  state.SetItemsProcessed(state.iterations() * vyr_bench::kEvents);
}
BENCHMARK(BM_ClientStatus)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CatLogs(benchmark::State& state) {
  const std::string command = "cat '" + (g_profile / "events").string() + "'/*.ndjson > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetItemsProcessed(state.iterations() * vyr_bench::kEvents);
}
BENCHMARK(BM_CatLogs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (stdfs::temp_directory_path() / "vyr-cli-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_profile = tmpl;
  stdfs::create_directories(g_profile / "events");
  vyr_bench::generate(g_profile / "events");
  const int rc = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_ClientStatus/iterations:5/real_time", "BM_CatLogs/iterations:5/real_time"}});
  std::error_code ec;
  stdfs::remove_all(g_profile, ec);
  return rc;
}
