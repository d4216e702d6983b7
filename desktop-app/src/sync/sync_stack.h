#pragma once
// Starting and stopping the sync stack as a whole: the sync server task, the peer
// supervisor task, the Pear transport and the mDNS advertisement. The state's sync-stack
// slot records whether it runs: a handle there means running, an empty slot stopped.
//
// Every operation runs on the async runtime and reports nothing to its caller: failures
// are logged (target vyr_desktop_lib, vyr_pear for the Pear start) and show in the server
// status and the sync events. Restarts are serialised by one lock, so that overlapping
// callers never leave two stacks running.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"

namespace vyr_desktop {

// Brings the stack into the wanted state; does nothing when it is already there. A caller
// that wants a fresh stack stops it, then starts it.
boost::asio::awaitable<void> restart_sync_stack(std::shared_ptr<AppState> state, bool start);

// Spawns the two LAN tasks on `ex` and returns their handle; waits for nothing.
SyncStackHandle spawn_lan_sync_tasks(const std::shared_ptr<AppState>& state, std::uint16_t port,
                                     const boost::asio::any_io_executor& ex);

// (Re)registers the sync service by mDNS with the advertised host and `port`; on failure
// warns "mDNS announce failed: {}" and leaves no registration.
boost::asio::awaitable<void> announce_mdns_service(std::shared_ptr<AppState> state,
                                                   std::uint16_t port);
// The same with a host already read; synchronous (set-up uses it before the state exists
// as a whole, and the blocking lock is held across the registration call).
void announce_mdns_with_host(AppState& state, const std::string& host, std::uint16_t port);

// The exit's stop: the stack, then the Pear transport. Each sync task gets
// sync_deps.exit_task_limit after the shutdown signal; one still running then is aborted
// with a warning, and the exit goes on.
boost::asio::awaitable<void> shutdown_sync_on_exit(std::shared_ptr<AppState> state);

}  // namespace vyr_desktop
