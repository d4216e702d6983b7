#pragma once
// Starting a worker process: the seed file, the launch, the wait for its public key.
//
// The seed file "pear-seed.txt" holds the device's secret transport identity: its text,
// trimmed, when it has any; otherwise a new seed (32 random bytes in standard base64, 44
// characters) is written, without a line end, through a temporary file renamed over it,
// owner-only (0600). The seed travels only in the worker's "start" line: never in argv,
// the environment or the log.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "runtime/watch.h"
#include "sync/pear/worker.h"

namespace vyr_core::sync::pear {

// Where the runtime, the bundle and the seed file are; fixed by each mode's set-up.
struct SidecarPaths {
  std::filesystem::path runtime_path;  // the Bare runtime, "bare"
  std::filesystem::path bundle_path;   // "vyr-pear-sidecar.bundle", its addons beside it
  std::filesystem::path seed_path;     // "pear-seed.txt" of the data directory
  friend bool operator==(const SidecarPaths&, const SidecarPaths&) = default;
};

// The seed text, or the bare I/O error of making a new one.
Result<std::string> load_or_create_pear_seed(const std::filesystem::path& path);

// A path as the process is started with: a verbatim drive path ("\\?\C:\...") loses its
// "\\?\" when it stays valid without it (at most 260 UTF-16 units, ordinary names of at
// most 255 units, no reserved device names, no "." or ".." parts); any other path is kept.
std::string simplify_launch_path(std::string_view path);

struct LaunchedPearWorker {
  std::shared_ptr<PearWorker> worker;
  // Taken before "start" was written, so that no early status is missed.
  runtime::WatchReceiver<PearWorkerStatus> status;
};

// Spawns `runtime bundle` with three pipes, builds the handle, spawns both readers and
// writes "start". Errors: "start Pear runtime R with bundle B: <system text>"; "Pear runtime
// stdin|stdout|stderr unavailable"; the write error as it is.
boost::asio::awaitable<Result<LaunchedPearWorker>> launch_pear_worker(
    std::filesystem::path runtime_path, std::filesystem::path bundle_path, std::string seed);

struct StartedPearWorker {
  std::shared_ptr<PearWorker> worker;
  std::string public_key;  // the "ready" event's, exactly as received
};

// The start that the desktop, the command line and the daemon share: seed, launch, and the
// wait for "ready" for at most `timings.startup` ("Pear worker startup timed out"). A
// launched worker whose wait fails is stopped before the error is returned.
boost::asio::awaitable<Result<StartedPearWorker>> start_pear_worker_process(SidecarPaths paths,
                                                                            PearTimings timings);

}  // namespace vyr_core::sync::pear
