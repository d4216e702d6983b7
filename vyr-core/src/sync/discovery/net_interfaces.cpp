/*
 * Turns interface addresses into LAN candidates: addresses of no use to another machine are
 * dropped, the rest get a rank from the interface name and a class from the leading address bytes.
 * `collect_network_interfaces` passes each entry to `lan_address_candidate`, which ranks the name
 * and then branches on the address family. There is no shared state and no I/O, so a result
 * depends on the arguments alone.
 */
#include "sync/discovery/net_interfaces.h"

#include <algorithm>
#include <array>

namespace vyr_core::sync {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool excluded_v4(const std::array<unsigned char, 4>& b) {
  const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  return b[0] == 127 || unspecified || (b[0] == 169 && b[1] == 254);
}

std::uint8_t class_v4(const std::array<unsigned char, 4>& b) {
  if (b[0] == 192 && b[1] == 168) return 0;
  // The mask keeps the top four bits of the second byte, which gives the /12: 172.31 yields 0x1f &
  // 0xf0 = 0x10 and matches, 172.32 yields 0x20 and falls through to class 3.
  if (b[0] == 172 && (b[1] & 0xf0) == 0x10) return 1;
  if (b[0] == 10) return 2;
  return 3;
}

bool excluded_v6(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  // The /10 covers the top two bits of the second byte: febf yields 0xbf & 0xc0 = 0x80 and is
  // link-local, fec0 yields 0xc0 and is not.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return a.is_unspecified() || a.is_loopback() || b[0] == 0xff || link_local;
}

}  // namespace

std::uint8_t interface_name_rank(std::string_view interface_name) {
  std::string name(interface_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The order matters for names that fit two groups: "vethernet" also contains "eth", so moving
  // the wired test up would give it 1, not 4.
  if (contains_any(name, {"vpn", "tun", "tap", "utun", "tailscale", "zerotier", "wg"})) return 5;
  if (contains_any(name, {"vethernet", "docker", "veth", "br-", "vmnet", "vbox", "hyper-v", "wsl"}))
    return 4;
  if (contains_any(name, {"wi-fi", "wifi", "wlan", "wlp", "airport"})) return 0;
  if (name == "en0" || contains_any(name, {"ethernet", "eth", "enp", "eno", "ens"})) return 1;
  return 2;
}

std::optional<LanAddressCandidate> lan_address_candidate(std::string_view interface_name,
                                                         const boost::asio::ip::address& address) {
  LanAddressCandidate c{.interface_rank = interface_name_rank(interface_name),
                        .interface_name = std::string(interface_name)};
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    if (excluded_v4(b)) return std::nullopt;
    c.address_class = class_v4(b);
    c.address = address.to_v4().to_string();
  } else {
    const auto& v6 = address.to_v6();
    if (excluded_v6(v6)) return std::nullopt;
    const auto b = v6.to_bytes();
    // Clearing the lowest bit maps both 0xfc and 0xfd to 0xfc, which is the whole of fc00::/7.
    c.address_class = (b[0] & 0xfe) == 0xfc ? 4 : 5;
    // Without its zone: the text is advertised to other machines, where it means nothing.
    c.address = boost::asio::ip::make_address_v6(b).to_string();
  }
  return c;
}

std::vector<LanAddressCandidate> collect_network_interfaces(std::vector<InterfaceAddress> entries) {
  std::vector<LanAddressCandidate> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (auto c = lan_address_candidate(e.interface_name, e.address)) out.push_back(std::move(*c));
  return out;
}

}  // namespace vyr_core::sync
