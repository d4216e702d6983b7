#pragma once
// The machine's interface addresses and the LAN address candidates made from them, from
// which a device picks the host it advertises.
//
// Pure ranking and filtering here; the query of the operating system lives in the
// platform's source file (net_interfaces_linux.cpp). Nothing is cached: every call asks
// the system afresh. All functions are safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vyr_core::sync {

// One address of one interface, as the system reports it; an interface with several
// addresses gives several entries.
struct InterfaceAddress {
  std::string interface_name;
  boost::asio::ip::address address;
};

struct LanAddressCandidate {
  std::string address;  // dotted decimal, or the compressed IPv6 form, no brackets or zone
  std::uint8_t interface_rank = 0;  // kind of interface judged by its name, lower preferred
  std::uint8_t address_class = 0;   // 0 to 5, kind of address, lower preferred
  std::string interface_name;
};

// The kind of interface from its name, ASCII-lowercased, tested in this order:
// 5 tunnels and VPNs ("vpn", "tun", "tap", "utun", "tailscale", "zerotier", "wg"),
// 4 virtual adapters ("vethernet", "docker", "veth", "br-", "vmnet", "vbox", "hyper-v",
// "wsl"), 0 wireless ("wi-fi", "wifi", "wlan", "wlp", "airport"), 1 wired (exactly "en0",
// or containing "ethernet", "eth", "enp", "eno", "ens"), 2 anything else.
std::uint8_t interface_name_rank(std::string_view interface_name);

// Nothing for addresses not usable on the LAN: IPv4 127.0.0.0/8, 0.0.0.0, 169.254.0.0/16;
// IPv6 ::, ::1, ff00::/8, fe80::/10. Otherwise a candidate whose class is 0 for
// 192.168.0.0/16, 1 for 172.16.0.0/12, 2 for 10.0.0.0/8, 3 for other IPv4, 4 for IPv6
// fc00::/7 and 5 for other IPv6.
std::optional<LanAddressCandidate> lan_address_candidate(std::string_view interface_name,
                                                         const boost::asio::ip::address& address);

// The candidates of the usable entries, in input order: no sorting, no deduplication.
std::vector<LanAddressCandidate> collect_network_interfaces(std::vector<InterfaceAddress> entries);

// Every address of every interface, both families, in the system's order; nothing when
// the system cannot be asked.
std::optional<std::vector<InterfaceAddress>> system_interface_addresses();

}  // namespace vyr_core::sync
