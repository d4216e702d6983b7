// The worker start, readers and stop against a fake worker process (tests/fake_pear_worker.mjs
// under node), with shortened time limits.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "crypto/digest.h"
#include "fake_pear_env.h"
#include "log.h"
#include "process_left.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "sync/pear/start.h"
#include "temp_dir.h"

namespace vyr_core::sync::pear {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using testing::run_on;

PearTimings quick_timings() {
  PearTimings t;
  // A hang guard: node can take many seconds to start on a machine busy with the whole
  // suite, and every worker but the one that never gets ready answers before it.
  t.startup = 60s;
  t.stop = 300ms;
  return t;
}

// For the worker that never gets ready, which waits for all of its startup limit.
PearTimings never_ready_timings() {
  PearTimings t = quick_timings();
  t.startup = 3s;
  return t;
}

class FakeWorker : public ::testing::Test {
 protected:
  void mode(const char* m) { env_.mode(m); }
  SidecarPaths paths() const { return {"node", VYR_FAKE_PEAR_WORKER, dir_ / "pear-seed.txt"}; }

  // The worker run from a copy in this test's folder, which writes its pid there: what is
  // left of it is told apart from the workers of tests running beside this one.
  std::filesystem::path traced_worker() const { return dir_ / "fake_pear_worker.mjs"; }
  SidecarPaths traced_paths() {
    if (!std::filesystem::exists(traced_worker()))
      std::filesystem::copy_file(VYR_FAKE_PEAR_WORKER, traced_worker());
    std::filesystem::remove(dir_ / "worker.pid");
    env_.pid_file(dir_ / "worker.pid");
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

  testing::FakePearEnv env_;
  runtime::Runtime rt_{{.worker_threads = 2}};
  testing::TempDir dir_;
};

awaitable<Result<StartedPearWorker>> start_once(SidecarPaths paths, PearTimings t) {
  auto starting = start_pear_worker(std::move(paths), t, pear_process_steps());
  co_return co_await std::move(starting);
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
    const bool never = std::string_view(c.mode) == "never";
    auto started =
        run_on(rt_, start_once(traced_paths(), never ? never_ready_timings() : quick_timings()));
    if (c.error.empty()) {
      ASSERT_TRUE(started) << c.mode << ": " << started.error().render();
      run_on(rt_, stop(started->worker, quick_timings()));
      EXPECT_TRUE(std::holds_alternative<status::Stopped>(started->worker->status.value()));
    } else {
      ASSERT_FALSE(started) << c.mode;
      EXPECT_EQ(started.error().render(), c.error) << c.mode;
    }
    EXPECT_TRUE(testing::no_children_left()) << c.mode;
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
  // The reader logs the last lines on its own thread; the guard only ends a hang.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (capture.texts(kPearLogTarget, log::Level::warn).size() < 3 &&
         std::chrono::steady_clock::now() < until) {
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
  // The shortened limits, and the protocol's: the stop's one limit covers the write and
  // the exit, so it ends well before twice that limit.
  for (const PearTimings& t : {quick_timings(), PearTimings{}}) {
    SCOPED_TRACE(t.stop.count());
    mode("deaf");
    auto started = run_on(rt_, start_once(traced_paths(), quick_timings()));
    ASSERT_TRUE(started);
    // A megabyte of sends fills the pipe; the writer then holds the input lock for ever.
    runtime::spawn(rt_.executor(), flood(started->worker));
    std::this_thread::sleep_for(100ms);
    auto stopped = run_on(rt_, runtime::timeout(t.stop + 4s, stop(started->worker, t)));
    EXPECT_TRUE(stopped) << "the stop outlasted its limit";
    if (!stopped) run_on(rt_, stop(started->worker, quick_timings()));
    EXPECT_TRUE(std::holds_alternative<status::Stopped>(started->worker->status.value()));
    EXPECT_TRUE(testing::no_children_left());
    EXPECT_EQ(worker_left(), "");
  }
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

}  // namespace
}  // namespace vyr_core::sync::pear
