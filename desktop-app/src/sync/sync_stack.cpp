/*
 * Moves the sync stack between stopped and running. Restart and exit both go through one helper
 * that holds the restart lock, compares the handle slot with the wanted state and then runs the
 * start or the stop. A start brings up Pear, sets the status, spawns the LAN tasks and may
 * announce by mDNS; a stop ends Pear, then the tasks, then withdraws the announcement. The mutexes
 * on the slot and the registration are held for short synchronous sections, not across a
 * suspension.
 */
#include "sync/sync_stack.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "runtime/shutdown.h"
#include "runtime/time.h"
#include "sync/pear_control.h"
#include "sync/server/server.h"

namespace vyr_desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kStackTarget = "vyr_desktop_lib";

asio::awaitable<void> wait_for_shutdown(vc::runtime::Shutdown shutdown) {
  co_await shutdown.wait();
}

asio::awaitable<void> run_supervisor_task(std::shared_ptr<AppState> state,
                                          vc::runtime::Shutdown shutdown) {
  // With no supervisor supplied, the task just waits for shutdown, so the handle still holds two
  // tasks and stopping works the same way.
  if (!state->sync_deps.run_peer_supervisor) {
    co_await wait_for_shutdown(std::move(shutdown));
    co_return;
  }
  co_await state->sync_deps.run_peer_supervisor(state->supervisor_context, state->peers_changed,
                                                std::move(shutdown));
}

// Awaits a stopped task; with a limit, aborts it when the limit passes first.
asio::awaitable<void> join_task(vc::runtime::JoinHandle<void> task, std::string_view name,
                                std::optional<std::chrono::milliseconds> limit) {
  // An ordinary restart passes no limit and waits as long as the task needs; the exit passes one.
  if (!limit) {
    auto ended = co_await task.join();
    (void)ended;
    co_return;
  }
  auto in_time = co_await vc::runtime::timeout(*limit, task.join());
  if (in_time) co_return;
  task.abort();
  // Aborting only requests the end, so the task is joined once more before the caller goes on to
  // release what it may use.
  auto ended = co_await task.join();
  (void)ended;
  vc::log::logger(kStackTarget).warn("{} did not stop within {} ms; aborted", name, limit->count());
}

asio::awaitable<void> stop_stack(std::shared_ptr<AppState> state,
                                 std::optional<std::chrono::milliseconds> limit) {
  co_await stop_pear_transport(state);
  std::optional<SyncStackHandle> handle;
  {
    std::lock_guard lock(*state->sync_stack_mutex);
    // Moving from an optional leaves it engaged with a moved-from handle. The reset on the next
    // line is what makes the slot read as stopped.
    handle = std::move(*state->sync_stack);
    state->sync_stack->reset();
  }
  if (handle) {
    // One trigger reaches both tasks, so they wind down together although they are joined in turn.
    // The limit applies to each join: with 100 ms, two tasks that ignore the signal take about 200
    // ms.
    handle->shutdown->trigger();
    co_await join_task(handle->server_task, "sync server task", limit);
    co_await join_task(handle->supervisor_task, "peer supervisor task", limit);
    // The signal is released only after both joins, when neither task is left to wait on it.
    handle->shutdown.reset();
  }
  // Declared outside the block so that the registration's last reference, if this is it, is
  // dropped after the mutex is released.
  MdnsRegistration withdrawn;
  {
    std::unique_lock lock(state->mdns_registration->mutex);
    withdrawn = std::move(state->mdns_registration->value);
    state->mdns_registration->value.reset();
  }
}

asio::awaitable<void> start_stack(std::shared_ptr<AppState> state) {
  vc::AppSettings settings;
  {
    // The settings are copied so that the read lock is gone before the slower steps below.
    auto read = co_await state->settings->read();
    settings = *read;
  }
  auto pear = co_await start_pear_worker(state, settings.syncTransportMode);
  // A failed Pear start is only logged; the LAN tasks are started regardless.
  if (!pear) vc::log::logger("vyr_pear").error("start Pear transport: {}", pear.error().message());
  {
    // Written before the server task is spawned, so it cannot overwrite a status that task
    // reports.
    auto status = co_await state->server_status->write();
    *status = "starting";
  }
  auto ex = co_await asio::this_coro::executor;
  // Takes whatever handle the slot held, so that it is destroyed after the mutex is released and
  // not under it.
  std::optional<SyncStackHandle> older;
  {
    SyncStackHandle handle = spawn_lan_sync_tasks(state, settings.port, ex);
    std::lock_guard lock(*state->sync_stack_mutex);
    older = std::move(*state->sync_stack);
    *state->sync_stack = std::move(handle);
  }
  older.reset();
  if (settings.discoverable) {
    std::string host;
    {
      auto read = co_await state->advertised_host->read();
      host = *read;
    }
    announce_mdns_with_host(*state, host, settings.port);
  }
}

asio::awaitable<void> restart_locked(std::shared_ptr<AppState> state, bool start,
                                     std::optional<std::chrono::milliseconds> limit) {
  auto serialised = co_await state->restart_lock->lock();
  // The comparison must follow the lock. Of two overlapping starts, the second waits, then finds
  // the handle left by the first and returns without spawning more tasks.
  if (sync_stack_running(*state) == start) co_return;
  if (start) {
    co_await start_stack(state);
  } else {
    co_await stop_stack(state, limit);
  }
}

}  // namespace

bool sync_stack_running(const AppState& state) {
  std::lock_guard lock(*state.sync_stack_mutex);
  return state.sync_stack->has_value();
}

std::pair<bool, bool> read_close_flags(const AppState* state) {
  // Without a state or preferences the answer is not to close to the tray, but to ask.
  if (state == nullptr || !state->prefs) return {false, true};
  std::shared_lock lock(state->prefs->mutex);
  return {state->prefs->value.closeToTray, state->prefs->value.askCloseToTray};
}

asio::awaitable<void> restart_sync_stack(std::shared_ptr<AppState> state, bool start) {
  co_await restart_locked(std::move(state), start, std::nullopt);
}

SyncStackHandle spawn_lan_sync_tasks(const std::shared_ptr<AppState>& state, std::uint16_t port,
                                     const asio::any_io_executor& ex) {
  SyncStackHandle handle;
  // Held by pointer, so the signal keeps its address when the handle is moved into the slot.
  handle.shutdown = std::make_unique<vc::runtime::ShutdownSignal>();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(state->sync_deps.bind_host, ec);
  // A bind host that does not parse as an IP address falls back to all IPv4 interfaces.
  if (ec) address = asio::ip::address_v4::any();
  handle.server_task = vc::runtime::spawn(
      ex, vc::sync::run_sync_server(handle.shutdown->subscribe(), state->server_context,
                                    asio::ip::tcp::endpoint(address, port)));
  handle.supervisor_task =
      vc::runtime::spawn(ex, run_supervisor_task(state, handle.shutdown->subscribe()));
  return handle;
}

void announce_mdns_with_host(AppState& state, const std::string& host, std::uint16_t port) {
  std::unique_lock lock(state.mdns_registration->mutex);
  vc::Result<MdnsRegistration> made =
      state.sync_deps.announce_mdns
          ? state.sync_deps.announce_mdns(host, port, state.device_id, "request")
          : vc::fail("no mDNS announcer was given to this application state");
  // The old registration is taken out whether or not the new one was made, so a failure leaves the
  // slot empty. The new one is made first, so for a moment both can exist.
  MdnsRegistration old = std::move(state.mdns_registration->value);
  state.mdns_registration->value.reset();
  if (made) {
    state.mdns_registration->value = std::move(*made);
  } else {
    vc::log::logger(kStackTarget).warn("mDNS announce failed: {}", made.error().message());
  }
  // Unlocking here lets the old registration be destroyed at the end of the function without the
  // mutex held.
  lock.unlock();
}

asio::awaitable<void> announce_mdns_service(std::shared_ptr<AppState> state, std::uint16_t port) {
  std::string host;
  {
    auto read = co_await state->advertised_host->read();
    host = *read;
  }
  announce_mdns_with_host(*state, host, port);
}

asio::awaitable<void> shutdown_sync_on_exit(std::shared_ptr<AppState> state) {
  co_await restart_locked(state, false, state->sync_deps.exit_task_limit);
  // Needed because the step above returns early when the slot is empty, and then never reaches its
  // own Pear stop.
  co_await stop_pear_transport(state);
}

}  // namespace vyr_desktop
