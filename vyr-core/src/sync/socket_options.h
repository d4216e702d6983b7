#pragma once
// Options every sync socket gets, on both sides of the connection.

#include <boost/asio/ip/tcp.hpp>

namespace vyr_core::sync {

// TCP keep-alive: probes after 60 s idle, every 10 s, the link given up after 6 missed,
// so a peer that vanished without closing (a dropped link) ends its session in about
// two minutes instead of holding it open for ever. Failures are ignored: the session
// then only lacks the early end.
void enable_sync_keepalive(boost::asio::ip::tcp::socket& socket);

}  // namespace vyr_core::sync
