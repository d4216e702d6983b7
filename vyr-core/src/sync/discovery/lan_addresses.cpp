/*
 * Ranks this machine's addresses and turns hosts into URL and listener form. The system's entries
 * are filtered into candidates, sorted and stripped of neighbouring repeats; the first one left is
 * the host to advertise. The text functions stand apart from that path and accept hosts with
 * spaces or brackets around them.
 */
#include "sync/discovery/lan_addresses.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "text/utf8.h"

namespace vyr_core::sync {
namespace {

namespace ip = boost::asio::ip;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Replacing "%" with "%25" would otherwise find its
  // own "%" again and never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::vector<std::string> rank_lan_addresses(std::vector<LanAddressCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.interface_rank, a.address_class, a.address, a.interface_name) <
           std::tie(b.interface_rank, b.address_class, b.address, b.interface_name);
  });
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (auto& c : candidates)
    if (out.empty() || out.back() != c.address) out.push_back(std::move(c.address));
  return out;
}

std::vector<std::string> list_lan_addresses() {
  auto entries = system_interface_addresses();
  // A failed query looks the same to callers as a machine without usable addresses.
  if (!entries) return {};
  return rank_lan_addresses(collect_network_interfaces(std::move(*entries)));
}

std::string primary_lan_host() {
  auto addresses = list_lan_addresses();
  return addresses.empty() ? std::string("127.0.0.1") : std::move(addresses.front());
}

std::string format_url_host(std::string_view host) {
  std::string_view h = trim_white_space(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (h.find(':') == std::string_view::npos) return std::string(h);
  std::string v6(h);
  // Unescaping first brings both spellings to a bare "%", so "fe80::1%25eth0" does not end up with
  // "%2525".
  replace_all(v6, "%25", "%");
  replace_all(v6, "%", "%25");
  return fmt::format("[{}]", v6);
}

std::string sync_ws_url(std::string_view host, std::uint16_t port, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("ws://{}:{}/{}", format_url_host(host), port, path);
}

ip::tcp::endpoint wildcard_listen_addr_for_host(std::string_view host, std::uint16_t port) {
  std::string_view h = trim_white_space(host);
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!h.empty() && bracket(h.front())) h.remove_prefix(1);
  while (!h.empty() && bracket(h.back())) h.remove_suffix(1);
  boost::system::error_code ec;
  // The parser may accept an address with a zone, so the zone is looked for in the text itself:
  // "fe80::1%eth0" listens on 0.0.0.0.
  const bool zoned = h.find('%') != std::string_view::npos;
  auto address = ip::make_address(std::string(h), ec);
  if (!ec && !zoned && address.is_v6()) return {ip::address_v6::any(), port};
  return {ip::address_v4::any(), port};
}

}  // namespace vyr_core::sync
