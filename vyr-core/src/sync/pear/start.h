#pragma once
// Starting a worker: the seed file, the launch, the wait for its public key, the key file.
//
// The seed file "pear-seed.txt" holds the device's secret transport identity: its text,
// trimmed, when it has any; otherwise a new seed (32 random bytes in standard base64, 44
// characters) is written, without a line end, through a temporary file renamed over it,
// owner-only (0600). The seed travels only in the worker's "start" line: never in argv,
// the environment or the log.
//
// The key file (the daemon's "pear-public-key.txt") holds the "ready" event's key exactly as
// received, without a line end, written through a temporary file renamed over it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "runtime/time.h"
#include "sync/pear/connector.h"
#include "sync/pear/worker.h"

namespace vyr_core::sync::pear {

// Where the runtime, the bundle, the seed file and the key file are; fixed by each mode's
// set-up.
struct SidecarPaths {
  std::filesystem::path runtime_path;     // the Bare runtime, "bare"
  std::filesystem::path bundle_path;      // "vyr-pear-sidecar.bundle", its addons beside it
  std::filesystem::path seed_path;        // "pear-seed.txt" of the data directory
  std::filesystem::path public_key_path;  // "pear-public-key.txt"; empty: the key is not written
  friend bool operator==(const SidecarPaths&, const SidecarPaths&) = default;
};

// The seed text, or the bare I/O error of making a new one.
Result<std::string> load_or_create_pear_seed(const std::filesystem::path& path);

// A path as the process is started with: a verbatim drive path ("\\?\C:\...") loses its
// "\\?\" when it stays valid without it (at most 260 UTF-16 units, ordinary names of at
// most 255 units, no reserved device names, no "." or ".." parts); any other path is kept.
std::string simplify_launch_path(std::string_view path);

// Spawns `runtime bundle` with three pipes, builds the handle, spawns both readers and
// writes "start". Errors: "start Pear runtime R with bundle B: <system text>"; "Pear runtime
// stdin|stdout|stderr unavailable"; the write error as it is.
boost::asio::awaitable<Result<std::shared_ptr<PearWorker>>> launch_pear_worker(
    std::filesystem::path runtime_path, std::filesystem::path bundle_path, std::string seed);

// A launched worker process as every mode drives it: the handle, the process it runs in (to
// tell an exit that the status has not shown yet) and the timings its stop and router keep.
class PearProcess {
 public:
  // `pid` is the worker's process, or 0 when its streams are not a process of ours.
  PearProcess(std::shared_ptr<PearWorker> worker, pid_t pid, PearTimings timings = {})
      : worker_(std::move(worker)), pid_(pid), timings_(timings) {}

  // False once the worker reported a failure or its stop, or its process has exited.
  bool usable() const;
  // The "ready" event's key exactly as received, or why the worker failed or stopped; no
  // limit of its own.
  boost::asio::awaitable<Result<std::string>> await_ready() const;
  // `stop`, then the exit, the two within `limit` (the timings' stop limit without one),
  // then a kill.
  boost::asio::awaitable<void> stop() const { return stop(timings_.stop); }
  boost::asio::awaitable<void> stop(std::chrono::milliseconds limit) const;
  // Starts routing the worker's events; its connections are bridged to `local_url`.
  std::shared_ptr<PearConnector> spawn_event_router(std::string local_url) const;

  const std::shared_ptr<PearWorker>& worker() const { return worker_; }

 private:
  std::shared_ptr<PearWorker> worker_;
  pid_t pid_;
  PearTimings timings_;
};

// The launch of the worker process that every mode's start goes through: launch_pear_worker
// with `paths`' runtime and bundle, the process kept with `timings`. Errors as there.
boost::asio::awaitable<Result<PearProcess>> launch_pear_process(SidecarPaths paths,
                                                                PearTimings timings,
                                                                std::string seed);

// How a start reaches a launched worker of type `Worker`: the worker process's steps
// (pear_process_steps, or a mode's over launch_pear_process), or the stand-ins a mode's tests
// put in their place.
template <class Worker>
struct PearStartSteps {
  // Spawns `paths.runtime_path` with `paths.bundle_path` and writes "start" with the seed.
  std::function<boost::asio::awaitable<Result<Worker>>(SidecarPaths paths, PearTimings timings,
                                                       std::string seed)>
      launch;
  // The "ready" event's key, or why the worker failed or stopped; the start bounds the wait.
  std::function<boost::asio::awaitable<Result<std::string>>(Worker)> await_ready;
  // Ends a worker the start gives up on; never fails.
  std::function<boost::asio::awaitable<void>(Worker, PearTimings timings)> stop;
};

template <class Worker>
struct PearStarted {
  Worker worker;
  std::string public_key;  // the "ready" event's, exactly as received
};
using StartedPearWorker = PearStarted<std::shared_ptr<PearWorker>>;

// launch_pear_worker, await_pear_worker_ready over the worker's start outcome, stop_pear_worker.
PearStartSteps<std::shared_ptr<PearWorker>> pear_process_steps();

namespace detail {
// The key of a ready wait that `timings.startup` bounded ("Pear worker startup timed out"
// when it ran out: kTimedOut), written to `key_path` unless that is empty (the bare I/O
// error).
Result<std::string> settle_pear_ready_key(Result<std::string> ready,
                                          const std::filesystem::path& key_path);
}  // namespace detail

// The start that the desktop, the command line and the daemon share: the seed, the launch,
// the wait for "ready" for at most `timings.startup` ("Pear worker startup timed out"), and
// the key file. A launched worker whose wait or key file fails is stopped before the error
// is returned. Other errors as the seed, the steps and the key file give them, no context
// added.
template <class Worker>
boost::asio::awaitable<Result<PearStarted<Worker>>> start_pear_worker(
    SidecarPaths paths, PearTimings timings, PearStartSteps<Worker> steps) {
  auto seed = load_or_create_pear_seed(paths.seed_path);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  // Awaitables are named locals: a temporary inside a co_await operand is destroyed twice by
  // g++ 12.
  auto launching = steps.launch(paths, timings, std::move(*seed));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  Worker worker = std::move(*launched);
  auto wait = steps.await_ready(worker);
  auto ready = co_await runtime::timeout(timings.startup, std::move(wait));
  auto key = detail::settle_pear_ready_key(flatten(std::move(ready)), paths.public_key_path);
  if (!key) {
    auto stopping = steps.stop(worker, timings);
    co_await std::move(stopping);
    co_return std::unexpected(std::move(key.error()));
  }
  co_return PearStarted<Worker>{std::move(worker), std::move(*key)};
}

}  // namespace vyr_core::sync::pear
