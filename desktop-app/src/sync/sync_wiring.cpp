#include "sync/sync_wiring.h"

#include <sys/wait.h>

#include "sync/client/discovery_supervisor.h"
#include "sync/discovery/lan_addresses.h"
#include "sync/discovery/mdns_announcement.h"
#include "sync/pear/hub.h"
#include "sync/pear/start.h"

namespace vyr_desktop {
namespace {

namespace asio = boost::asio;
namespace pear = vc::sync::pear;

std::shared_ptr<pear::PearWorker> inner(const std::shared_ptr<PearWorker>& worker) {
  auto* process = dynamic_cast<PearProcessWorker*>(worker.get());
  return process != nullptr ? process->worker() : nullptr;
}

asio::awaitable<vc::Result<std::shared_ptr<PearWorker>>> launch(std::filesystem::path runtime,
                                                                std::filesystem::path bundle,
                                                                std::string seed) {
  auto launched =
      co_await pear::launch_pear_worker(std::move(runtime), std::move(bundle), std::move(seed));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  pid_t pid = 0;
  {
    auto child = co_await (*launched)->child.lock();
    if (*child) pid = (*child)->id();
  }
  co_return std::make_shared<PearProcessWorker>(std::move(*launched), pid);
}

asio::awaitable<vc::Result<std::string>> await_ready(std::shared_ptr<PearWorker> worker) {
  auto w = inner(worker);
  if (!w) co_return vc::fail("not a Pear worker process");
  // The outcome sticks, so a subscription taken now still sees an early "ready".
  auto outcome = w->start_outcome.subscribe();
  auto ready = co_await pear::await_pear_worker_ready(std::move(outcome));
  co_return ready;
}

asio::awaitable<void> stop(std::shared_ptr<PearWorker> worker, std::chrono::milliseconds limit) {
  auto w = inner(worker);
  if (!w) co_return;
  pear::PearTimings timings;
  timings.stop = limit;
  co_await pear::stop_pear_worker(std::move(w), timings);
}

}  // namespace

bool PearProcessWorker::usable() const {
  auto status = worker_->status.value();
  if (std::holds_alternative<pear::status::Failed>(status) ||
      std::holds_alternative<pear::status::Stopped>(status)) {
    return false;
  }
  if (pid_ <= 0) return true;
  // Looks without reaping: the process handle reaps it when the worker is stopped.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;  // already reaped: gone
  }
  return info.si_pid == 0;
}

SyncStackDeps default_sync_deps() {
  SyncStackDeps deps;
  deps.run_peer_supervisor = vc::sync::run_mdns_peer_supervisor;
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
  deps.spawn_router = [](std::shared_ptr<PearWorker> worker,
                         std::string url) -> std::shared_ptr<vc::sync::PearConnector> {
    auto w = inner(worker);
    if (!w) return nullptr;
    return pear::spawn_pear_event_router(std::move(w), std::move(url));
  };
  return deps;
}

}  // namespace vyr_desktop
