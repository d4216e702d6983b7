#include "pear_start.h"

#include <fmt/format.h>

#include "files.h"
#include "log.h"
#include "runtime/time.h"
#include "watcher.h"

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
  auto seed = load_or_create_pear_seed(config.data_dir / "pear-seed.txt");
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  auto spawned = server_hooks().spawn_pear_worker(paths->first, paths->second);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<PearWorkerHandle> worker = std::move(*spawned);
  // A worker that never got its seed is dropped, not stopped: dropping kills it.
  if (auto r = worker->send_start(*seed); !r) co_return std::unexpected(std::move(r.error()));

  auto ready = co_await vyr_core::runtime::timeout(ready_limit, worker->await_ready());
  Result<std::string> key = ready ? std::move(*ready)
                                  : Result<std::string>(vyr_core::fail("Pear worker startup timed out"));
  if (!key) {
    co_await worker->stop();
    co_return std::unexpected(std::move(key.error()));
  }
  if (auto r = vyr_core::files::write_file_atomic(config.data_dir / "pear-public-key.txt", *key);
      !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  auto hub = worker->spawn_event_router(local_sync_server_url(config.port));
  {
    auto slot = co_await hub_slot->write();
    *slot = std::move(hub);
  }
  vyr_core::log::logger(kPearLogTarget).info("Pear transport ready public_key={}", *key);
  co_return Out(std::move(worker));
}

}  // namespace vyr_server
