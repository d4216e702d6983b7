/*
 * Checks how an announcement derives its names, which TXT keys it accepts, and how it takes and
 * gives up a responder. The announcing tests pass in a factory that hands out fake responders and
 * keeps a reference to each, so a test can still inspect a responder after the announcement
 * holding it is gone. Results are read back from the fake's registered services, its released flag
 * and the captured log.
 */
#include "sync/discovery/mdns_announcement.h"

#include <gtest/gtest.h>

#include "fake_mdns.h"
#include "log.h"

namespace vyr_core::sync {
namespace {

using testing::FakeMdnsResponder;

TEST(BuildMdnsNames, ShortIdAndHostName) {
  // The instance name drops all but ASCII letters and digits, lowercases them and keeps eight,
  // falling back to "device" when none remain. The host name keeps the id's start as it is:
  // "3f-2a-9c-1e-7d" gives "3f2a9c1e" in one and "3f-2a-9c" in the other.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"3F2A9C1E-7D5B-4C3A-9E2F-A1B2C3D4E5F6", "Vyr 3f2a9c1e", "vyr-3F2A9C1E.local."},
      {"3f-2a-9c-1e-7d", "Vyr 3f2a9c1e", "vyr-3f-2a-9c.local."},
      {"abc", "Vyr abc", "vyr-abc.local."},
      {"-_.!?", "Vyr device", "vyr--_.!?.local."},
      {"", "Vyr device", "vyr-.local."},
      {"\xc3\xa9t\xc3\xa9-01", "Vyr t01", "vyr-\xc3\xa9t\xc3\xa9-01.local."},
  };
  for (auto [id, instance, host] : cases) {
    EXPECT_EQ(build_mdns_instance_name(id), instance) << id;
    EXPECT_EQ(build_mdns_host_name(id), host) << id;
  }
}

TEST(CheckMdnsTxtKey, RefusesNonAsciiAndEquals) {
  EXPECT_TRUE(check_mdns_txt_key("deviceId"));
  EXPECT_TRUE(check_mdns_txt_key("pairingMode"));
  EXPECT_EQ(check_mdns_txt_key("d\xc3\xa9vice").error().render(),
            "TXT property key d\xc3\xa9vice is not ASCII");
  EXPECT_EQ(check_mdns_txt_key("a=b").error().render(), "TXT property key a=b contains '='");
}

// The factory captures `this`, so a Fakes must stay in place for as long as its factory may be
// called.
struct Fakes {
  std::vector<std::shared_ptr<FakeMdnsResponder>> made;
  MdnsResponderFactory factory() {
    return [this]() -> Result<std::shared_ptr<MdnsResponder>> {
      made.push_back(std::make_shared<FakeMdnsResponder>());
      return made.back();
    };
  }
};

TEST(AnnounceSyncServiceMdns, RegistersOneServiceAndReleasesIt) {
  Fakes fakes;
  log::Capture cap;
  const std::string id = "3F2A9C1E-7D5B-4C3A-9E2F-A1B2C3D4E5F6";
  {
    auto a = announce_sync_service_mdns("127.0.0.1", 8765, id, "qr", fakes.factory());
    ASSERT_TRUE(a) << a.error().render();
    EXPECT_EQ(a->fullname, "Vyr 3f2a9c1e._vyr-sync._tcp.local.");
    auto reg = fakes.made.at(0)->registered();
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].service_type, "_vyr-sync._tcp.local.");
    EXPECT_EQ(reg[0].instance_name, "Vyr 3f2a9c1e");
    EXPECT_EQ(reg[0].host_name, "vyr-3F2A9C1E.local.");
    EXPECT_EQ(reg[0].address.to_string(), "127.0.0.1");
    EXPECT_EQ(reg[0].port, 8765);
    EXPECT_EQ(reg[0].txt,
              (std::map<std::string, std::string>{{"deviceId", id}, {"pairingMode", "qr"}}));
    EXPECT_FALSE(fakes.made[0]->released());
    // The announcement is still in scope here, so the flag turns true through the explicit call
    // and not through destruction.
    release_mdns_announcement(*a);
    EXPECT_TRUE(fakes.made[0]->released());
  }
  EXPECT_EQ(cap.texts(kMdnsLogTarget, log::Level::info),
            std::vector<std::string>{
                "mDNS announced as Vyr 3f2a9c1e._vyr-sync._tcp.local. on 127.0.0.1:8765"});
  {
    // No explicit release this time: leaving the scope must release the responder. It is the
    // factory's second, hence index 1 below.
    auto dropped = announce_sync_service_mdns("127.0.0.1", 8765, id, "request", fakes.factory());
    ASSERT_TRUE(dropped);
  }
  EXPECT_TRUE(fakes.made.at(1)->released());
}

TEST(AnnounceSyncServiceMdns, RefusesHostsThatAreNotAddresses) {
  // A host name, a bracketed IPv6 literal, a scoped one and an empty string: only a plain address
  // is accepted.
  for (const char* host : {"peer.local", "[::1]", "fe80::1%eth0", ""}) {
    Fakes fakes;
    auto a = announce_sync_service_mdns(host, 8765, "abc", "request", fakes.factory());
    ASSERT_FALSE(a) << host;
    EXPECT_TRUE(a.error().render().starts_with("parse advertised mDNS address: ")) << host;
    // The responder is made before the address is parsed, so at(0) finds one, but nothing was
    // registered on it.
    EXPECT_TRUE(fakes.made.at(0)->registered().empty());
  }
  auto broken = announce_sync_service_mdns(
      "127.0.0.1", 1, "abc", "request",
      []() -> Result<std::shared_ptr<MdnsResponder>> { return fail("no sockets"); });
  EXPECT_EQ(broken.error().render(), "create mDNS daemon: no sockets");
}

TEST(ReannounceSyncServiceMdns, ReleasesTheOldBeforeRegisteringTheNew) {
  Fakes fakes;
  std::optional<MdnsAnnouncement> slot;
  ASSERT_TRUE(
      reannounce_sync_service_mdns(slot, "127.0.0.1", 1, "abc", "request", fakes.factory()));
  ASSERT_TRUE(
      reannounce_sync_service_mdns(slot, "127.0.0.1", 2, "abc", "request", fakes.factory()));
  EXPECT_TRUE(fakes.made.at(0)->released());
  EXPECT_FALSE(fakes.made.at(1)->released());
  EXPECT_EQ(fakes.made[1]->registered().at(0).port, 2);
  // The old announcement is given up before the new one is known to work, so a failed call leaves
  // the slot empty instead of restoring port 2.
  EXPECT_FALSE(reannounce_sync_service_mdns(slot, "nope", 3, "abc", "request", fakes.factory()));
  EXPECT_FALSE(slot);
  EXPECT_TRUE(fakes.made[1]->released());
}

}  // namespace
}  // namespace vyr_core::sync
