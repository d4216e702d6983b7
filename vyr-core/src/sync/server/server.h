#pragma once
// The sync server's listener: binds one TCP port, reports its state through the context's
// status slots and sync events, and runs one connection task per accepted socket until the
// shutdown signal, which also ends every connection task.
//
// Status: "running" with the bound address while it listens, "stopped" after shutdown,
// "error" (address kept) with a "server-error" event when the bind fails. Each ended
// connection publishes "peer-disconnected". An accept that fails (out of descriptors, say)
// is logged and retried after ServerTimings::accept_error_pause, not at once. At most
// kMaxConnectionsInHandshake accepted connections wait for their first frame, at most
// kMaxHandshakesPerAddress of them from one address: a new one past either bound pushes out
// the oldest (of its address, or of all), with a warning at most once a minute
// (handshake_queue.h).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "sync/server/server_context.h"

namespace vyr_core::sync {

// Where the desktop's and the daemon's bind failures are logged.
inline constexpr std::string_view kDesktopFatalLogTarget = "vyr_desktop_lib";
inline constexpr std::string_view kDaemonFatalLogTarget = "vyr_server::daemon";

inline constexpr std::size_t kMaxConnectionsInHandshake = 64;
inline constexpr std::size_t kMaxHandshakesPerAddress = 8;

class HandshakeSlot;

// The desktop and command line: listens on `address` until `shutdown`. Never fails: a
// failure shows in the status, the log and a "server-error" event.
boost::asio::awaitable<void> run_sync_server(runtime::Shutdown shutdown,
                                             std::shared_ptr<SyncServerContext> ctx,
                                             boost::asio::ip::tcp::endpoint address);

// The daemon: binds `address` at once and, bound, runs the accept loop on the caller's
// executor until `shutdown`, which also ends its sessions; the handle awaits its end. A
// daemon without its server would run on, serving nobody, so the bind's error
// ("bind <address>: <cause>") comes back to the caller as well as to the status, the log
// and the "server-error" event.
boost::asio::awaitable<Result<runtime::JoinHandle<void>>> start_server_accept_loop(
    runtime::Shutdown shutdown, boost::asio::ip::tcp::endpoint address,
    std::shared_ptr<SyncServerContext> ctx);

// The accept loop over a listener that is already bound, until `shutdown`; for callers
// that bind themselves. Reports "running" first and "stopped" at the end.
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<SyncServerContext> ctx,
                                            runtime::Shutdown shutdown);

// One accepted socket: the session, ended early by `shutdown`; then "peer-disconnected".
// `handshake` is held until the session's first frame.
boost::asio::awaitable<void> run_server_connection_task(boost::asio::ip::tcp::socket socket,
                                                        boost::asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<SyncServerContext> ctx,
                                                        runtime::Shutdown shutdown,
                                                        HandshakeSlot handshake);

// "a.b.c.d:port", or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vyr_core::sync
