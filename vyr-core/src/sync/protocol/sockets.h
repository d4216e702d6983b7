#pragma once
// Sync sockets that stay in this process: each is close-on-exec from the moment it exists,
// so that no program started meanwhile (the window's web process, a worker, a transcriber)
// inherits a listening port or a peer's connection. Asio opens and accepts without the
// flag, and marking a descriptor afterwards leaves a window in which another thread's
// spawn copies it; these open and accept with the flag set atomically instead.

#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vyr_core::sync {

// Opens `acceptor` (or `socket`) for `protocol`, close-on-exec. The system's error when no
// socket can be made; the object is then left closed.
boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                                             const boost::asio::ip::tcp& protocol);
boost::system::error_code open_close_on_exec(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol);

// The next connection of `acceptor` (any listener: it is made non-blocking here), as a
// close-on-exec socket on the acceptor's executor. Waits for readiness, then accepts; a
// connection that went away in between is skipped. Cancel-safe: cancelled, nothing was
// accepted. On an error the socket is closed.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor);

// Connects `socket` to the first of `endpoints` that answers, each try on a fresh
// close-on-exec socket; the last try's error when none does ("not found" when there are
// none), with the socket closed.
boost::asio::awaitable<boost::system::error_code> connect_close_on_exec(
    boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::resolver::results_type endpoints);

}  // namespace vyr_core::sync
