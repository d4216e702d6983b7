/*
 * Checks that starting, keeping, replacing and stopping the Pear worker leave the right worker,
 * hub and key in the app state. The first group gives a TestApp the dependencies of a fake that
 * counts launches and can be told how readiness ends. The second launches a script under node and
 * looks at the real processes. In both, a test blocks on the app's runtime until a start has
 * finished, then reads the shared state through its locks.
 */
#include "sync/pear_control.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fake_pear.h"
#include "fake_pear_env.h"
#include "harness.h"
#include "process_left.h"
#include "sync/pear/hub.h"
#include "sync/sync_stack.h"
#include "sync/sync_wiring.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

using testing::FakePear;
using testing::read_locked;
using testing::TestApp;
using Mode = vc::SyncTransportMode;

// With the default arguments the sync server is off, so building the app launches no worker
// although the mode is pearPreferred, and launch counts begin at 0.
struct PearFixture {
  explicit PearFixture(
      std::string prefs = R"({"syncServerEnabled":false})",
      std::string settings = R"({"port":0,"deviceName":"T","syncTransportMode":"pearPreferred"})")
      : app({.prefs_json = prefs, .settings_json = settings, .pear_deps = fake.deps()}) {}
  vc::Result<> start(Mode mode) {
    return *app.runtime().block_on(start_pear_worker(app.state(), mode));
  }
  bool worker_present() { return read_locked(app.runtime(), app.state()->pear_worker) != nullptr; }
  // Must stay above app: the constructor passes fake.deps() to app, and members are built in
  // declaration order and destroyed in reverse, so the fake also outlives the app that uses it.
  FakePear fake;
  TestApp app;
};

TEST(PearControl, StartPublishesKeyHubAndWorkerAndLocalOnlyStopsThem) {
  PearFixture f;
  ASSERT_TRUE(f.start(Mode::localPreferred));
  EXPECT_EQ(f.fake.launches, 1);
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->pear_public_key), std::string(64, 'a'));
  EXPECT_NE(read_locked(f.app.runtime(), f.app.state()->pear_hub), nullptr);
  EXPECT_TRUE(f.worker_present());

  // Another Pear mode keeps the running worker.
  ASSERT_TRUE(f.start(Mode::pearOnly));
  EXPECT_EQ(f.fake.launches, 1);
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->transport_mode), Mode::pearOnly);

  // Leaving the Pear modes clears worker, key and hub together, and the one launched worker is
  // stopped exactly once.
  ASSERT_TRUE(f.start(Mode::localOnly));
  EXPECT_FALSE(f.worker_present());
  EXPECT_FALSE(read_locked(f.app.runtime(), f.app.state()->pear_public_key));
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->pear_hub), nullptr);
  EXPECT_EQ(f.fake.last->stops, 1);
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->transport_mode), Mode::localOnly);
}

// Whichever way readiness fails, the worker was already launched, so the start must stop it as
// well as return the error. A failed launch yields no worker, so there only the error and the
// absence are checked.
TEST(PearControl, FailedStartsPublishNothingAndStopTheNewWorker) {
  struct Case {
    FakePear::Readiness readiness;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FakePear::Readiness::kNever, "Pear worker startup timed out"},
      {FakePear::Readiness::kFails, "Pear sidecar exited unexpectedly"},
      {FakePear::Readiness::kStops, "Pear worker stopped during startup"},
  };
  for (const auto& c : cases) {
    // A fresh app for each case keeps the stop count at 1 and lets no earlier worker hide a
    // failure.
    PearFixture f;
    f.fake.readiness = c.readiness;
    auto r = f.start(Mode::pearOnly);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_FALSE(f.worker_present());
    EXPECT_FALSE(read_locked(f.app.runtime(), f.app.state()->pear_public_key));
    EXPECT_EQ(f.fake.last->stops, 1);
  }
  PearFixture missing;
  missing.fake.launch_error = "No such file or directory";
  auto r = missing.start(Mode::pearOnly);
  ASSERT_FALSE(r);
  // Only the text up to the bundle path is compared; the path and what follows it are left open.
  EXPECT_TRUE(r.error().render().starts_with(
      "start Pear runtime " + missing.app.state()->pear_runtime_path.string() + " with bundle "));
  EXPECT_FALSE(missing.worker_present());
}

TEST(PearControl, AWorkerThatExitedCountsAsAbsentAndIsRelaunched) {
  PearFixture f;
  ASSERT_TRUE(f.start(Mode::pearOnly));
  // Kept because fake.last moves on to the second worker, and both the comparison and the stop
  // count need the first.
  auto first = f.fake.last;
  first->alive = false;  // its process ended
  ASSERT_TRUE(f.start(Mode::pearOnly));
  EXPECT_EQ(f.fake.launches, 2);
  EXPECT_NE(f.fake.last, first);
  // A worker found dead is still stopped once when it is replaced.
  EXPECT_EQ(first->stops, 1);
}

TEST(PearControl, HubDialsThePortTheServerListensOn) {
  EXPECT_EQ(local_sync_url(std::string("0.0.0.0:41234"), 8765), "ws://127.0.0.1:41234/sync");
  EXPECT_EQ(local_sync_url(std::string("[::]:5000"), 8765), "ws://127.0.0.1:5000/sync");
  EXPECT_EQ(local_sync_url(std::nullopt, 8765), "ws://127.0.0.1:8765/sync");

  // Port 0 lets the system pick a free port, so the URL can be right only if it comes from the
  // listening address. With localOnly the later pearOnly start is the one that launches the
  // worker.
  PearFixture f(R"({"syncServerEnabled":false})",
                R"({"port":0,"deviceName":"T","syncTransportMode":"localOnly"})");
  f.app.runtime().block_on(restart_sync_stack(f.app.state(), true));
  std::optional<std::string> addr;
  vyr_server::testing::wait_until([&] {
    addr = read_locked(f.app.runtime(), f.app.state()->server_addr);
    return addr.has_value();
  });
  ASSERT_TRUE(addr);
  ASSERT_TRUE(f.start(Mode::pearOnly));
  std::lock_guard lock(f.fake.mutex);
  // Falling back to port 0 on both sides would also make these equal, which the next check rules
  // out.
  EXPECT_EQ(f.fake.last_url, local_sync_url(addr, 0));
  EXPECT_NE(f.fake.last_url, "ws://127.0.0.1:0/sync");
}

// Four outcomes: no key without a Pear mode, an error while device sync is off, the running
// worker's key without a second launch, and the worker's own failure passed on.
TEST(PearControl, EnsurePublicKeyFollowsModeAndStack) {
  {
    PearFixture f(R"({"syncServerEnabled":false})", R"({"port":0,"deviceName":"T"})");
    auto r = f.app.runtime().block_on(ensure_pear_public_key(f.app.state()));
    ASSERT_TRUE(*r);
    EXPECT_FALSE(r->value().has_value());
  }
  {
    PearFixture f;
    auto r = f.app.runtime().block_on(ensure_pear_public_key(f.app.state()));
    EXPECT_EQ(r->error(), "Pear pairing requires device sync to be enabled");
    EXPECT_EQ(f.fake.launches, 0);
  }
  {
    PearFixture f(R"({"syncServerEnabled":true})");
    EXPECT_EQ(f.fake.launches, 1);  // set-up's start
    auto r = f.app.runtime().block_on(ensure_pear_public_key(f.app.state()));
    EXPECT_EQ(r->value(), std::string(64, 'a'));
    EXPECT_EQ(f.fake.launches, 1);
  }
  {
    // Built by hand rather than through PearFixture, because set-up already starts the worker here
    // and the failure must be chosen before the app exists.
    FakePear fake;
    fake.readiness = FakePear::Readiness::kFails;
    TestApp app({.prefs_json = R"({"syncServerEnabled":true})",
                 .settings_json = R"({"port":0,"deviceName":"T","syncTransportMode":"pearOnly"})",
                 .pear_deps = fake.deps()});
    auto errors = app.logs().texts("vyr_pear", vc::log::Level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "start Pear transport: Pear sidecar exited unexpectedly");
    EXPECT_TRUE(sync_stack_running(*app.state()));  // the LAN part starts regardless
    auto r = app.runtime().block_on(ensure_pear_public_key(app.state()));
    EXPECT_EQ(r->error(), "Pear is not ready: Pear sidecar exited unexpectedly");
  }
}

// The control over the worker process itself: the fake worker (tests/fake_pear_worker.mjs
// under node), run from a copy in the test's folder that writes its pid there, so that what
// is left of it is told apart from the workers of tests running beside this one.
class PearControlProcess : public ::testing::Test {
 protected:
  static PearDeps quick_deps() {
    PearDeps deps = default_pear_deps();
    // Long enough for node to start on a machine busy with the whole suite.
    deps.ready_limit = std::chrono::milliseconds(5000);
    deps.stop_limit = std::chrono::milliseconds(300);
    return deps;
  }
  // Call this before the first start, since launches take the runtime and bundle paths from the
  // state.
  void trace_worker() {
    std::filesystem::copy_file(VYR_FAKE_PEAR_WORKER, traced_worker());
    env.pid_file(pid_file());
    app.state()->pear_runtime_path = "node";
    app.state()->pear_bundle_path = traced_worker();
  }
  std::filesystem::path traced_worker() const { return app.data_dir() / "fake_pear_worker.mjs"; }
  std::filesystem::path pid_file() const { return app.data_dir() / "worker.pid"; }
  // Valid only after a launched worker has written its pid; std::stoi throws on text without a
  // number.
  pid_t last_pid() const { return std::stoi(vyr_core::testing::read_text(pid_file())); }
  vc::Result<> start(Mode m) { return *app.runtime().block_on(start_pear_worker(app.state(), m)); }
  std::optional<std::string> key() {
    return read_locked(app.runtime(), app.state()->pear_public_key);
  }
  std::shared_ptr<PearWorker> worker() {
    return read_locked(app.runtime(), app.state()->pear_worker);
  }

  // Declared before app so that it is still there while app is torn down.
  vyr_core::testing::FakePearEnv env;
  // The server is off, so the hub's URL falls back to the settings' port, 4321. With localOnly no
  // worker starts before trace_worker has set the paths.
  TestApp app{{.prefs_json = R"({"syncServerEnabled":false})",
               .settings_json = R"({"port":4321,"deviceName":"T","syncTransportMode":"localOnly"})",
               .pear_deps = quick_deps()}};
};

TEST_F(PearControlProcess, StartStoresWorkerHubAndKeyAndReplacesAnExitedWorker) {
  trace_worker();

  // localOnly with nothing running touches no seed.
  ASSERT_TRUE(start(Mode::localOnly));
  EXPECT_FALSE(std::filesystem::exists(app.state()->pear_seed_path));

  env.mode("error");
  auto failed = start(Mode::pearOnly);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "fake worker failed");
  EXPECT_FALSE(key());

  env.mode("ready");
  ASSERT_TRUE(start(Mode::pearPreferred));
  auto first_key = key();
  ASSERT_TRUE(first_key);
  std::shared_ptr<PearWorker> first = worker();
  ASSERT_TRUE(first);
  // Read now, because the second worker writes its pid to the same file.
  const pid_t first_pid = last_pid();
  auto hub = std::dynamic_pointer_cast<vc::sync::pear::PearHub>(
      read_locked(app.runtime(), app.state()->pear_hub));
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->local_sync_url, "ws://127.0.0.1:4321/sync");

  // The same mode again keeps the running worker.
  ASSERT_TRUE(start(Mode::pearOnly));
  // A worker whose process has gone does not count as running.
  ::kill(first_pid, SIGKILL);
  // The signal returns before the exit has been noticed; starting too early could keep the dead
  // worker.
  vyr_server::testing::wait_until([&] { return !first->usable(); });
  ASSERT_TRUE(start(Mode::pearOnly));
  auto second = worker();
  EXPECT_NE(second, first);
  EXPECT_EQ(key(), first_key) << "same seed, same key";

  ASSERT_TRUE(start(Mode::localOnly));
  EXPECT_FALSE(key());
  // The test's own references would otherwise keep the worker and hub objects alive past the stop.
  first.reset();
  second.reset();
  hub.reset();
  // Polled, as a child may take a moment to end and be reaped.
  EXPECT_TRUE(vyr_server::testing::wait_until(vyr_core::testing::no_children_left));
  EXPECT_EQ(vyr_core::testing::process_left(first_pid, traced_worker().string()), "");
  EXPECT_EQ(vyr_core::testing::process_left(last_pid(), traced_worker().string()), "");
}

}  // namespace
}  // namespace vyr_desktop
