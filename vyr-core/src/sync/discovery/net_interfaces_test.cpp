/*
 * Checks the name ranking, the address filter and the collecting of candidates against fixed
 * tables, then runs the real system query once. The tables carry the expected values, many of them
 * at the edges of a range or where two name groups overlap. The last test depends on the machine
 * it runs on, so it checks general properties and no particular address.
 */
#include "sync/discovery/net_interfaces.h"

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

namespace ip = boost::asio::ip;

TEST(InterfaceNameRank, FollowsTheNameTableInItsOrder) {
  // Rows cover letter case, names that fit two groups and names that fit none. "en1" gets 2
  // because only the exact name "en0" counts as wired, and the empty name also falls through to 2.
  const std::pair<std::string_view, int> cases[] = {
      {"Wi-Fi", 0},
      {"WLAN 2", 0},
      {"wlp3s0", 0},
      {"AirPort", 0},
      {"Ethernet", 1},
      {"EN0", 1},
      {"eth0", 1},
      {"enp0s31f6", 1},
      {"eno1", 1},
      {"ens33", 1},
      {"Realtek PCIe GbE Family Controller", 2},
      {"Local Area Connection* 10", 2},
      {"en1", 2},
      {"lo", 2},
      {"", 2},
      {"vEthernet (WSL)", 4},  // "eth" too, but the virtual test comes first
      {"docker0", 4},
      {"veth1a2b", 4},
      {"br-0f1e2d", 4},
      {"VirtualBox Host-Only Network", 2},
      {"vboxnet0", 4},
      {"TAP-Windows Adapter V9", 5},
      {"Wintun Userspace Tunnel", 5},
      {"tailscale0", 5},
      {"ZeroTier One", 5},
      {"wg0", 5},
      {"utun3", 5},
      {"OpenVPN Wi-Fi", 5},  // tunnels win over wireless
  };
  for (auto [name, rank] : cases) EXPECT_EQ(interface_name_rank(name), rank) << name;
}

TEST(LanAddressCandidate, ExcludesAddressesUnusableOnTheLan) {
  for (const char* text : {"169.254.10.10", "0.0.0.0", "127.0.0.1", "127.5.5.5", "::", "::1",
                           "ff02::1", "fe80::1", "febf::1"}) {
    EXPECT_FALSE(lan_address_candidate("Wi-Fi", ip::make_address(text))) << text;
  }
}

TEST(LanAddressCandidate, ClassifiesAndFormatsTheRest) {
  const std::tuple<std::string_view, std::string_view, int> cases[] = {
      {"192.168.1.20", "192.168.1.20", 0},
      {"192.169.0.1", "192.169.0.1", 3},
      {"172.16.0.1", "172.16.0.1", 1},
      {"172.31.255.255", "172.31.255.255", 1},
      {"172.15.0.1", "172.15.0.1", 3},
      {"172.32.0.1", "172.32.0.1", 3},
      {"10.0.0.5", "10.0.0.5", 2},
      {"0.0.0.1", "0.0.0.1", 3},
      {"8.8.8.8", "8.8.8.8", 3},
      {"fd00::9", "fd00::9", 4},
      {"fc00::1", "fc00::1", 4},
      {"2001:0db8:0000:0000:0000:0000:0000:0009", "2001:db8::9", 5},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 5},
      {"fec0::1", "fec0::1", 5},  // outside fe80::/10
  };
  for (auto [in, text, cls] : cases) {
    auto c = lan_address_candidate("eth0", ip::make_address(in));
    // Stops the test here on an empty result, since the next lines dereference it.
    ASSERT_TRUE(c) << in;
    EXPECT_EQ(c->address, text);
    EXPECT_EQ(c->address_class, cls) << in;
    EXPECT_EQ(c->interface_rank, 1);
    EXPECT_EQ(c->interface_name, "eth0");
  }
  // A zone belongs to this machine only and is not part of the advertised text.
  auto scoped =
      lan_address_candidate("wlan0", ip::address_v6(ip::make_address_v6("fd00::1").to_bytes(), 3));
  ASSERT_TRUE(scoped);
  // The input had scope 3, so a "%3" suffix would appear here if the address were printed without
  // being rebuilt from its bytes.
  EXPECT_EQ(scoped->address, "fd00::1");
}

// Joins address and interface into one string, so a single comparison shows order, dropped entries
// and kept duplicates.
std::vector<std::string> addresses_of(const std::vector<LanAddressCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.address + "@" + c.interface_name);
  return out;
}

TEST(CollectNetworkInterfaces, KeepsUsableEntriesInTheSystemsOrder) {
  EXPECT_TRUE(collect_network_interfaces({}).empty());
  EXPECT_TRUE(collect_network_interfaces({{"lo", ip::make_address("127.0.0.1")},
                                          {"lo", ip::make_address("::1")},
                                          {"wlan0", ip::make_address("fe80::1")},
                                          {"eth0", ip::make_address("169.254.3.4")}})
                  .empty());

  // Seven entries go in and five come out: the loopback and the link-local fe80::9 are dropped,
  // and the others keep their relative order although their ranks and classes differ.
  auto machine = collect_network_interfaces({
      {"docker0", ip::make_address("172.17.0.1")},
      {"lo", ip::make_address("127.0.0.1")},
      {"wlp2s0", ip::make_address("192.168.1.9")},
      {"enp3s0", ip::make_address("10.0.0.5")},
      {"wlp2s0", ip::make_address("fe80::9")},
      {"wlp2s0", ip::make_address("2001:db8::9")},
      {"enp3s0", ip::make_address("192.168.1.9")},  // the same address twice stays twice
  });
  EXPECT_EQ(addresses_of(machine),
            (std::vector<std::string>{"172.17.0.1@docker0", "192.168.1.9@wlp2s0", "10.0.0.5@enp3s0",
                                      "2001:db8::9@wlp2s0", "192.168.1.9@enp3s0"}));
  // An assertion, because the lines below index up to element 3.
  ASSERT_EQ(machine.size(), 5u);
  EXPECT_EQ(machine[0].interface_rank, 4);
  EXPECT_EQ(machine[0].address_class, 1);
  EXPECT_EQ(machine[1].interface_rank, 0);
  EXPECT_EQ(machine[2].interface_rank, 1);
  EXPECT_EQ(machine[3].address_class, 5);
}

TEST(SystemInterfaceAddresses, ListsThisMachinesAddresses) {
  auto entries = system_interface_addresses();
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.interface_name.empty());
  // Feeds the real list through the filter; a machine with no usable address gives an empty loop
  // and still passes.
  for (const auto& c : collect_network_interfaces(*entries)) {
    EXPECT_FALSE(ip::make_address(c.address).is_loopback()) << c.address;
  }
}

}  // namespace
}  // namespace vyr_core::sync
