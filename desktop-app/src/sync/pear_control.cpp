/*
 * Starts and stops the Pear worker and keeps its three slots in the application state in step: the
 * worker, its hub and its public key. start_pear_worker records the transport mode, then either
 * stops the transport or launches under a lock, reusing a worker that is still usable.
 * ensure_pear_public_key sits on top and starts the worker only when no key is stored. The process
 * work itself goes through the functions in pear_deps, so a state can be built with others.
 */
#include "sync/pear_control.h"

#include <fmt/format.h>

#include "log.h"
#include "sync/pear/start.h"

namespace vyr_desktop {
namespace {

namespace asio = boost::asio;
namespace pear = vc::sync::pear;
constexpr std::string_view kPearTarget = "vyr_pear";

asio::awaitable<void> stop_worker(std::shared_ptr<AppState> state,
                                  std::shared_ptr<PearWorker> worker) {
  // Does nothing for an empty slot or a state without a stop function, so callers need not check
  // either.
  if (!worker || !state->pear_deps.stop) co_return;
  co_await state->pear_deps.stop(std::move(worker), state->pear_deps.stop_limit);
}

// Every mode wires a launcher (default_pear_deps); only a state built without one, as some
// tests build it, reaches this.
asio::awaitable<vc::Result<std::shared_ptr<PearWorker>>> launch_unavailable(pear::SidecarPaths,
                                                                            pear::PearTimings,
                                                                            std::string) {
  co_return vc::fail("no Pear worker launcher was given to this application state");
}

// The shared start's steps over the state's worker module; its stop keeps the module's own
// limit.
pear::PearStartSteps<std::shared_ptr<PearWorker>> start_steps(std::shared_ptr<AppState> state) {
  pear::PearStartSteps<std::shared_ptr<PearWorker>> steps;
  steps.launch = launch_unavailable;
  if (auto launch = state->pear_deps.launch) {
    // Adapts the three-argument launcher to the shared start's signature; the timings are not
    // passed on, and of the paths only the runtime and the bundle are.
    steps.launch = [launch](pear::SidecarPaths paths, pear::PearTimings, std::string seed) {
      return launch(std::move(paths.runtime_path), std::move(paths.bundle_path), std::move(seed));
    };
  }
  steps.await_ready = state->pear_deps.await_ready;
  steps.stop = [state](std::shared_ptr<PearWorker> worker, pear::PearTimings) {
    return stop_worker(state, std::move(worker));
  };
  return steps;
}

// Takes out a worker that is no longer usable, with its hub and key, and stops it.
asio::awaitable<void> drop_dead_worker(std::shared_ptr<AppState> state,
                                       std::shared_ptr<PearWorker> dead) {
  vc::log::logger(kPearTarget).warn("Pear worker is no longer running; launching a new one");
  {
    auto hub = co_await state->pear_hub->write();
    hub->reset();
  }
  {
    auto key = co_await state->pear_public_key->write();
    key->reset();
  }
  // Moved out under the guard but stopped after it is released, so the slot is not locked while
  // the worker ends.
  std::shared_ptr<PearWorker> taken;
  {
    auto worker = co_await state->pear_worker->write();
    if (*worker == dead) taken = std::move(*worker);
    worker->reset();
  }
  co_await stop_worker(state, std::move(taken));
}

// Brings up a worker unless a usable one is already stored. The caller must hold pear_launch_lock,
// since the check and the final store are separate steps and two runs at once could both launch.
asio::awaitable<vc::Result<>> launch_worker(std::shared_ptr<AppState> state) {
  // Copied out so that the read guard is gone before drop_dead_worker asks for the write guard on
  // the same slot.
  std::shared_ptr<PearWorker> current;
  {
    auto read = co_await state->pear_worker->read();
    current = *read;
  }
  if (current && current->usable()) co_return vc::Result<>{};
  if (current) co_await drop_dead_worker(state, current);

  pear::SidecarPaths paths{.runtime_path = state->pear_runtime_path,
                           .bundle_path = state->pear_bundle_path,
                           .seed_path = state->pear_seed_path,
                           .public_key_path = {}};
  pear::PearTimings timings;
  timings.startup = state->pear_deps.ready_limit;
  auto starting = pear::start_pear_worker(std::move(paths), timings, start_steps(state));
  auto started = co_await std::move(starting);
  // A failed start returns before any slot is written.
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<PearWorker> worker = std::move(started->worker);
  std::string key = std::move(started->public_key);

  // The listening address may be absent, so the configured port is read as well and local_sync_url
  // gets both.
  std::optional<std::string> listening;
  {
    auto addr = co_await state->server_addr->read();
    listening = *addr;
  }
  std::uint16_t settings_port = 0;
  {
    auto settings = co_await state->settings->read();
    settings_port = settings->port;
  }
  std::string url = local_sync_url(listening, settings_port);
  std::shared_ptr<vc::sync::PearConnector> hub =
      state->pear_deps.spawn_router ? state->pear_deps.spawn_router(worker, url) : nullptr;

  {
    // Each slot is written under its own short guard, so no two are held together. The worker goes
    // in last, after the key and hub that belong to it.
    auto slot = co_await state->pear_public_key->write();
    *slot = std::move(key);
  }
  {
    auto slot = co_await state->pear_hub->write();
    *slot = std::move(hub);
  }
  {
    auto slot = co_await state->pear_worker->write();
    *slot = std::move(worker);
  }
  co_return vc::Result<>{};
}

}  // namespace

asio::awaitable<vc::Result<>> start_pear_worker(std::shared_ptr<AppState> state,
                                                vc::SyncTransportMode mode) {
  {
    // Stored before anything is started, so the new mode stays in place even when the launch
    // fails.
    auto slot = co_await state->transport_mode->write();
    *slot = mode;
  }
  if (mode == vc::SyncTransportMode::localOnly) {
    co_await stop_pear_transport(state);
    state->peers_changed->notify_waiters();
    co_return vc::Result<>{};
  }
  vc::Result<> launched;
  {
    // A second caller waits here, then finds the first one's worker usable in launch_worker and
    // returns without launching another.
    auto one_launch = co_await state->pear_launch_lock->lock();
    launched = co_await launch_worker(state);
  }
  if (!launched) co_return launched;
  state->peers_changed->notify_waiters();
  co_return vc::Result<>{};
}

// Clears the hub and key first, then takes the worker out and stops it. With nothing running it
// only resets empty slots.
asio::awaitable<void> stop_pear_transport(std::shared_ptr<AppState> state) {
  {
    auto hub = co_await state->pear_hub->write();
    hub->reset();
  }
  {
    auto key = co_await state->pear_public_key->write();
    key->reset();
  }
  auto worker = co_await state->pear_worker->write();
  std::shared_ptr<PearWorker> taken = std::move(*worker);
  worker->reset();
  // Held across the stop: a concurrent start waits until this worker has ended.
  co_await stop_worker(state, std::move(taken));
}

// Has three outcomes: an empty optional in localOnly mode, where no key is needed; the key,
// launching the worker if necessary; or an error text when sync is off, the start fails or it
// yields no key.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> ensure_pear_public_key(
    std::shared_ptr<AppState> state) {
  using Out = std::expected<std::optional<std::string>, std::string>;
  vc::SyncTransportMode mode;
  {
    auto settings = co_await state->settings->read();
    mode = settings->syncTransportMode;
  }
  if (mode == vc::SyncTransportMode::localOnly) co_return Out(std::nullopt);
  if (!sync_stack_running(*state)) {
    co_return std::unexpected(std::string("Pear pairing requires device sync to be enabled"));
  }
  {
    // The scope ends the read guard before start_pear_worker runs, because launch_worker needs the
    // write guard on this same slot.
    auto key = co_await state->pear_public_key->read();
    if (*key) co_return Out(**key);
  }
  auto started = co_await start_pear_worker(state, mode);
  if (!started) {
    co_return std::unexpected(fmt::format("Pear is not ready: {}", started.error().message()));
  }
  // Read again from the slot because start_pear_worker reports only success or failure, not the
  // key.
  auto key = co_await state->pear_public_key->read();
  if (*key) co_return Out(**key);
  co_return std::unexpected(std::string("Pear started without providing a public key"));
}

}  // namespace vyr_desktop
