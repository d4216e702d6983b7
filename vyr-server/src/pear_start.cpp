/*
 * Starts the daemon's Pear worker and later joins its connections to the local sync server, in two
 * separate calls. The first turns the configuration into paths, timings and steps for the start
 * shared by all modes, and returns the worker. The second needs that worker and the address the
 * server bound, so it can only follow the bind.
 */
#include "pear_start.h"

#include "log.h"
#include "sync/pear/hub.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
namespace pear = vyr_core::sync::pear;

constexpr std::string_view kPearLogTarget = "vyr_pear";

asio::awaitable<Result<std::string>> await_ready(std::shared_ptr<PearWorkerHandle> worker) {
  co_return co_await worker->await_ready();
}

// The timings go unused, as the handle has kept its own since the launch.
asio::awaitable<void> stop(std::shared_ptr<PearWorkerHandle> worker, pear::PearTimings) {
  co_await worker->stop();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> start_daemon_pear_transport(
    Config config, std::chrono::milliseconds ready_limit) {
  using Out = Result<std::shared_ptr<PearWorkerHandle>>;
  // Decided before the paths are checked, so a localOnly configuration needs none. The result is a
  // success holding null: callers must test the pointer too.
  if (config.sync_transport_mode == SyncTransportMode::localOnly) {
    vyr_core::log::logger(kPearLogTarget).info("Pear transport disabled (localOnly)");
    co_return Out(nullptr);
  }
  auto paths = validate_server_pear_paths(config);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  // Only the startup limit is replaced; the other timings keep their defaults.
  pear::PearTimings timings;
  timings.startup = ready_limit;
  pear::SidecarPaths sidecar{.runtime_path = paths->first,
                             .bundle_path = paths->second,
                             .seed_path = config.data_dir / "pear-seed.txt",
                             .public_key_path = config.data_dir / "pear-public-key.txt"};
  pear::PearStartSteps<std::shared_ptr<PearWorkerHandle>> steps{
      .launch = server_hooks().launch_pear_worker, .await_ready = await_ready, .stop = stop};
  // Built as named locals before the await (a temporary inside a co_await operand is
  // destroyed twice by g++ 12).
  auto starting = pear::start_pear_worker(std::move(sidecar), timings, std::move(steps));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  vyr_core::log::logger(kPearLogTarget)
      .info("Pear transport ready public_key={}", started->public_key);
  co_return Out(std::move(started->worker));
}

asio::awaitable<void> route_daemon_pear_connections(std::shared_ptr<PearWorkerHandle> worker,
                                                    std::shared_ptr<PearHubSlot> hub_slot,
                                                    std::optional<std::string> server_addr) {
  if (!server_addr) {
    vyr_core::log::logger(kPearLogTarget)
        .warn("sync server is not listening: Pear connections are not routed");
    co_return;
  }
  auto hub = worker->spawn_event_router(vyr_core::sync::pear::local_sync_url(server_addr, 0));
  // The router is made before the lock is taken, so the write lock covers just the assignment.
  auto slot = co_await hub_slot->write();
  *slot = std::move(hub);
}

}  // namespace vyr_server
