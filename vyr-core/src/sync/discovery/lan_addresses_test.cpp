/*
 * Pins the order of LAN addresses and the exact texts and endpoints made from hosts. Ranking runs
 * on invented adapters, so its results do not depend on the machine; only the test of the primary
 * host asks the real system. The other tests are tables of input and expected result.
 */
#include "sync/discovery/lan_addresses.h"

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

namespace ip = boost::asio::ip;
using Strings = std::vector<std::string>;

// Runs the collecting step as well as the ranking, so the tables also cover which addresses are
// left out and how adapter names are ranked.
Strings ranked(std::vector<InterfaceAddress> machine) {
  return rank_lan_addresses(collect_network_interfaces(std::move(machine)));
}

// This form of make_address throws on a malformed text, so a typing error in a table fails the
// test instead of passing as an odd address.
InterfaceAddress at(std::string name, const char* address) {
  return {std::move(name), ip::make_address(address)};
}

TEST(RankLanAddresses, OrdersByRankThenClassThenTextAndDropsAdjacentRepeats) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> machine;
    Strings expected;
  };
  const Case cases[] = {
      {"nothing usable",
       {at("lo", "127.0.0.1"), at("lo", "::1"), at("eth0", "169.254.1.1"), at("wlan0", "fe80::1")},
       {}},
      {"rank before class",
       {at("Ethernet", "10.0.0.5"), at("Wi-Fi", "192.168.1.20")},
       {"192.168.1.20", "10.0.0.5"}},
      {"class within one adapter",
       {at("Wi-Fi", "10.1.2.3"), at("Wi-Fi", "192.168.0.7")},
       {"192.168.0.7", "10.1.2.3"}},
      {"IPv4 before unique local before global",
       {at("wlan0", "2001:db8::9"), at("wlan0", "fd00::9"), at("wlan0", "192.168.1.9")},
       {"192.168.1.9", "fd00::9", "2001:db8::9"}},
      {"a wireless global IPv6 beats a wired private IPv4",
       {at("Ethernet", "192.168.1.2"), at("Wi-Fi", "2001:db8::1")},
       {"2001:db8::1", "192.168.1.2"}},
      {"virtual adapters come after every other",
       {at("vEthernet (WSL)", "172.20.0.1"), at("Realtek PCIe GbE Family Controller", "8.8.4.4"),
        at("Ethernet", "10.0.0.1")},
       {"10.0.0.1", "8.8.4.4", "172.20.0.1"}},
      {"texts compare bytewise",
       {at("eth0", "10.0.0.10"), at("eth0", "10.0.0.9"), at("eth0", "10.0.0.1")},
       {"10.0.0.1", "10.0.0.10", "10.0.0.9"}},
      {"one adapter reporting one address twice",
       {at("wlan0", "192.168.1.9"), at("wlan0", "192.168.1.9")},
       {"192.168.1.9"}},
      {"adjacent after sorting: listed once",
       {at("docker0", "192.168.1.9"), at("wlan0", "192.168.1.9")},
       {"192.168.1.9"}},
      {"something between: listed twice",
       {at("docker0", "192.168.1.9"), at("wlan0", "192.168.1.9"), at("eth0", "192.168.1.2")},
       {"192.168.1.9", "192.168.1.2", "192.168.1.9"}},
      {"only exactly 0.0.0.0 is excluded", {at("x", "0.0.0.0"), at("x", "0.0.0.1")}, {"0.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranked(c.machine), c.expected) << c.what;
}

TEST(PrimaryLanHost, IsTheBestAddressOfThisMachineOrLoopback) {
  const auto all = list_lan_addresses();
  const auto primary = primary_lan_host();
  // The adapters of the machine running the test are unknown, so the expectation is taken from the
  // list itself, and both outcomes are valid.
  if (all.empty()) {
    EXPECT_EQ(primary, "127.0.0.1");
  } else {
    EXPECT_EQ(primary, all.front());
  }
  // Loopback may appear only as the fallback, never in the list. Parsing also proves that each
  // entry is a well-formed address.
  for (const auto& a : all) EXPECT_FALSE(ip::make_address(a).is_loopback()) << a;
}

TEST(FormatUrlHost, BracketsIpv6AndEscapesItsZoneOnce) {
  // "[]" and "[[]]" become empty rather than staying bracketed, because brackets are put back only
  // around a text with a colon.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"peer.local", "peer.local"},
      {" peer.local\t", "peer.local"},
      {"", ""},
      {"[]", ""},
      {"[[]]", ""},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"[[fd00::5]]", "[fd00::5]"},
      {"fe80::1%eth0", "[fe80::1%25eth0]"},
      {"fe80::1%25eth0", "[fe80::1%25eth0]"},
      {"  [fe80::1%eth0] ", "[fe80::1%25eth0]"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(format_url_host(in), out) << in;
    // A host that was already formatted may be formatted again, so a second pass must add neither
    // brackets nor another "25".
    EXPECT_EQ(format_url_host(format_url_host(in)), out) << "idempotent: " << in;
  }
}

TEST(SyncWsUrl, FormatsHostPortAndPath) {
  const std::tuple<std::string_view, std::uint16_t, std::string_view, std::string_view> cases[] = {
      {"192.168.1.20", 8765, "sync", "ws://192.168.1.20:8765/sync"},
      {"fd00::5", 8765, "sync", "ws://[fd00::5]:8765/sync"},
      {"::1", 8765, "/sync", "ws://[::1]:8765/sync"},
      {"peer.local", 1, "//sync", "ws://peer.local:1/sync"},
      // The host is trimmed: a stored " 10.0.0.2 " still dials.
      {" 10.0.0.2 ", 8765, "sync", "ws://10.0.0.2:8765/sync"},
  };
  for (auto [host, port, path, url] : cases) EXPECT_EQ(sync_ws_url(host, port, path), url) << host;
}

TEST(WildcardListenAddrForHost, ListensOnTheFamilyOfTheAdvertisedHost) {
  // The flag says whether the IPv6 wildcard is expected. "]fd00::1[" counts as IPv6 because either
  // kind of bracket is stripped from either end.
  const std::pair<std::string_view, bool> cases[] = {
      {"[fd00::1]", true}, {"2001:db8::1", true},   {" ::1 ", true},
      {"]fd00::1[", true}, {"192.168.1.2", false},  {"peer.local", false},
      {"", false},         {"fe80::1%eth0", false}, {"not an address", false},
  };
  for (auto [host, v6] : cases) {
    auto ep = wildcard_listen_addr_for_host(host, 8765);
    EXPECT_EQ(ep.port(), 8765) << host;
    EXPECT_EQ(ep.address(),
              v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()))
        << host;
    // to_v6 throws on an IPv4 address, hence the condition. Scope 0 means the wildcard is tied to
    // no single interface.
    if (v6) {
      EXPECT_EQ(ep.address().to_v6().scope_id(), 0u);
    }
  }
}

}  // namespace
}  // namespace vyr_core::sync
