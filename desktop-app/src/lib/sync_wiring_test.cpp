/*
 * Checks when a worker wrapper stops counting as usable, with real sh processes behind it. The
 * helper spawns a script and gives the child and its input pipe to the inner worker; the test then
 * sends a status or lets the process end, and polls the wrapper until it notices.
 */
#include "sync_wiring.h"

#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "runtime/runtime.h"

namespace vyr_desktop {
namespace {

namespace pear = vyr_core::sync::pear;
namespace process = vyr_core::process;

// A worker over a real process that runs `script`.
std::shared_ptr<PearProcessWorker> start(vyr_core::runtime::Runtime& runtime, const char* script) {
  auto child = process::spawn(runtime.executor(),
                              process::Command{.program = "sh", .args = {"-c", script}});
  if (!child) {
    ADD_FAILURE() << child.error().render();
    return nullptr;
  }
  // The id is read first because the child is moved into the inner worker below.
  pid_t pid = child->id();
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
  // "read line" blocks on its input, so the process stays alive and only the status that is sent
  // can make the worker unusable.
  const std::vector<Case> cases = {
      {"failed", "read line", [](auto& w) { w.status.send(pear::status::Failed{"boom"}); }},
      {"stopped", "read line", [](auto& w) { w.status.send(pear::status::Stopped{}); }},
      {"exited", "exit 0", [](auto&) {}},
  };
  for (const auto& c : cases) {
    auto worker = start(runtime, c.script);
    ASSERT_TRUE(worker) << c.name;
    // The "exit 0" process may already have ended by now, so checking that it is usable would
    // depend on timing.
    if (std::string(c.script) != "exit 0") {
      EXPECT_TRUE(worker->usable()) << c.name;
    }
    c.then(*worker->worker());
    // An exit is seen as soon as the process has ended; poll for that moment.
    for (int i = 0; i < 500 && worker->usable(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(worker->usable()) << c.name;
  }
}

}  // namespace
}  // namespace vyr_desktop
