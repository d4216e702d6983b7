// The daemon run in this process, its neighbours replaced through the hooks, so that the
// test can see what of it is still running once run_daemon has returned.
#include "daemon.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async_test.h"
#include "hooks.h"
#include "temp_dir.h"
#include "test_process.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
using vyr_core::testing::awaitable;
using vyr_core::testing::TempDir;

// What a stand-in task has been through.
struct TaskTrace {
  std::atomic<bool> started = false;
  std::atomic<bool> ended = false;
};

// Marks its trace ended when its frame goes, however the task ends.
struct EndMark {
  std::shared_ptr<TaskTrace> trace;
  ~EndMark() { trace->ended = true; }
};

// A task that never ends by itself, as the real discovery and dispatcher do not.
awaitable<void> run_until_ended(std::shared_ptr<TaskTrace> trace) {
  EndMark mark{trace};
  trace->started = true;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
}

// One that, aborted, holds its thread well past the daemon's limit, as a task stuck in a
// system call would.
awaitable<void> outlast_the_limit(std::shared_ptr<TaskTrace> trace) {
  EndMark mark{trace};
  trace->started = true;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  std::this_thread::sleep_for(kDaemonTaskEndLimit + std::chrono::seconds(3));
}

class DaemonShutdown : public ::testing::Test {
 protected:
  DaemonShutdown() : saved_hooks(server_hooks()) {
    discovery_task = run_until_ended;
    ServerHooks& hooks = server_hooks();
    hooks.primary_lan_host = [] { return std::string("127.0.0.1"); };
    hooks.run_server_peer_discovery = [this](auto, auto) { return discovery_task(discovery); };
    hooks.whisper_runtime_installed = [](const std::filesystem::path&) { return true; };
    hooks.speech_model_present = [](const std::filesystem::path&) { return true; };
    hooks.run_transcription_dispatcher = [trace = transcription](TranscriptionInputs) {
      return run_until_ended(trace);
    };
  }
  ~DaemonShutdown() override { server_hooks() = saved_hooks; }

  // Runs the daemon until a SIGTERM, which it listens for from its first step; what
  // run_daemon returned.
  Result<> run_and_stop() {
    vyr_core::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    auto daemon = rt.spawn(run_daemon(Config{.device_name = "Attic",
                                             .port = 0,
                                             .data_dir = dir / "data",
                                             .transcription_enabled = true}));
    EXPECT_TRUE(testing::wait_until([&] { return discovery->started && transcription->started; }));
    ::kill(::getpid(), SIGTERM);
    auto ended = rt.block_on(daemon.join());
    // Read before the runtime goes, which ends whatever is still running.
    discovery_ended_at_return = discovery->ended;
    transcription_ended_at_return = transcription->ended;
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (!*ended) return std::unexpected(std::move(ended->error()));
    return std::move(**ended);
  }

  ServerHooks saved_hooks;
  awaitable<void> (*discovery_task)(std::shared_ptr<TaskTrace>) = nullptr;
  bool discovery_ended_at_return = false;
  bool transcription_ended_at_return = false;
  TempDir dir;
  std::shared_ptr<TaskTrace> discovery = std::make_shared<TaskTrace>();
  std::shared_ptr<TaskTrace> transcription = std::make_shared<TaskTrace>();
};

// The runtime outlives run_daemon here, as it does not in the executable: whatever the
// daemon spawned and left running would still be running after it returned.
TEST_F(DaemonShutdown, ItsTasksHaveEndedWhenRunDaemonReturns) {
  auto ended = run_and_stop();
  ASSERT_TRUE(ended) << ended.error().render();
  EXPECT_TRUE(discovery_ended_at_return);
  EXPECT_TRUE(transcription_ended_at_return);
}

TEST_F(DaemonShutdown, ATaskThatWillNotEndIsLeftAtTheLimit) {
  discovery_task = outlast_the_limit;
  auto ended = run_and_stop();
  ASSERT_TRUE(ended) << ended.error().render();
  EXPECT_FALSE(discovery_ended_at_return);
  EXPECT_TRUE(transcription_ended_at_return);
}

}  // namespace
}  // namespace vyr_server
