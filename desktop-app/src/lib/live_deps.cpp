/*
 * Connects the sync stack's and the Pear transport's replaceable functions to their real
 * implementations. Most of the code adapts types: launch wraps a worker process in LiveWorker, and
 * the later calls unwrap it again through inner before passing it to the library. A worker of
 * another kind, or a null one, is handled in each adapter without reaching the library.
 */
#include "live_deps.h"

#include <utility>
#include <variant>

#include "sync/discovery_supervisor.h"
#include "sync/lan_addresses.h"
#include "sync/mdns_announcement.h"
#include "sync/pear/hub.h"
#include "sync/pear/start.h"
#include "sync/pear/worker.h"

namespace vyr_desktop {
namespace {

namespace asio = boost::asio;
namespace pear = vc::sync::pear;

// The worker process behind the transport control's interface.
class LiveWorker final : public PearWorker {
 public:
  explicit LiveWorker(std::shared_ptr<pear::PearWorker> worker) : worker_(std::move(worker)) {}
  // Takes one snapshot of the status, so both tests see the same state. A worker that is still
  // starting counts as usable; states other than these two do not.
  bool usable() const override {
    auto now = worker_->status.value();
    return std::holds_alternative<pear::status::Starting>(now) ||
           std::holds_alternative<pear::status::Ready>(now);
  }
  const std::shared_ptr<pear::PearWorker>& worker() const { return worker_; }

 private:
  std::shared_ptr<pear::PearWorker> worker_;
};

// Two types are called PearWorker here: the interface the transport control sees and the library's
// own worker. The cast gives null for a null pointer or another implementation, and callers must
// test for that.
std::shared_ptr<pear::PearWorker> inner(const std::shared_ptr<PearWorker>& w) {
  auto live = std::dynamic_pointer_cast<LiveWorker>(w);
  return live ? live->worker() : nullptr;
}

// The arguments are taken by value because a coroutine can be suspended after its caller's own
// variables are gone. A failed launch passes its error on and creates no wrapper.
asio::awaitable<vc::Result<std::shared_ptr<PearWorker>>> launch(std::filesystem::path runtime,
                                                                std::filesystem::path bundle,
                                                                std::string seed) {
  auto launched = co_await pear::launch_pear_worker(std::move(runtime), std::move(bundle),
                                                    std::move(seed));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  std::shared_ptr<PearWorker> worker = std::make_shared<LiveWorker>(launched->worker);
  co_return worker;
}

asio::awaitable<vc::Result<std::string>> await_ready(std::shared_ptr<PearWorker> w) {
  auto worker = inner(w);
  if (!worker) co_return vc::fail("Pear worker stopped during startup");
  co_return co_await pear::await_pear_worker_ready(worker->status.subscribe());
}

// Replaces the exit limit alone and leaves the other timings at their defaults. With no live
// worker there is nothing to stop, and the call ends at once.
asio::awaitable<void> stop(std::shared_ptr<PearWorker> w, std::chrono::milliseconds limit) {
  auto worker = inner(w);
  if (!worker) co_return;
  pear::PearTimings timings;
  timings.stop_exit = limit;
  co_await pear::stop_pear_worker(std::move(worker), timings);
}

std::shared_ptr<vc::sync::PearConnector> spawn_router(std::shared_ptr<PearWorker> w,
                                                      std::string url) {
  // A null connector tells the caller that no router was started.
  auto worker = inner(w);
  if (!worker) return nullptr;
  return pear::spawn_pear_event_router(std::move(worker), std::move(url));
}

vc::Result<MdnsRegistration> announce(std::string host, std::uint16_t port, std::string device_id,
                                      std::string pairing_mode) {
  auto made = vc::sync::announce_sync_service_mdns(host, port, device_id, pairing_mode);
  if (!made) return std::unexpected(std::move(made.error()));
  return MdnsRegistration(std::make_shared<vc::sync::MdnsAnnouncement>(std::move(*made)));
}

}  // namespace

// Fills in functions without calling them, so building the dependencies starts no network
// activity.
SyncStackDeps live_sync_stack_deps() {
  SyncStackDeps deps;
  deps.run_peer_supervisor = vc::sync::run_mdns_peer_supervisor;
  deps.announce_mdns = announce;
  deps.primary_lan_host = [] { return vc::sync::primary_lan_host(); };
  return deps;
}

PearDeps live_pear_deps() {
  PearDeps deps;
  deps.launch = launch;
  deps.await_ready = await_ready;
  deps.stop = stop;
  deps.spawn_router = spawn_router;
  return deps;
}

}  // namespace vyr_desktop
