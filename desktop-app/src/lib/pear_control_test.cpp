/*
 * Exercises the start, reuse, replacement and stop of the Pear worker against a fake that counts
 * launches and stops. Each test builds an application from JSON preferences and settings, which
 * decide whether set-up itself starts the sync stack. It then runs start_pear_worker or
 * ensure_pear_public_key to completion on the runtime and reads the outcome from the locked fields
 * of the application state. The fake's readiness or launch error has to be set before the start it
 * is meant to affect.
 */
#include "pear_control.h"

#include <gtest/gtest.h>

#include "fake_pear.h"
#include "harness.h"
#include "sync_stack.h"

namespace vyr_desktop {
namespace {

using testing::FakePear;
using testing::read_locked;
using testing::TestApp;
using Mode = vc::SyncTransportMode;

// The default preferences keep sync off, so building the fixture launches nothing and a test's own
// start is the first one counted. The fake is declared before the application because the
// application's initializer calls fake.deps(); members are built in declaration order and
// destroyed in reverse, so the fake also outlives it.
struct PearFixture {
  explicit PearFixture(std::string prefs = R"({"syncServerEnabled":false})",
                       std::string settings = R"({"port":0,"deviceName":"T","syncTransportMode":"pearPreferred"})")
      : app({.prefs_json = prefs, .settings_json = settings, .pear_deps = fake.deps()}) {}
  // block_on wraps the task's own result in an outer one; the dereference removes that layer,
  // leaving the success or error of the start itself.
  vc::Result<> start(Mode mode) { return *app.runtime().block_on(start_pear_worker(app.state(), mode)); }
  bool worker_present() { return read_locked(app.runtime(), app.state()->pear_worker) != nullptr; }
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
  // The new mode is stored even though no second worker is launched.
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->transport_mode), Mode::pearOnly);

  // localOnly counts as a successful start although it ends the worker: the key becomes empty, the
  // hub null, and the fake sees exactly one stop.
  ASSERT_TRUE(f.start(Mode::localOnly));
  EXPECT_FALSE(f.worker_present());
  EXPECT_FALSE(read_locked(f.app.runtime(), f.app.state()->pear_public_key));
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->pear_hub), nullptr);
  EXPECT_EQ(f.fake.last->stops, 1);
  EXPECT_EQ(read_locked(f.app.runtime(), f.app.state()->transport_mode), Mode::localOnly);
}

TEST(PearControl, FailedStartsPublishNothingAndStopTheNewWorker) {
  struct Case {
    FakePear::Readiness readiness;
    std::string error;
  };
  // In these cases the launch works and only the wait for readiness goes wrong, so a worker exists
  // and must be stopped once.
  const std::vector<Case> cases = {
      {FakePear::Readiness::kNever, "Pear worker startup timed out"},
      {FakePear::Readiness::kFails, "Pear sidecar exited unexpectedly"},
      {FakePear::Readiness::kStops, "Pear worker stopped during startup"},
  };
  for (const auto& c : cases) {
    PearFixture f;
    f.fake.readiness = c.readiness;
    auto r = f.start(Mode::pearOnly);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_FALSE(f.worker_present());
    EXPECT_FALSE(read_locked(f.app.runtime(), f.app.state()->pear_public_key));
    EXPECT_EQ(f.fake.last->stops, 1);
  }
  // Here the launch itself fails, so there is no stop to count. Only the start of the message is
  // compared, up to the bundle path.
  PearFixture missing;
  missing.fake.launch_error = "No such file or directory";
  auto r = missing.start(Mode::pearOnly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().render().starts_with("start Pear runtime " +
                                             missing.app.state()->pear_runtime_path.string() +
                                             " with bundle "));
  EXPECT_FALSE(missing.worker_present());
}

TEST(PearControl, AWorkerThatExitedCountsAsAbsentAndIsRelaunched) {
  PearFixture f;
  ASSERT_TRUE(f.start(Mode::pearOnly));
  auto first = f.fake.last;
  first->alive = false;  // its process ended
  // The mode is the same as before, so only the ended process can be the reason for a second
  // launch.
  ASSERT_TRUE(f.start(Mode::pearOnly));
  EXPECT_EQ(f.fake.launches, 2);
  EXPECT_NE(f.fake.last, first);
  EXPECT_EQ(first->stops, 1);
}

TEST(PearControl, HubDialsThePortTheServerListensOn) {
  EXPECT_EQ(local_sync_url(std::string("0.0.0.0:41234"), 8765), "ws://127.0.0.1:41234/sync");
  EXPECT_EQ(local_sync_url(std::string("[::]:5000"), 8765), "ws://127.0.0.1:5000/sync");
  EXPECT_EQ(local_sync_url(std::nullopt, 8765), "ws://127.0.0.1:8765/sync");

  PearFixture f(R"({"syncServerEnabled":false})",
                R"({"port":0,"deviceName":"T","syncTransportMode":"localOnly"})");
  // Port 0 lets the system pick a free port, so the real one is known only once the server
  // listens. The localOnly setting leaves the Pear launch to the later start call.
  f.app.runtime().block_on(restart_sync_stack(f.app.state(), true));
  std::optional<std::string> addr;
  // Waits at most 200 rounds of 10 ms, about two seconds, for the server to publish its address.
  for (int i = 0; i < 200 && !addr; ++i) {
    addr = read_locked(f.app.runtime(), f.app.state()->server_addr);
    if (!addr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(addr);
  ASSERT_TRUE(f.start(Mode::pearOnly));
  std::lock_guard lock(f.fake.mutex);
  // The fallback of 0 would show up as port 0 in the URL, which the next check rules out.
  EXPECT_EQ(f.fake.last_url, local_sync_url(addr, 0));
  EXPECT_NE(f.fake.last_url, "ws://127.0.0.1:0/sync");
}

TEST(PearControl, EnsurePublicKeyFollowsModeAndStack) {
  {
    PearFixture f(R"({"syncServerEnabled":false})", R"({"port":0,"deviceName":"T"})");
    auto r = f.app.runtime().block_on(ensure_pear_public_key(f.app.state()));
    // Success with an empty optional means that this mode has no key to offer, which differs from
    // an error.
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
    // Built without the fixture, because the fake must be told to fail before the application's
    // constructor runs set-up.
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

}  // namespace
}  // namespace vyr_desktop
