// The server daemon. Start-up: `vyr-desktop server` on a data folder of 1,000,000 events in
// 1,000 chat logs, from the launch to the banner (it opens the store, reads each log's
// latest stamp to seed its clock and binds), against `cat` of the same logs in the same run.
// The pairing-file watcher: one look at an unchanged pairings.json of 1,000 slots against a
// plain read of that file; the watcher looks twice a second, so its CPU per minute is 120
// times the CPU time of one look. Run by hand: ./build/release/bench/server_bench

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_ratio.h"
#include "generated_events.h"
#include "os/files.h"
#include "profile/data_dir.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairings.h"
#include "watcher.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

stdfs::path g_root;  // config.toml, data/ (events/ within), pairings/

stdfs::path data_dir() { return g_root / "data"; }

// Launch to banner of one daemon, which is then stopped with SIGINT and reaped.
double seconds_to_banner() {
  const std::string config = (g_root / "config.toml").string();
  std::vector<std::string> args{VYR_DESKTOP_EXE, "server", "--config", config};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("APPDATA=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("APPDATA=" + g_root.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string seen;
  char buffer[4096];
  double seconds = -1;
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("vyr-server up.") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGINT);
  while (::read(err[0], buffer, sizeof buffer) > 0) {
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (seconds < 0) std::fputs(seen.c_str(), stderr);
  return seconds;
}

void BM_ServerStartToBanner(benchmark::State& state) {
  for (auto _ : state) {
    const double s = seconds_to_banner();
    if (s < 0) {
      state.SkipWithError("no banner");
      break;
    }
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * vyr_bench::kEvents);
}
BENCHMARK(BM_ServerStartToBanner)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_CatLogs(benchmark::State& state) {
  const std::string command = "cat '" + (data_dir() / "events").string() + "'/*.ndjson > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetItemsProcessed(state.iterations() * vyr_bench::kEvents);
}
BENCHMARK(BM_CatLogs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

stdfs::path pairings_path() { return g_root / "pairings" / "pairings.json"; }

void BM_WatcherLook(benchmark::State& state) {
  auto text = vyr_core::read_data_file(pairings_path());
  if (!text || !*text) std::abort();
  auto writer = std::make_shared<vyr_core::PairingFileWriter>(pairings_path(), **text);
  auto registry =
      std::make_shared<vyr_server::PairingRegistry>(*vyr_core::pairing_file_from_json_str(**text));
  asio::io_context io;
  // Named, so that the coroutine's captures outlive the spawn.
  auto looks = [&]() -> asio::awaitable<void> {
    for (auto _ : state) co_await vyr_server::check_pairing_file(pairings_path(), registry, writer);
  };
  asio::co_spawn(io, looks(), asio::detached);
  io.run();
}
BENCHMARK(BM_WatcherLook)->Unit(benchmark::kMicrosecond);

void BM_ReadPairingFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vyr_core::read_data_file(pairings_path()));
}
BENCHMARK(BM_ReadPairingFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (stdfs::temp_directory_path() / "vyr-server-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  stdfs::create_directories(data_dir() / "events");
  vyr_bench::generate(data_dir() / "events");
  if (!vyr_core::files::write_file_all(
          g_root / "config.toml",
          "data_dir = \"" + data_dir().string() + "\"\nport = 0\ndiscoverable = false\n"))
    return 1;
  // The first start makes the identity and may compact the logs: not what is measured.
  if (seconds_to_banner() < 0) return 1;
  std::vector<vyr_core::Pairing> slots;
  for (int i = 0; i < 1000; ++i)
    slots.push_back(vyr_core::new_pairing_slot(fmt::format("Phone {}", i)));
  stdfs::create_directories(pairings_path().parent_path());
  if (!vyr_core::save_pairing_file(pairings_path(), slots)) return 1;
  const int rc = vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_ServerStartToBanner/iterations:5/manual_time", "BM_CatLogs/iterations:5/real_time"},
       {"BM_WatcherLook", "BM_ReadPairingFile"}});
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  return rc;
}
