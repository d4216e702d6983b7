#include "sync/sync_wiring.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "os/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

namespace pear = vyr_core::sync::pear;
namespace process = vyr_core::process;

// A worker over a real process that runs `script`; its process id goes to `pid_out`.
std::shared_ptr<PearProcessWorker> start(vyr_core::runtime::Runtime& runtime, const char* script,
                                         pid_t* pid_out = nullptr) {
  auto child =
      process::spawn(runtime.executor(), process::Command{.program = "sh", .args = {"-c", script}});
  if (!child) {
    ADD_FAILURE() << child.error().render();
    return nullptr;
  }
  pid_t pid = child->id();
  if (pid_out != nullptr) *pid_out = pid;
  auto in = child->take_stdin();
  auto inner = std::make_shared<pear::PearWorker>(std::move(*in), std::move(*child));
  return std::make_shared<PearProcessWorker>(std::move(inner), pid);
}

TEST(PearProcessWorker, AWorkerThatFailedStoppedOrExitedIsNoLongerUsable) {
  vyr_core::runtime::Runtime runtime;
  struct Case {
    const char* name;
    const char* script;
    std::function<void(pear::PearWorker&)> then;
  };
  const std::vector<Case> cases = {
      {"failed", "read line", [](auto& w) { w.status.send(pear::status::Failed{"boom"}); }},
      {"stopped", "read line", [](auto& w) { w.status.send(pear::status::Stopped{}); }},
      {"exited", "exit 0", [](auto&) {}},
  };
  for (const auto& c : cases) {
    auto worker = start(runtime, c.script);
    ASSERT_TRUE(worker) << c.name;
    if (std::string(c.script) != "exit 0") {
      EXPECT_TRUE(worker->usable()) << c.name;
    }
    c.then(*worker->worker());
    // An exit is seen as soon as the process has ended; poll for that moment.
    (void)vyr_server::testing::wait_until([&] { return !worker->usable(); });
    EXPECT_FALSE(worker->usable()) << c.name;
  }
}

boost::asio::awaitable<void> fill_input(std::shared_ptr<pear::PearWorker> worker) {
  for (int i = 0; i < 64; ++i) {
    pear::PearCommand cmd = pear::command::Send{"c", std::string(16 * 1024, 'x')};
    if (!co_await pear::write_pear_command_line(worker, std::move(cmd))) co_return;
  }
}

TEST(PearProcessWorker, AWorkerThatStoppedReadingIsKilledWithinTheStopLimit) {
  vyr_core::runtime::Runtime runtime;
  pid_t pid = 0;
  auto worker = start(runtime, "exec sleep 600", &pid);
  ASSERT_TRUE(worker);
  // A megabyte of sends fills the pipe: the stop's own write then waits behind them.
  (void)runtime.spawn(fill_input(worker->worker()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const PearDeps deps = default_pear_deps();
  // Well short of twice the limit, which a stop that gave the exit a limit of its own took.
  auto stopped = runtime.block_on(vyr_core::runtime::timeout(
      deps.stop_limit + std::chrono::seconds(4), deps.stop(worker, deps.stop_limit)));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped) << "the stop outlasted its limit";
  EXPECT_EQ(::kill(pid, 0), -1) << "the worker still runs";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vyr_desktop
