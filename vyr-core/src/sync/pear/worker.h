#pragma once
// The handle of one running worker process and everything that crosses its standard
// streams: the command writer, the standard-output reader that turns lines into events and
// the worker's status, the standard-error reader that logs, the start-up wait and the stop.
//
// Status: `Starting` at creation; the standard-output reader sets `Ready` on "ready",
// `Failed` on "error", on a line that is not an event ("invalid Pear sidecar response:
// ..."), on a read failure ("read Pear sidecar output: ...", which ends reading; a line
// that is not UTF-8 counts as one) and at the end of the output unless the status is
// `Stopped` ("Pear sidecar exited unexpectedly"); `Stopped` on "stopped" and at the end of
// `stop_pear_worker`. Each rule applies whatever the status was: a later "ready" turns
// `Failed` back into `Ready`. Every change is stored, watched or not, so a subscription
// taken late still sees a status that came early.
//
// `start_outcome` keeps the first status after `Starting` and then never changes: the
// start-up wait reads it, so a failure followed by a "ready" in one burst fails the start
// however late the wait looks.
//
// Events are published on `events` (capacity 1024, never waits, lost without subscriber)
// for observers, and handed to the hub's router through a bounded queue that the reader
// waits on: a slow router stops the reading of the pipe instead of losing events. When the
// output ends the reader closes that queue, so the router ends with its worker.
//
// Standard-error lines go to the log target "vyr_pear" at warn, each line as it is.
// Thread-safe: every member may be used from any task.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "os/process.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "runtime/queue.h"
#include "runtime/watch.h"
#include "sync/pear/protocol.h"

namespace vyr_core::sync::pear {

inline constexpr std::string_view kPearLogTarget = "vyr_pear";
inline constexpr std::size_t kPearEventCapacity = 1024;
inline constexpr std::size_t kRouterQueueCapacity = 256;

namespace status {
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Ready {
  std::string publicKey;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace status
using PearWorkerStatus =
    std::variant<status::Starting, status::Ready, status::Failed, status::Stopped>;

// The transport's time limits; the defaults are the protocol's, tests shrink them.
struct PearTimings {
  std::chrono::milliseconds startup{20'000};        // wait for "ready"
  std::chrono::milliseconds stop{5'000};            // writing "stop" and the exit, before the kill
  std::chrono::milliseconds connect{20'000};        // "connected" after "connect"
  std::chrono::milliseconds loopback_open{20'000};  // accept + handshake of a loopback client
};

class PearWorker {
 public:
  // `child` is none for a worker whose streams are not a process of ours (tests).
  PearWorker(process::Pipe stdin_pipe, std::optional<process::Child> child);
  PearWorker(const PearWorker&) = delete;
  PearWorker& operator=(const PearWorker&) = delete;

  const boost::asio::any_io_executor executor;  // the runtime the worker's tasks run on
  runtime::WatchSender<PearWorkerStatus> status{status::Starting{}};
  runtime::WatchSender<PearWorkerStatus> start_outcome{status::Starting{}};
  runtime::BroadcastSender<PearEvent> events{kPearEventCapacity};
  runtime::Mutex<process::Pipe> stdin_pipe;
  runtime::Mutex<std::optional<process::Child>> child;

  // The router's feed; replaces an earlier one. Events read before it is attached do not
  // reach it. Closed (dropped) when the output ends.
  void attach_router(runtime::QueueSender<PearEvent> feed);
  std::optional<runtime::QueueSender<PearEvent>> router_feed();
  void close_router_feed();

  // Stores `s` as the status, and as the start's outcome when it is the first status after
  // `Starting`. For the output reader and the stop, the status's only writers.
  void set_status(PearWorkerStatus s);
  // A stop is under way: the output's end that follows is the stop's, not a failure.
  void mark_stopping();
  // The output ended: `Failed` with `text` unless a stop was asked for (the stop then
  // records `Stopped` itself), decided under the status's lock so that the two never race.
  void set_output_ended(std::string text);

 private:
  void set_status_locked(PearWorkerStatus s);

  runtime::WatchReceiver<PearWorkerStatus> keep_status_;  // makes every change stick
  runtime::WatchReceiver<PearWorkerStatus> keep_outcome_;
  std::mutex outcome_mutex_;
  bool outcome_set_ = false;
  bool stopping_ = false;
  std::mutex feed_mutex_;
  std::optional<runtime::QueueSender<PearEvent>> feed_;
};

// Writes the command as one line and waits until the pipe took all of it. Lines of
// concurrent writers never mix (they queue in arrival order). The pipe's I/O error as it is.
boost::asio::awaitable<Result<>> write_pear_command_line(std::shared_ptr<PearWorker> worker,
                                                         PearCommand command);

// Task bodies; each ends with its stream.
boost::asio::awaitable<void> run_pear_stdout_reader(process::Pipe out,
                                                    std::shared_ptr<PearWorker> worker);
boost::asio::awaitable<void> run_pear_stderr_reader(process::Pipe err);

// Over a subscription to `start_outcome`: the public key once it is `Ready`; the `Failed`
// message; "Pear worker stopped during startup"; "channel closed" when the handle is gone.
// No limit of its own.
boost::asio::awaitable<Result<std::string>> await_pear_worker_ready(
    runtime::WatchReceiver<PearWorkerStatus> status);

// Writes "stop" and waits for the exit, the two together for at most `timings.stop`; kills
// and reaps after that, and sets `Stopped`. Never fails; ignores what fails.
boost::asio::awaitable<void> stop_pear_worker(std::shared_ptr<PearWorker> worker,
                                              PearTimings timings);

}  // namespace vyr_core::sync::pear
