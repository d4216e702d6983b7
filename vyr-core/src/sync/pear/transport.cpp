/*
 * Starts, keeps or stops the one worker to suit the transport mode, and publishes its key and hub
 * through shared slots. A start records the mode and then, unless the mode is local only, decides
 * by the worker slot: a live worker is kept, a dead one is cleared through the stop, and an empty
 * slot leads to a launch. The start holds each lock for a short block and takes the values out.
 */
#include "sync/pear/transport.h"

#include <fmt/format.h>

namespace vyr_core::sync::pear {

namespace asio = boost::asio;

PearTransportState new_pear_transport_state(
    SidecarPaths paths, std::shared_ptr<runtime::RwLock<AppSettings>> settings,
    std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode,
    std::shared_ptr<PearHubSlot> pear_hub, std::shared_ptr<runtime::Notify> peers_changed) {
  PearTransportState s;
  s.sidecar_paths = std::move(paths);
  s.settings = std::move(settings);
  s.transport_mode = std::move(transport_mode);
  // The worker and key slots are made here; the hub slot is the caller's, shared with its other
  // readers.
  s.pear_worker = std::make_shared<runtime::RwLock<std::shared_ptr<PearWorker>>>();
  s.pear_hub = std::move(pear_hub);
  s.pear_public_key = std::make_shared<runtime::RwLock<std::optional<std::string>>>();
  s.peers_changed = std::move(peers_changed);
  return s;
}

asio::awaitable<void> stop_pear_transport(const PearTransportState& state) {
  {
    auto hub = co_await state.pear_hub->write();
    hub->reset();
  }
  {
    auto key = co_await state.pear_public_key->write();
    key->reset();
  }
  // This lock lasts to the end of the function, so whoever asks for the worker slot waits until
  // the worker has been stopped.
  auto slot = co_await state.pear_worker->write();
  if (auto worker = std::move(*slot)) {
    slot->reset();
    co_await stop_pear_worker(worker, state.timings);
  }
}

namespace {

// A stored worker counts as running only while its process does.
asio::awaitable<bool> worker_is_running(const std::shared_ptr<PearWorker>& worker) {
  auto child = co_await worker->child.lock();
  // There is no process to ask, so the worker counts as running.
  if (!*child) co_return true;
  auto exited = (*child)->try_wait();
  // A failed query counts as not running; an empty result means no exit yet.
  co_return exited && !*exited;
}

}  // namespace

asio::awaitable<Result<>> start_pear_worker(const PearTransportState& state,
                                            SyncTransportMode mode) {
  {
    auto m = co_await state.transport_mode->write();
    *m = mode;
  }
  if (mode == SyncTransportMode::localOnly) {
    co_await stop_pear_transport(state);
    state.peers_changed->notify_waiters();
    co_return Result<>();
  }
  std::shared_ptr<PearWorker> stored;
  {
    auto slot = co_await state.pear_worker->read();
    // Copied, so that the read lock is gone before stop_pear_transport asks for the write lock on
    // this slot; held on, it would block that stop.
    stored = *slot;
  }
  if (stored) {
    bool running = co_await worker_is_running(stored);
    if (running) {
      state.peers_changed->notify_waiters();
      co_return Result<>();
    }
    co_await stop_pear_transport(state);
  }
  auto started = co_await start_pear_worker_process(state.sidecar_paths, state.timings);
  // The new mode stays recorded, and no waiter is notified.
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::uint16_t port;
  {
    auto settings = co_await state.settings->read();
    port = settings->port;
  }
  auto hub = spawn_pear_event_router(started->worker, fmt::format("ws://127.0.0.1:{}/sync", port),
                                     state.timings);
  {
    auto key = co_await state.pear_public_key->write();
    *key = std::move(started->public_key);
  }
  {
    auto slot = co_await state.pear_hub->write();
    *slot = std::move(hub);
  }
  {
    // The worker goes in last, since a filled worker slot is what the next start takes as the sign
    // of a finished one.
    auto slot = co_await state.pear_worker->write();
    *slot = std::move(started->worker);
  }
  state.peers_changed->notify_waiters();
  co_return Result<>();
}

}  // namespace vyr_core::sync::pear
