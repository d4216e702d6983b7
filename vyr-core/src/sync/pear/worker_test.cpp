#include "sync/pear/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.h"
#include "runtime/task.h"

namespace vyr_core::sync::pear {
namespace {

namespace asio = boost::asio;
using testing::awaitable;

std::string describe(const PearWorkerStatus& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, status::Starting>) return "Starting";
        if constexpr (std::is_same_v<V, status::Ready>) return "Ready:" + v.publicKey;
        if constexpr (std::is_same_v<V, status::Failed>) return "Failed:" + v.message;
        if constexpr (std::is_same_v<V, status::Stopped>) return "Stopped";
      },
      s);
}

// The reader's text for a line that is not an event.
std::string invalid_line(std::string_view line) {
  return "invalid Pear sidecar response: " + pear_event_from_json_line(line).error().render();
}

struct Seen {
  std::string status;
  std::string outcome;
  std::string wait;  // what the start-up wait reports: the key, or "error: " and its text
};

// Plays `output` as the worker's standard output in one write, followed by a "booted" that
// changes no status: once it is published, every line before it has been taken.
awaitable<Seen> statuses_after(std::string output) {
  auto ex = co_await asio::this_coro::executor;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::close(in[0]);
  auto worker = std::make_shared<PearWorker>(process::Pipe(ex, in[1]), std::nullopt);
  process::Pipe played(ex, out[1]);
  auto events = worker->events.subscribe();
  runtime::spawn(ex, run_pear_stdout_reader(process::Pipe(ex, out[0]), worker));
  output += "{\"type\":\"booted\"}\n";
  co_await asio::async_write(played, asio::buffer(output), asio::use_awaitable);
  while (true) {
    auto e = co_await testing::soon(events.recv());
    if (!e) throw std::runtime_error("events ended");
    if (std::holds_alternative<event::Booted>(*e)) break;
  }
  auto waited = co_await await_pear_worker_ready(worker->start_outcome.subscribe());
  co_return Seen{describe(worker->status.value()), describe(worker->start_outcome.value()),
                 waited ? *waited : "error: " + waited.error().render()};
}

TEST(PearWorkerStatus, TheStatusFollowsTheLastLineAndTheStartItsFirstOutcome) {
  const std::string ready_k = R"({"type":"ready","publicKey":"k"})"
                              "\n";
  const std::string ready_k2 = R"({"type":"ready","publicKey":"k2"})"
                               "\n";
  const std::string error_m = R"({"type":"error","message":"m"})"
                              "\n";
  const std::string stopped = R"({"type":"stopped"})"
                              "\n";
  const std::string empty = invalid_line("");
  struct Case {
    std::string output;
    Seen want;
  } cases[] = {
      {"\n" + ready_k, {"Ready:k", "Failed:" + empty, "error: " + empty}},
      {error_m + ready_k2, {"Ready:k2", "Failed:m", "error: m"}},
      {ready_k + error_m, {"Failed:m", "Ready:k", "k"}},
      {ready_k + ready_k2, {"Ready:k2", "Ready:k", "k"}},
      {stopped + ready_k, {"Ready:k", "Stopped", "error: Pear worker stopped during startup"}},
  };
  runtime::Runtime rt({.worker_threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Seen seen = testing::run_on(rt, statuses_after(c.output));
    EXPECT_EQ(seen.status, c.want.status);
    EXPECT_EQ(seen.outcome, c.want.outcome);
    EXPECT_EQ(seen.wait, c.want.wait);
  }
}

// The worker's output ends after a "ready": a death, unless a stop was asked for first, in
// which case the end is the stop's (the stop records Stopped itself, possibly later than
// the reader sees the end).
awaitable<std::string> status_after_output_ends(bool stopping) {
  auto ex = co_await asio::this_coro::executor;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::close(in[0]);
  auto worker = std::make_shared<PearWorker>(process::Pipe(ex, in[1]), std::nullopt);
  auto reader = runtime::spawn(ex, run_pear_stdout_reader(process::Pipe(ex, out[0]), worker));
  {
    process::Pipe played(ex, out[1]);
    const std::string ready = R"({"type":"ready","publicKey":"k"})"
                              "\n";
    co_await asio::async_write(played, asio::buffer(ready), asio::use_awaitable);
    if (stopping) worker->mark_stopping();
  }
  (void)co_await testing::soon(reader.join());
  co_return describe(worker->status.value());
}

TEST(PearWorkerStatus, AnOutputEndAfterAStopWasAskedForIsNoFailure) {
  runtime::Runtime rt({.worker_threads = 2});
  EXPECT_EQ(testing::run_on(rt, status_after_output_ends(true)), "Ready:k");
  EXPECT_EQ(testing::run_on(rt, status_after_output_ends(false)),
            "Failed:Pear sidecar exited unexpectedly");
}

}  // namespace
}  // namespace vyr_core::sync::pear
