#include "pear_start.h"

#include <fmt/format.h>

#include "files.h"
#include "log.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPearLogTarget = "vyr_pear";

}  // namespace

std::string local_sync_server_url(std::uint16_t port) {
  return fmt::format("ws://127.0.0.1:{}/sync", port);
}

asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> start_daemon_pear_transport(
    Config config, std::shared_ptr<PearHubSlot> hub_slot, std::chrono::milliseconds ready_limit) {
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
  auto hub = worker->spawn_event_router(local_sync_server_url(config.port));
  {
    auto slot = co_await hub_slot->write();
    *slot = std::move(hub);
  }
  vyr_core::log::logger(kPearLogTarget).info("Pear transport ready public_key={}", key);
  co_return Out(std::move(worker));
}

}  // namespace vyr_server
