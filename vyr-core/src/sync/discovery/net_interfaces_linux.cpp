/*
 * Asks the system for its interface list with `getifaddrs` and copies each IPv4 and IPv6 address,
 * with its interface name, into entries that own their data, so the list can be freed on return.
 */
#include "sync/discovery/net_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace vyr_core::sync {

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Owns the list from here on, so it is freed even if growing `out` throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // `getifaddrs` may list an interface with a null address, so this test must precede the read
    // of `sa_family`.
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold network byte order, so no swap is needed.
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.push_back({ifa->ifa_name, boost::asio::ip::address_v4(b)});
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.push_back({ifa->ifa_name, boost::asio::ip::address_v6(b, sin6->sin6_scope_id)});
    }
  }
  return out;
}

}  // namespace vyr_core::sync
