// Two real workers (the packed bundle on the pinned runtime) talking through a local
// bootstrap network. Only meaningful inside the loopback-only namespace that
// tests/pear_namespace.sh makes (it exports VYR_PEAR_BOOTSTRAP); elsewhere they skip.
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "async_test.h"
#include "runtime/time.h"
#include "sync/pear/hub.h"
#include "sync/pear/start.h"
#include "temp_dir.h"

#ifndef VYR_PEAR_SIDECAR_DIR
#define VYR_PEAR_SIDECAR_DIR ""
#endif

namespace vyr_core::sync::pear {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono_literals::operator""s;
using testing::run_on;

// Each helper blocks the test thread on rt_ until its coroutine ends, so a test body reads as a
// plain sequence while the workers run beside it.
class RealPearWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VYR_PEAR_BOOTSTRAP") == nullptr)
      GTEST_SKIP() << "needs the Pear namespace fixture (tests/pear_namespace.sh)";
    ::setenv("VYR_PEAR_HOST", "127.0.0.1", 1);
  }
  // Clears the flag even when a test throws before its own unsetenv; the environment belongs to
  // the whole process, so a leftover would reach the next test.
  void TearDown() override { ::unsetenv("VYR_PEAR_TEST_WITHHOLD_HELLOS"); }

  // The seed file lies in a folder named after the device: starting "a" twice uses one seed file,
  // while "a" and "b" use two.
  SidecarPaths paths(const char* device) const {
    return {std::filesystem::path(VYR_PEAR_SIDECAR_DIR) / "bare",
            std::filesystem::path(VYR_PEAR_SIDECAR_DIR) / "vyr-pear-sidecar.bundle",
            dir_ / device / "pear-seed.txt"};
  }

  struct Running {
    std::shared_ptr<PearWorker> worker;
    std::string key;
    std::unique_ptr<runtime::BroadcastReceiver<PearEvent>> events;
  };

  // Subscribes before any command is sent, so the events that answer commands find a receiver. A
  // failed start throws, because ASSERT macros cannot be used in a function that returns a value.
  Running start(const char* device) {
    auto started =
        run_on(rt_, start_pear_worker(paths(device), PearTimings{}, pear_process_steps()));
    if (!started) throw std::runtime_error(started.error().render());
    auto events = std::make_unique<runtime::BroadcastReceiver<PearEvent>>(
        started->worker->events.subscribe());
    return Running{started->worker, started->public_key, std::move(events)};
  }

  // A failed ASSERT here returns from this helper only; the test body runs on.
  void send(const Running& r, PearCommand command) {
    auto wrote = run_on(rt_, write_pear_command_line(r.worker, std::move(command)));
    ASSERT_TRUE(wrote) << wrote.error().render();
  }

  // The next event of kind E (others are skipped), within a limit well above the retry's.
  template <class E>
  E next(Running& r) {
    // Skipped events are consumed, not kept: waiting for a Frame drops a Disconnected that came
    // before it, so tests must ask for events in the order they arrive.
    auto wait = [](runtime::BroadcastReceiver<PearEvent>* rx) -> awaitable<E> {
      for (;;) {
        auto item = co_await rx->recv();
        if (!item) throw std::runtime_error("event stream ended");
        if (auto* e = std::get_if<E>(&*item)) co_return *e;
      }
    };
    auto got = run_on(rt_, runtime::timeout(15s, wait(r.events.get())));
    if (!got) throw std::runtime_error("no such event in time");
    return *got;
  }

  void stop(Running& r) { run_on(rt_, stop_pear_worker(r.worker, PearTimings{})); }

  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that exited unreaped;
  // only -1 with ECHILD means there is none.
  static bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  runtime::Runtime rt_{{.worker_threads = 2}};
  testing::TempDir dir_;
};

TEST_F(RealPearWorkers, SameKeyPerSeedAndMessagesBothWays) {
  auto a = start("a");
  auto b = start("b");
  EXPECT_TRUE(is_valid_pear_public_key(a.key)) << a.key;
  EXPECT_NE(a.key, b.key);
  stop(a);
  a = start("a");  // the same seed file gives the same identity
  auto first_key = a.key;

  // A connects to B; B never received an "allow" and still takes the connection.
  send(a, command::Allow{{b.key}});
  send(a, command::Connect{b.key});
  auto out = next<event::Connected>(a);
  auto in = next<event::Connected>(b);
  // Each side has its own id for the connection, so the id is taken from the event itself; the
  // peer's key and the client flag, true on the side that dialled, are what is compared.
  EXPECT_EQ(out, (event::Connected{out.id, b.key, true}));
  EXPECT_EQ(in, (event::Connected{in.id, a.key, false}));
  EXPECT_EQ(a.key, first_key);

  // An empty text, multi-byte UTF-8, and 3 << 20 = 3,145,728 bytes, which must still arrive as a
  // single Frame.
  const std::string texts[] = {"", "Grüße, 世界 🍐", std::string(3 << 20, 'm')};
  for (const auto& text : texts) {
    send(a, command::Send{out.id, encode_pear_data(text)});
    auto at_b = next<event::Frame>(b);
    EXPECT_EQ(at_b.id, in.id);
    EXPECT_EQ(decode_pear_data(at_b.data).value(), text);
    send(b, command::Send{in.id, encode_pear_data(text)});
    auto at_a = next<event::Frame>(a);
    EXPECT_EQ(decode_pear_data(at_a.data).value(), text);
  }

  // Only A closes, yet both sides must report the end, each under its own id and with the other's
  // key.
  send(a, command::Close{out.id});
  EXPECT_EQ(next<event::Disconnected>(a), (event::Disconnected{out.id, b.key}));
  EXPECT_EQ(next<event::Disconnected>(b), (event::Disconnected{in.id, a.key}));

  // Outbound connects are limited to the allowed keys; B never allowed A.
  send(b, command::Connect{a.key});
  auto refused = next<event::ConnectionError>(b);
  EXPECT_EQ(refused.publicKey, a.key);
  EXPECT_EQ(refused.message, "peer is not allowed");

  // The other way round once allowed.
  send(b, command::Allow{{a.key}});
  send(b, command::Connect{a.key});
  EXPECT_TRUE(next<event::Connected>(b).client);
  EXPECT_FALSE(next<event::Connected>(a).client);

  stop(a);
  stop(b);
  EXPECT_TRUE(std::holds_alternative<status::Stopped>(a.worker->status.value()));
}

TEST_F(RealPearWorkers, FirstConnectWithoutHelloIsRetried) {
  auto a = start("a");
  ::setenv("VYR_PEAR_TEST_WITHHOLD_HELLOS", "1", 1);
  // Only b starts while the flag is set: a was started before it, and start() returns once b is
  // up, so the flag can then be removed.
  auto b = start("b");
  ::unsetenv("VYR_PEAR_TEST_WITHHOLD_HELLOS");
  send(a, command::Allow{{b.key}});
  send(a, command::Connect{b.key});
  auto out = next<event::Connected>(a);
  EXPECT_EQ(out.publicKey, b.key);
  EXPECT_TRUE(out.client);
  auto in = next<event::Connected>(b);
  send(a, command::Send{out.id, encode_pear_data("after retry")});
  auto frame = next<event::Frame>(b);
  EXPECT_EQ(frame.id, in.id);
  EXPECT_EQ(decode_pear_data(frame.data).value(), "after retry");
  stop(a);
  stop(b);
}

TEST_F(RealPearWorkers, EndOfInputStopsTheWorker) {
  {
    auto a = start("a");
    // Closes the worker's input while holding its lock, so no command is being written at that
    // moment. The worker comes in as a parameter, which the coroutine frame keeps alive.
    run_on(rt_, [](std::shared_ptr<PearWorker> w) -> awaitable<void> {
      auto pipe = co_await w->stdin_pipe.lock();
      boost::system::error_code ec;
      pipe->close(ec);
    }(a.worker));
    next<event::Stopped>(a);
    // Waits for the exit before stop() is called, so the status checked is that of the worker
    // ending by itself.
    auto exited =
        run_on(rt_, [](std::shared_ptr<PearWorker> w) -> awaitable<Result<process::ExitStatus>> {
          auto child = co_await w->child.lock();
          co_return co_await (*child)->wait();
        }(a.worker));
    ASSERT_TRUE(exited) << exited.error().render();
    EXPECT_TRUE(exited->success()) << exited->render();
    stop(a);
  }
  // Checked after the block, once the last handles of this test are gone.
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vyr_core::sync::pear
