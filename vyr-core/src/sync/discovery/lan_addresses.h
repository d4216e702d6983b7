#pragma once
// The device's own LAN addresses in order of preference, the one it advertises, and the
// address texts of sync URLs and of the server's listener.
//
// Nothing is cached: every call of list_lan_addresses or primary_lan_host asks the system
// afresh, so the advertised host follows adapter changes. Every function is synchronous,
// never fails and is safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "sync/discovery/net_interfaces.h"

namespace vyr_core::sync {

// The addresses of `candidates`, best first: sorted stably by interface rank, address
// class, address text and interface name (texts bytewise), then with each address that
// repeats the one kept just before it dropped. Equal addresses that other entries sort
// between stay twice.
std::vector<std::string> rank_lan_addresses(std::vector<LanAddressCandidate> candidates);

// The ranked usable addresses of this machine; empty when the system cannot be asked.
std::vector<std::string> list_lan_addresses();

// The first of list_lan_addresses, or "127.0.0.1" when there is none.
std::string primary_lan_host();

// The host as it stands inside a URL: trimmed, outer brackets taken off, and an IPv6
// address (any text with ':') bracketed with its zone escaped as "%25". Idempotent:
// "fe80::1%eth0" and "[fe80::1%25eth0]" both give "[fe80::1%25eth0]"; "" stays "".
std::string format_url_host(std::string_view host);

// "ws://<format_url_host(host)>:<port>/<path without its leading slashes>".
std::string sync_ws_url(std::string_view host, std::uint16_t port, std::string_view path);

// [::]:port when the trimmed, unbracketed host is an IPv6 address without a zone, else
// 0.0.0.0:port (IPv4, names, zoned or unparsable texts, ""): one family, never both.
boost::asio::ip::tcp::endpoint wildcard_listen_addr_for_host(std::string_view host,
                                                             std::uint16_t port);

}  // namespace vyr_core::sync
