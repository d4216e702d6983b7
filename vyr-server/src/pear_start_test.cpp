/*
 * Tests the start of the Pear transport and its routing with no real process. The fixture swaps
 * the launch hook for one that answers a chosen outcome, while the shared start code still runs
 * for real over a temporary data directory. FakeWorker records what was done to it, so a test
 * looks at the worker, the captured log and the files left behind.
 */
#include "pear_start.h"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test.h"
#include "log.h"
#include "temp_dir.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
using vyr_core::testing::awaitable;
using vyr_core::testing::read_text;
using vyr_core::testing::run_on;
using vyr_core::testing::TempDir;
namespace stdfs = std::filesystem;

const std::string kKey(64, 'c');

// A launched worker, ready with the key the test chooses; records what the daemon did to it.
class FakeWorker final : public PearWorkerHandle {
 public:
  explicit FakeWorker(std::string key) : key_(std::move(key)) {}
  awaitable<Result<std::string>> await_ready() override { co_return key_; }
  awaitable<void> stop() override {
    stopped = true;
    co_return;
  }
  // The null connector is enough here, since the tests judge routing by the recorded address; an
  // empty router_url means that no router was started.
  std::shared_ptr<vyr_core::sync::PearConnector> spawn_event_router(std::string url) override {
    router_url = url;
    return nullptr;
  }
  std::string router_url;
  bool stopped = false;

 private:
  std::string key_;
};

// A coroutine of its own, taking the outcome by value: its frame holds the result, so nothing
// depends on the hook's lambda while it is awaited.
awaitable<Result<std::shared_ptr<PearWorkerHandle>>> give(
    Result<std::shared_ptr<PearWorkerHandle>> outcome) {
  co_return outcome;
}

class PearStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = server_hooks().launch_pear_worker;
    config.data_dir = dir.path();
    config.port = 4321;
    config.sync_transport_mode = SyncTransportMode::pearPreferred;
    config.pear_runtime_path = "/r";
    config.pear_bundle_path = "/b";
  }
  // The hook table is shared by the whole process and the replacement captures this fixture, so it
  // must not stay behind after the test.
  void TearDown() override { server_hooks().launch_pear_worker = saved_; }
  // The launch answers `outcome`, and records the paths and limit it was given.
  void use_outcome(Result<std::shared_ptr<PearWorkerHandle>> outcome) {
    server_hooks().launch_pear_worker = [this, outcome](vyr_core::sync::pear::SidecarPaths p,
                                                        vyr_core::sync::pear::PearTimings t,
                                                        std::string) {
      given_paths = p;
      given_startup = t.startup;
      return give(outcome);
    };
  }
  // The configuration is copied at the call, so a test changes `config` before it starts.
  Result<std::shared_ptr<PearWorkerHandle>> start(
      std::chrono::milliseconds limit = kPearReadyLimit) {
    return run_on(rt, start_daemon_pear_transport(config, limit));
  }

  TempDir dir;
  Config config;
  std::shared_ptr<PearHubSlot> slot = std::make_shared<PearHubSlot>();
  // Declared after the directory, the configuration and the slot, and so destroyed before them.
  vyr_core::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  vyr_core::sync::pear::SidecarPaths given_paths;
  std::chrono::milliseconds given_startup{0};

 private:
  decltype(ServerHooks::launch_pear_worker) saved_;
};

TEST_F(PearStartTest, LocalOnlyStartsNothing) {
  config.sync_transport_mode = SyncTransportMode::localOnly;
  vyr_core::log::Capture cap;
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(cap.texts("vyr_pear", vyr_core::log::Level::info),
            std::vector<std::string>{"Pear transport disabled (localOnly)"});
  // An empty directory shows that neither the seed file nor the key file was written.
  EXPECT_TRUE(vyr_core::testing::list_names(dir.path()).empty());
}

TEST_F(PearStartTest, AReadyWorkerLeavesItsKeyAndRoutesToTheLocalServer) {
  auto w = std::make_shared<FakeWorker>(kKey);
  use_outcome(std::shared_ptr<PearWorkerHandle>(w));
  auto r = start();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, w);
  EXPECT_EQ(given_paths.runtime_path, "/r");
  EXPECT_EQ(given_paths.bundle_path, "/b");
  EXPECT_EQ(given_paths.seed_path, dir / "pear-seed.txt");
  EXPECT_EQ(given_startup, kPearReadyLimit);
  EXPECT_EQ(read_text(dir / "pear-public-key.txt"), kKey);
  EXPECT_EQ(w->router_url, "");  // routed only once the server listens
  EXPECT_FALSE(w->stopped);
}

// The router dials the port the server bound (a configured 0 is not a port), and nothing
// when the bind failed.
TEST_F(PearStartTest, ConnectionsAreRoutedToTheBoundPortOnly) {
  struct Case {
    std::optional<std::string> bound;
    std::string url;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0:41234", "ws://127.0.0.1:41234/sync"},
                                         {"[::]:5000", "ws://127.0.0.1:5000/sync"},
                                         {std::nullopt, ""}}) {
    auto w = std::make_shared<FakeWorker>(kKey);
    vyr_core::log::Capture cap;
    run_on(rt, route_daemon_pear_connections(w, slot, c.bound));
    EXPECT_EQ(w->router_url, c.url);
    EXPECT_EQ(cap.texts("vyr_pear", vyr_core::log::Level::warn).size(), c.bound ? 0u : 1u);
  }
}

// The launch answers with the error at once, so no time limit runs out here. What is tested is
// that the text arrives unchanged, that the 50 ms reach the launch as its startup limit, and that
// no key file is left.
TEST_F(PearStartTest, AFailedStartEndsStartUpWithItsText) {
  use_outcome(std::unexpected(vyr_core::Error("Pear worker startup timed out")));
  auto r = start(std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Pear worker startup timed out");
  EXPECT_EQ(given_startup, std::chrono::milliseconds(50));
  EXPECT_FALSE(stdfs::exists(dir / "pear-public-key.txt"));
}

TEST_F(PearStartTest, AKeyFileThatCannotBeWrittenStopsTheWorker) {
  // A directory under the key file's name makes the write fail. By then the worker has been
  // launched and is ready, so the failed start has to stop it.
  stdfs::create_directory(dir / "pear-public-key.txt");
  auto w = std::make_shared<FakeWorker>(kKey);
  use_outcome(std::shared_ptr<PearWorkerHandle>(w));
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(w->stopped);
}

// No outcome is set, because the check of the paths fails before the launch hook is called. The
// runtime path is still "/r", so the message names the bundle.
TEST_F(PearStartTest, MissingPaths) {
  config.pear_bundle_path.reset();
  EXPECT_EQ(start().error().render(),
            "pear_bundle_path is required when Pear transport is enabled");
}

}  // namespace
}  // namespace vyr_server
