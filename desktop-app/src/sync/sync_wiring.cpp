/*
 * Binds the dependency tables of the sync stack and the Pear transport to the real
 * implementations. The transport control handles workers through an abstract base, so the Pear
 * callbacks first recover the concrete process from it and answer in their own way when there is
 * none. The mDNS announcement is likewise handed out as an untyped owner whose lifetime is the
 * advertisement's.
 */
#include "sync/sync_wiring.h"

#include "sync/client/discovery_supervisor.h"
#include "sync/discovery/lan_addresses.h"
#include "sync/discovery/mdns_announcement.h"

namespace vyr_desktop {
namespace {

namespace asio = boost::asio;
namespace pear = vc::sync::pear;

// Yields null both for a null worker and for one of another type, so callers need a single check.
// The pointer is borrowed and valid only while the worker is held.
const pear::PearProcess* process_of(const std::shared_ptr<PearWorker>& worker) {
  auto* process = dynamic_cast<PearProcessWorker*>(worker.get());
  return process != nullptr ? &process->process() : nullptr;
}

// Passes a launch error on unchanged; on success the process is moved into a shared worker, which
// then owns it.
asio::awaitable<vc::Result<std::shared_ptr<PearWorker>>> launch(std::filesystem::path runtime,
                                                                std::filesystem::path bundle,
                                                                std::string seed) {
  pear::SidecarPaths paths{.runtime_path = std::move(runtime), .bundle_path = std::move(bundle)};
  // The desktop's stop passes its own limit; the router keeps the default timings.
  auto launching =
      pear::launch_pear_process(std::move(paths), pear::PearTimings{}, std::move(seed));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  co_return std::make_shared<PearProcessWorker>(std::move(*launched));
}

// The worker is taken by value, so the coroutine keeps the process alive while it is suspended.
asio::awaitable<vc::Result<std::string>> await_ready(std::shared_ptr<PearWorker> worker) {
  const pear::PearProcess* process = process_of(worker);
  if (process == nullptr) co_return vc::fail("not a Pear worker process");
  co_return co_await process->await_ready();
}

// A worker that is not a real process has nothing to stop, so this returns at once.
asio::awaitable<void> stop(std::shared_ptr<PearWorker> worker, std::chrono::milliseconds limit) {
  const pear::PearProcess* process = process_of(worker);
  if (process == nullptr) co_return;
  co_await process->stop(limit);
}

}  // namespace

SyncStackDeps default_sync_deps() {
  SyncStackDeps deps;
  deps.run_peer_supervisor = vc::sync::run_mdns_peer_supervisor;
  // The cast to void hides the type but keeps the original deleter, so releasing the registration
  // still runs the announcement's destructor.
  deps.announce_mdns = [](std::string host, std::uint16_t port, std::string device_id,
                          std::string pairing_mode) -> vc::Result<MdnsRegistration> {
    auto announced = vc::sync::announce_sync_service_mdns(host, port, device_id, pairing_mode);
    if (!announced) return std::unexpected(std::move(announced.error()));
    // Dropping the last holder withdraws the service.
    return std::static_pointer_cast<void>(
        std::make_shared<vc::sync::MdnsAnnouncement>(std::move(*announced)));
  };
  deps.primary_lan_host = [] { return vc::sync::primary_lan_host(); };
  return deps;
}

PearDeps default_pear_deps() {
  PearDeps deps;
  deps.launch = launch;
  deps.await_ready = await_ready;
  deps.stop = stop;
  // Gives a null connector when the worker is not a real process.
  deps.spawn_router = [](std::shared_ptr<PearWorker> worker,
                         std::string url) -> std::shared_ptr<vc::sync::PearConnector> {
    const pear::PearProcess* process = process_of(worker);
    return process != nullptr ? process->spawn_event_router(std::move(url)) : nullptr;
  };
  return deps;
}

}  // namespace vyr_desktop
