#include "sync/sent_event_ids.h"

namespace vyr_core::sync {

std::size_t SentEventIds::UuidHash::operator()(const Uuid& u) const noexcept {
  // Identifiers need not be random (a store may number them): mix every bit in.
  std::uint64_t h = u.high * 0x9E3779B97F4A7C15ull ^ u.low;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lowercase hex only: every other text has an
// entry of its own, so "A..." and "a..." stay two identifiers.
bool SentEventIds::parse(std::string_view text, Uuid& out) {
  if (text.size() != 36) return false;
  std::uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    std::uint64_t& half = halves[digits / 16];
    half = half << 4 | v;
    ++digits;
  }
  out = {halves[0], halves[1]};
  return true;
}

void SentEventIds::insert(std::string_view event_id) {
  Uuid u;
  if (parse(event_id, u)) {
    uuids_.insert(u);
  } else {
    others_.emplace(event_id);
  }
}

bool SentEventIds::contains(std::string_view event_id) const {
  Uuid u;
  if (parse(event_id, u)) return uuids_.contains(u);
  return others_.find(event_id) != others_.end();
}

}  // namespace vyr_core::sync
