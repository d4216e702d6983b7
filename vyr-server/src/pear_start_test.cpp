#include "pear_start.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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

// A worker whose readiness the test chooses; records what the daemon did to it.
class FakeWorker final : public PearWorkerHandle {
 public:
  explicit FakeWorker(std::optional<Result<std::string>> outcome) : outcome_(std::move(outcome)) {}
  Result<> send_start(const std::string& s) override {
    seed = s;
    return {};
  }
  awaitable<Result<std::string>> await_ready() override {
    if (outcome_) co_return *outcome_;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);  // cut short by the time limit
    co_return vyr_core::fail("unreachable");
  }
  awaitable<void> stop() override {
    stopped = true;
    co_return;
  }
  std::shared_ptr<vyr_core::sync::PearConnector> spawn_event_router(std::string url) override {
    router_url = url;
    return nullptr;
  }
  std::string seed, router_url;
  bool stopped = false;

 private:
  std::optional<Result<std::string>> outcome_;
};

class PearStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = server_hooks().spawn_pear_worker;
    config.data_dir = dir.path();
    config.port = 4321;
    config.sync_transport_mode = SyncTransportMode::pearPreferred;
    config.pear_runtime_path = "/r";
    config.pear_bundle_path = "/b";
  }
  void TearDown() override { server_hooks().spawn_pear_worker = saved_; }
  void use_worker(std::shared_ptr<FakeWorker> w) {
    server_hooks().spawn_pear_worker = [w](const stdfs::path&, const stdfs::path&)
        -> Result<std::shared_ptr<PearWorkerHandle>> { return w; };
  }
  Result<std::shared_ptr<PearWorkerHandle>> start(std::chrono::milliseconds limit = kPearReadyLimit) {
    return run_on(rt, start_daemon_pear_transport(config, slot, limit));
  }

  TempDir dir;
  Config config;
  std::shared_ptr<PearHubSlot> slot = std::make_shared<PearHubSlot>();
  vyr_core::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};

 private:
  decltype(ServerHooks::spawn_pear_worker) saved_;
};

TEST_F(PearStartTest, LocalOnlyStartsNothing) {
  config.sync_transport_mode = SyncTransportMode::localOnly;
  vyr_core::log::Capture cap;
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(cap.texts("vyr_pear", vyr_core::log::Level::info),
            std::vector<std::string>{"Pear transport disabled (localOnly)"});
  EXPECT_TRUE(vyr_core::testing::list_names(dir.path()).empty());
}

TEST_F(PearStartTest, AReadyWorkerGetsTheSeedAndLeavesItsKey) {
  auto w = std::make_shared<FakeWorker>(Result<std::string>(kKey));
  use_worker(w);
  auto r = start();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, w);
  EXPECT_EQ(w->seed, read_text(dir / "pear-seed.txt"));
  EXPECT_EQ(read_text(dir / "pear-public-key.txt"), kKey);
  EXPECT_EQ(w->router_url, "ws://127.0.0.1:4321/sync");
  EXPECT_FALSE(w->stopped);

  // A second start hands over the same seed.
  auto again = std::make_shared<FakeWorker>(Result<std::string>(kKey));
  use_worker(again);
  ASSERT_TRUE(start());
  EXPECT_EQ(again->seed, w->seed);
}

TEST_F(PearStartTest, FailuresEndStartUpAndStopTheWorker) {
  struct Case {
    std::optional<Result<std::string>> outcome;
    std::string error;
  };
  const Case cases[] = {
      {Result<std::string>(vyr_core::fail("Pear worker stopped during startup")),
       "Pear worker stopped during startup"},
      {Result<std::string>(vyr_core::fail("bad seed")), "bad seed"},
      {std::nullopt, "Pear worker startup timed out"},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<FakeWorker>(c.outcome);
    use_worker(w);
    auto r = start(std::chrono::milliseconds(50));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_TRUE(w->stopped) << c.error;
    EXPECT_FALSE(stdfs::exists(dir / "pear-public-key.txt"));
  }
}

TEST_F(PearStartTest, MissingPathsAndSpawnFailures) {
  config.pear_bundle_path.reset();
  EXPECT_EQ(start().error().render(),
            "pear_bundle_path is required when Pear transport is enabled");
  config.pear_bundle_path = "/b";
  // The default hook: no worker in this build, worded as a runtime that cannot start.
  TearDown();
  EXPECT_TRUE(start().error().render().starts_with("start Pear runtime /r with bundle /b: "));
}

}  // namespace
}  // namespace vyr_server
