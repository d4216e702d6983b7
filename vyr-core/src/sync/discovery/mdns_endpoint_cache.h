#pragma once
// Candidate endpoints heard by mDNS: per paired device, the address at which it was last
// heard when that differs from its configured endpoint. Owned by the discovery supervisor,
// consulted by every peer supervisor, in memory only.
//
// Not thread-safe by itself: its users share it behind one async lock, taken for one
// operation at a time. Instants are monotonic; durations between two of them saturate at 0.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wall_clock.h"

namespace vyr_core::sync {

// A candidate may change at most this often, so a flapping peer cannot bounce its
// supervisor between addresses.
inline constexpr std::chrono::seconds kMdnsEndpointChangeInterval{30};
// A candidate not heard for longer is stale.
inline constexpr std::chrono::seconds kMdnsEndpointFreshFor{300};

struct MdnsEndpoint {
  std::string host;
  std::uint16_t port = 0;
  Clock::MonoTime changed_at;  // inserted or last replaced
  Clock::MonoTime last_seen;

  friend bool operator==(const MdnsEndpoint&, const MdnsEndpoint&) = default;
};

struct MdnsEndpointCache {
  std::unordered_map<std::string, MdnsEndpoint> entries;  // by peer (device) id
};

// Records a sighting; true when it stored a new candidate. Port 0 stores nothing. The same
// host and port refresh last_seen. Another host or port replaces the entry only once 30 s
// have passed since it changed, else nothing is touched.
bool mdns_endpoint_cache_record(MdnsEndpointCache& cache, std::string_view peer_id,
                                std::string_view host, std::uint16_t port, Clock::MonoTime now);

// A copy of the peer's entry when it was heard at most 300 s ago; an older one is deleted.
std::optional<MdnsEndpoint> mdns_endpoint_cache_get_fresh(MdnsEndpointCache& cache,
                                                          std::string_view peer_id,
                                                          Clock::MonoTime now);

void mdns_endpoint_cache_remove(MdnsEndpointCache& cache, std::string_view peer_id);

}  // namespace vyr_core::sync
