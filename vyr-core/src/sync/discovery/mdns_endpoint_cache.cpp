/*
 * Keeps one endpoint per peer in a map, using instants passed in by the caller, so no timer runs
 * here: a stale entry stays until a lookup finds it or it is removed or replaced.
 */
#include "sync/discovery/mdns_endpoint_cache.h"

namespace vyr_core::sync {
namespace {

Clock::MonoTime::duration elapsed(Clock::MonoTime since, Clock::MonoTime now) {
  return now > since ? now - since : Clock::MonoTime::duration::zero();
}

}  // namespace

bool mdns_endpoint_cache_record(MdnsEndpointCache& cache, std::string_view peer_id,
                                std::string_view host, std::uint16_t port, Clock::MonoTime now) {
  if (port == 0) return false;
  auto it = cache.entries.find(std::string(peer_id));
  if (it != cache.entries.end()) {
    MdnsEndpoint& e = it->second;
    if (e.host == host && e.port == port) {
      // changed_at stays as it was, so repeated sightings do not postpone the moment another
      // endpoint may take over.
      e.last_seen = now;
      return false;
    }
    // Changed at 100 s, an entry refuses another endpoint at 129 s and yields at 130 s.
    if (elapsed(e.changed_at, now) < kMdnsEndpointChangeInterval) return false;
    e = MdnsEndpoint{std::string(host), port, now, now};
    return true;
  }
  cache.entries.emplace(std::string(peer_id), MdnsEndpoint{std::string(host), port, now, now});
  return true;
}

std::optional<MdnsEndpoint> mdns_endpoint_cache_get_fresh(MdnsEndpointCache& cache,
                                                          std::string_view peer_id,
                                                          Clock::MonoTime now) {
  auto it = cache.entries.find(std::string(peer_id));
  if (it == cache.entries.end()) return std::nullopt;
  // Exactly 300 s still counts as fresh.
  if (elapsed(it->second.last_seen, now) > kMdnsEndpointFreshFor) {
    cache.entries.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void mdns_endpoint_cache_remove(MdnsEndpointCache& cache, std::string_view peer_id) {
  cache.entries.erase(std::string(peer_id));
}

}  // namespace vyr_core::sync
