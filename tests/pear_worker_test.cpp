// The worker start, readers and stop against a fake worker process (tests/fake_pear_worker.mjs
// under node), with shortened time limits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "crypto/digest.h"
#include "log.h"
#include "runtime/task.h"
#include "sync/pear/start.h"
#include "sync/pear/transport.h"
#include "process_left.h"
#include "temp_dir.h"

namespace vyr_core::sync::pear {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono_literals::operator""ms;
using testing::run_on;

PearTimings quick_timings() {
  PearTimings t;
  // Long enough for node to start on a machine busy with the whole suite; only the
  // worker that never gets ready waits for all of it.
  t.startup = 5000ms;
  t.stop_write = 300ms;
  t.stop_exit = 300ms;
  return t;
}

class FakeWorker : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("FAKE_PEAR_MODE"); }
  void TearDown() override {
    ::unsetenv("FAKE_PEAR_MODE");
    ::unsetenv("FAKE_PEAR_PID");
  }
  void mode(const char* m) { ::setenv("FAKE_PEAR_MODE", m, 1); }
  SidecarPaths paths() const { return {"node", VYR_FAKE_PEAR_WORKER, dir_ / "pear-seed.txt"}; }
  // No child of this process is left, not even a zombie.
  static bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  // The worker run from a copy in this test's folder, which writes its pid there: what is
  // left of it is told apart from the workers of tests running beside this one.
  std::filesystem::path traced_worker() const { return dir_ / "fake_pear_worker.mjs"; }
  SidecarPaths traced_paths() const {
    if (!std::filesystem::exists(traced_worker()))
      std::filesystem::copy_file(VYR_FAKE_PEAR_WORKER, traced_worker());
    std::filesystem::remove(dir_ / "worker.pid");
    ::setenv("FAKE_PEAR_PID", (dir_ / "worker.pid").c_str(), 1);
    SidecarPaths p = paths();
    p.bundle_path = traced_worker();
    return p;
  }
  // What is left of the last worker started from traced_paths(): empty when it is gone,
  // zombie included, and no process runs this test's copy.
  std::string worker_left() const {
    if (!std::filesystem::exists(dir_ / "worker.pid")) return "the worker wrote no pid";
    const pid_t pid = std::stoi(testing::read_text(dir_ / "worker.pid"));
    return testing::process_left(pid, traced_worker().string());
  }

  runtime::Runtime rt_{{.worker_threads = 2}};
  testing::TempDir dir_;
};

awaitable<Result<StartedPearWorker>> start_once(SidecarPaths paths, PearTimings t) {
  co_return co_await start_pear_worker_process(std::move(paths), t);
}

awaitable<void> stop(std::shared_ptr<PearWorker> worker, PearTimings t) {
  co_await stop_pear_worker(std::move(worker), t);
}

TEST_F(FakeWorker, EveryStartOutcomeGivesItsTextAndLeavesNoProcess) {
  struct Case {
    const char* mode;
    std::string error;  // empty: success
  } cases[] = {
      {"error", "fake worker failed"},
      {"stopped", "Pear worker stopped during startup"},
      {"exit", "Pear sidecar exited unexpectedly"},
      {"garbage", "invalid Pear sidecar response: expected value at line 1 column 1"},
      {"nonutf8", "read Pear sidecar output: stream did not contain valid UTF-8"},
      {"never", "Pear worker startup timed out"},
      {"ignore-stop", ""},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    auto started = run_on(rt_, start_once(traced_paths(), quick_timings()));
    if (c.error.empty()) {
      ASSERT_TRUE(started) << c.mode << ": " << started.error().render();
      run_on(rt_, stop(started->worker, quick_timings()));
      EXPECT_TRUE(std::holds_alternative<status::Stopped>(started->worker->status.value()));
    } else {
      ASSERT_FALSE(started) << c.mode;
      EXPECT_EQ(started.error().render(), c.error) << c.mode;
    }
    EXPECT_TRUE(no_children_left()) << c.mode;
    EXPECT_EQ(worker_left(), "") << c.mode;
  }
}

TEST_F(FakeWorker, ReadyKeyComesFromTheSeedFile) {
  auto started = run_on(rt_, start_once(paths(), quick_timings()));
  ASSERT_TRUE(started) << started.error().render();
  std::string seed = testing::read_text(paths().seed_path);
  EXPECT_EQ(seed.size(), 44u);
  auto digest = crypto::sha256(as_bytes(seed));
  ASSERT_TRUE(digest);
  std::string hex;
  for (auto b : *digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(started->public_key, hex);
  run_on(rt_, stop(started->worker, quick_timings()));
  // The same seed, the same key.
  auto again = run_on(rt_, start_once(paths(), quick_timings()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, started->public_key);
  run_on(rt_, stop(again->worker, quick_timings()));
}

TEST_F(FakeWorker, MissingRuntimeGivesTheSpawnText) {
  SidecarPaths p = paths();
  p.runtime_path = dir_ / "bare";
  auto started = run_on(rt_, start_once(p, quick_timings()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().render(), "start Pear runtime " + p.runtime_path.string() +
                                          " with bundle " VYR_FAKE_PEAR_WORKER
                                          ": No such file or directory");
}

TEST_F(FakeWorker, StandardErrorLinesAreLoggedAsTheyAre) {
  log::Capture capture;
  mode("stderr");
  auto started = run_on(rt_, start_once(paths(), quick_timings()));
  ASSERT_TRUE(started);
  run_on(rt_, stop(started->worker, quick_timings()));  // the stream ends with the process
  for (int i = 0; i < 200 && capture.texts(kPearLogTarget, log::Level::warn).size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(capture.texts(kPearLogTarget, log::Level::warn),
            (std::vector<std::string>{"first", "", "third"}));
}

awaitable<void> flood(std::shared_ptr<PearWorker> worker) {
  std::string big(16 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    PearCommand cmd = command::Send{"c", big};
    auto wrote = co_await write_pear_command_line(worker, std::move(cmd));
    if (!wrote) co_return;
  }
}

TEST_F(FakeWorker, AWorkerThatStoppedReadingCannotHangTheStop) {
  mode("deaf");
  auto started = run_on(rt_, start_once(traced_paths(), quick_timings()));
  ASSERT_TRUE(started);
  // A megabyte of sends fills the pipe; the writer then holds the input lock for ever.
  runtime::spawn(rt_.executor(), flood(started->worker));
  std::this_thread::sleep_for(100ms);
  run_on(rt_, stop(started->worker, quick_timings()));
  EXPECT_TRUE(std::holds_alternative<status::Stopped>(started->worker->status.value()));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(worker_left(), "");
}

awaitable<std::string> write_after_exit(std::shared_ptr<PearWorker> worker, PearTimings t) {
  co_await stop_pear_worker(worker, t);
  PearCommand cmd = command::Close{"x"};
  auto wrote = co_await write_pear_command_line(worker, std::move(cmd));
  co_return wrote ? std::string("written") : wrote.error().render();
}

TEST_F(FakeWorker, ACommandAfterTheExitFailsWithThePipeError) {
  auto started = run_on(rt_, start_once(paths(), quick_timings()));
  ASSERT_TRUE(started);
  EXPECT_EQ(run_on(rt_, write_after_exit(started->worker, quick_timings())), "Broken pipe");
  // A second stop finds the process gone and returns at once.
  run_on(rt_, stop(started->worker, quick_timings()));
}

struct Transport {
  std::shared_ptr<runtime::RwLock<AppSettings>> settings =
      std::make_shared<runtime::RwLock<AppSettings>>();
  std::shared_ptr<PearHubSlot> hub_slot = std::make_shared<PearHubSlot>();
  std::shared_ptr<runtime::Notify> peers_changed = std::make_shared<runtime::Notify>();
  PearTransportState state;
};

awaitable<std::optional<std::string>> key_of(const PearTransportState& s) {
  auto key = co_await s.pear_public_key->read();
  co_return *key;
}

awaitable<Result<>> start_in_mode(const PearTransportState& s, SyncTransportMode m) {
  co_return co_await start_pear_worker(s, m);
}

awaitable<void> stop_transport(const PearTransportState& s) { co_await stop_pear_transport(s); }

awaitable<std::shared_ptr<PearWorker>> worker_of(const PearTransportState& s) {
  co_return *co_await s.pear_worker->read();
}

awaitable<std::shared_ptr<PearConnector>> hub_of(std::shared_ptr<PearHubSlot> slot) {
  co_return *co_await slot->read();
}

awaitable<pid_t> pid_of(std::shared_ptr<PearWorker> w) {
  auto c = co_await w->child.lock();
  co_return (*c)->id();
}

TEST_F(FakeWorker, TransportStartStoresWorkerHubAndKeyAndReplacesAnExitedWorker) {
  Transport t;
  t.state = new_pear_transport_state(traced_paths(), t.settings,
                                     std::make_shared<runtime::RwLock<SyncTransportMode>>(),
                                     t.hub_slot, t.peers_changed);
  t.state.timings = quick_timings();

  // localOnly with nothing running touches no seed.
  ASSERT_TRUE(run_on(rt_, start_in_mode(t.state, SyncTransportMode::localOnly)));
  EXPECT_FALSE(std::filesystem::exists(paths().seed_path));

  mode("error");
  auto failed = run_on(rt_, start_in_mode(t.state, SyncTransportMode::pearOnly));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "fake worker failed");
  EXPECT_FALSE(run_on(rt_, key_of(t.state)));

  mode("ready");
  ASSERT_TRUE(run_on(rt_, start_in_mode(t.state, SyncTransportMode::pearPreferred)));
  auto key = run_on(rt_, key_of(t.state));
  ASSERT_TRUE(key);
  std::shared_ptr<PearWorker> first = run_on(rt_, worker_of(t.state));
  ASSERT_TRUE(first);
  auto hub = std::dynamic_pointer_cast<PearHub>(run_on(rt_, hub_of(t.hub_slot)));
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->local_sync_url, "ws://127.0.0.1:8765/sync");

  // The same mode again keeps the running worker.
  ASSERT_TRUE(run_on(rt_, start_in_mode(t.state, SyncTransportMode::pearOnly)));
  // A worker whose process has gone does not count as running.
  const pid_t first_pid = run_on(rt_, pid_of(first));
  {
    ::kill(first_pid, SIGKILL);
    for (int i = 0; i < 1000 && !std::holds_alternative<status::Failed>(first->status.value()); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(run_on(rt_, start_in_mode(t.state, SyncTransportMode::pearOnly)));
  auto second = run_on(rt_, worker_of(t.state));
  EXPECT_NE(second, first);
  EXPECT_EQ(run_on(rt_, key_of(t.state)), key) << "same seed, same key";

  ASSERT_TRUE(run_on(rt_, start_in_mode(t.state, SyncTransportMode::localOnly)));
  EXPECT_FALSE(run_on(rt_, key_of(t.state)));
  first.reset();
  second.reset();
  hub.reset();
  run_on(rt_, stop_transport(t.state));
  for (int i = 0; i < 200 && !no_children_left(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(testing::process_left(first_pid, traced_worker().string()), "");
  EXPECT_EQ(worker_left(), "");
}

}  // namespace
}  // namespace vyr_core::sync::pear
