#include "pear_start.h"

#include "files.h"
#include "log.h"
#include "sync/pear/hub.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPearLogTarget = "vyr_pear";

}  // namespace

asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> start_daemon_pear_transport(
    Config config, std::chrono::milliseconds ready_limit) {
  using Out = Result<std::shared_ptr<PearWorkerHandle>>;
  if (config.sync_transport_mode == SyncTransportMode::localOnly) {
    vyr_core::log::logger(kPearLogTarget).info("Pear transport disabled (localOnly)");
    co_return Out(nullptr);
  }
  auto paths = validate_server_pear_paths(config);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  vyr_core::sync::pear::PearTimings timings;
  timings.startup = ready_limit;
  // Built as named locals before the await (a temporary inside a co_await operand is
  // destroyed twice by g++ 12).
  vyr_core::sync::pear::SidecarPaths sidecar{.runtime_path = paths->first,
                                             .bundle_path = paths->second,
                                             .seed_path = config.data_dir / "pear-seed.txt"};
  auto starting = server_hooks().start_pear_worker(std::move(sidecar), timings);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<PearWorkerHandle> worker = std::move(*started);
  const std::string key = worker->public_key();
  if (auto r = vyr_core::files::write_file_atomic(config.data_dir / "pear-public-key.txt", key);
      !r) {
    co_await worker->stop();
    co_return std::unexpected(std::move(r.error()));
  }
  vyr_core::log::logger(kPearLogTarget).info("Pear transport ready public_key={}", key);
  co_return Out(std::move(worker));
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
  auto slot = co_await hub_slot->write();
  *slot = std::move(hub);
}

}  // namespace vyr_server
