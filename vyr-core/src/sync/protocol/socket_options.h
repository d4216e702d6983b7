#pragma once
// Options every sync socket gets, on both sides of the connection.

#include <boost/asio/ip/tcp.hpp>

namespace vyr_core::sync {

// TCP keep-alive: probes after 60 s idle, every 10 s, the link given up after 6 missed,
// so a peer that vanished without closing (a dropped link) ends its session in about
// two minutes instead of holding it open for ever. Failures are ignored: the session
// then only lacks the early end.
void enable_sync_keepalive(boost::asio::ip::tcp::socket& socket);

// TCP_NODELAY: each frame goes out when written. With Nagle's rule a small frame (an
// acknowledgement) written while the last one is unacknowledged waits for the peer's
// delayed ACK, which stalls a catch-up for tens of milliseconds at a time. A failure is
// ignored: the link still works, only slower.
void enable_sync_no_delay(boost::asio::ip::tcp::socket& socket);

}  // namespace vyr_core::sync
