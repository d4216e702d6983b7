/*
 * Drives the endpoint cache with hand-picked instants instead of a real clock, so both time limits
 * are tested at their exact edges without waiting. Some tests also look into the entries map
 * directly, because a lookup may itself delete what it finds.
 */
#include "sync/discovery/mdns_endpoint_cache.h"

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;

Clock::MonoTime at(std::chrono::seconds s) { return Clock::MonoTime(s); }

TEST(MdnsEndpointCache, RecordsNewCandidatesAndLimitsHowOftenTheyChange) {
  MdnsEndpointCache cache;
  struct Step {
    const char* what;
    std::chrono::seconds now;
    const char* host;
    std::uint16_t port;
    bool stored;
    // Null means that no entry may exist after the step.
    const char* host_after;
    std::chrono::seconds last_seen_after;
  };
  // The steps share one cache and build on each other, so their order matters. The 30 s run from
  // the change at 100 s, not from the refresh at 105 s, which is why B is accepted at 130 s.
  const Step steps[] = {
      {"port 0 stores nothing", 0s, "10.0.0.1", 0, false, nullptr, 0s},
      {"a new peer's endpoint A", 100s, "10.0.0.1", 8765, true, "10.0.0.1", 100s},
      {"A again refreshes last_seen", 105s, "10.0.0.1", 8765, false, "10.0.0.1", 105s},
      {"B 10 s after A changed: A stays untouched", 110s, "10.0.0.2", 8765, false, "10.0.0.1",
       105s},
      {"another port is another endpoint", 120s, "10.0.0.1", 9000, false, "10.0.0.1", 105s},
      {"B 30 s after A changed replaces it", 130s, "10.0.0.2", 8765, true, "10.0.0.2", 130s},
      {"port 0 leaves the entry alone", 200s, "10.0.0.3", 0, false, "10.0.0.2", 130s},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(mdns_endpoint_cache_record(cache, "peer", s.host, s.port, at(s.now)), s.stored)
        << s.what;
    auto it = cache.entries.find("peer");
    if (!s.host_after) {
      EXPECT_EQ(it, cache.entries.end()) << s.what;
      continue;
    }
    ASSERT_NE(it, cache.entries.end()) << s.what;
    EXPECT_EQ(it->second.host, s.host_after) << s.what;
    EXPECT_EQ(it->second.last_seen, at(s.last_seen_after)) << s.what;
  }
  // The replacement at 130 s set this, and the port 0 sighting at 200 s did not move it.
  EXPECT_EQ(cache.entries.at("peer").changed_at, at(130s));
}

TEST(MdnsEndpointCache, InstantsBeforeTheLastChangeCountAsNoTimePassed) {
  MdnsEndpointCache cache;
  ASSERT_TRUE(mdns_endpoint_cache_record(cache, "peer", "10.0.0.1", 1, at(100s)));
  // The instant lies 100 s before the insertion and counts as 0 s elapsed, which is under the
  // change interval and also fresh for the lookup below.
  EXPECT_FALSE(mdns_endpoint_cache_record(cache, "peer", "10.0.0.2", 1, at(0s)));
  EXPECT_TRUE(mdns_endpoint_cache_get_fresh(cache, "peer", at(0s)));
}

TEST(MdnsEndpointCache, GetFreshKeepsEntriesHeardWithinFiveMinutes) {
  MdnsEndpointCache cache;
  EXPECT_FALSE(mdns_endpoint_cache_get_fresh(cache, "peer", at(0s)));
  ASSERT_TRUE(mdns_endpoint_cache_record(cache, "peer", "10.0.0.1", 8765, at(10s)));
  // Heard at 10 s, the entry is exactly 300 s old here and still returned. The lookup does not
  // refresh it, so one second later it is stale and gets erased.
  auto fresh = mdns_endpoint_cache_get_fresh(cache, "peer", at(310s));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (MdnsEndpoint{"10.0.0.1", 8765, at(10s), at(10s)}));
  EXPECT_FALSE(mdns_endpoint_cache_get_fresh(cache, "peer", at(311s)));
  EXPECT_TRUE(cache.entries.empty());
}

TEST(MdnsEndpointCache, RemoveDeletesOnlyThatPeer) {
  MdnsEndpointCache cache;
  // Removing an unknown peer does nothing, whether the map is empty, as here, or holds others, as
  // below.
  mdns_endpoint_cache_remove(cache, "absent");
  mdns_endpoint_cache_record(cache, "a", "10.0.0.1", 1, at(0s));
  mdns_endpoint_cache_record(cache, "b", "10.0.0.2", 1, at(0s));
  mdns_endpoint_cache_remove(cache, "a");
  mdns_endpoint_cache_remove(cache, "absent");
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_TRUE(cache.entries.contains("b"));
}

}  // namespace
}  // namespace vyr_core::sync
