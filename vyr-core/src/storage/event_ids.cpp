#include "storage/event_ids.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vyr_core::storage {
namespace {

constexpr std::size_t kUuidChars = 36;
constexpr std::size_t kPrefetchAhead = 8;

// The value of each lower-case hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kNibble = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

// `digits` hexadecimal digits at p as a number; false when one is not a digit.
bool hex_run(const char* p, int digits, std::uint64_t& out) {
  int bad = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = kNibble[static_cast<unsigned char>(p[i])];
    bad |= v;  // only -1 sets the sign bit
    out = out << 4 | static_cast<std::uint64_t>(v & 0xF);
  }
  return bad >= 0;
}

// Spreads every bit of both halves over the whole word: generated identifiers often differ
// in a few low digits only.
std::uint64_t mix(const EventIdSet::Uuid& id) {
  std::uint64_t h = id.high ^ (id.low * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::optional<EventIdSet::Uuid> EventIdSet::uuid_of(std::string_view id) {
  if (id.size() != kUuidChars || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-')
    return std::nullopt;
  const char* p = id.data();
  Uuid out;
  const bool ok = hex_run(p, 8, out.high) && hex_run(p + 9, 4, out.high) &&
                  hex_run(p + 14, 4, out.high) && hex_run(p + 19, 4, out.low) &&
                  hex_run(p + 24, 12, out.low);
  if (!ok) return std::nullopt;
  return out;
}

std::size_t EventIdSet::slot_of(const Uuid& id) const {
  return static_cast<std::size_t>(mix(id) >> shift_);
}

bool EventIdSet::contains(std::string_view id) const {
  auto uuid = uuid_of(id);
  if (!uuid) return others_.contains(id);
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(*uuid);; i = (i + 1) & mask) {
    if (!used_[i]) return false;
    if (slots_[i] == *uuid) return true;
  }
}

void EventIdSet::grow_to(std::size_t slots) {
  std::vector<Uuid> old_slots = std::move(slots_);
  std::vector<std::uint8_t> old_used = std::move(used_);
  slots_.assign(slots, Uuid{});
  used_.assign(slots, 0);
  shift_ = 64 - std::countr_zero(slots);
  uuid_count_ = 0;
  for (std::size_t i = 0; i < old_slots.size(); ++i) {
    if (old_used[i]) insert_uuid(old_slots[i]);
  }
}

void EventIdSet::reserve(std::size_t n) {
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, n * 2));
  if (slots > slots_.size()) grow_to(slots);
}

bool EventIdSet::insert_uuid(const Uuid& id) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(id);; i = (i + 1) & mask) {
    if (!used_[i]) {
      slots_[i] = id;
      used_[i] = 1;
      ++uuid_count_;
      return true;
    }
    if (slots_[i] == id) return false;
  }
}

bool EventIdSet::insert(std::string_view id) {
  auto uuid = uuid_of(id);
  if (!uuid) return others_.emplace(id).second;
  reserve(uuid_count_ + 1);
  return insert_uuid(*uuid);
}

void EventIdSet::insert_all(std::span<const Uuid> ids) {
  reserve(uuid_count_ + ids.size());
  // The table is far larger than the caches: fetch each slot a few insertions ahead.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kPrefetchAhead < ids.size()) {
      const std::size_t ahead = slot_of(ids[i + kPrefetchAhead]);
      __builtin_prefetch(&slots_[ahead]);
      __builtin_prefetch(&used_[ahead]);
    }
    insert_uuid(ids[i]);
  }
}

bool EventIdSet::erase(std::string_view id) {
  auto uuid = uuid_of(id);
  if (!uuid) {
    auto it = others_.find(id);
    if (it == others_.end()) return false;
    others_.erase(it);
    return true;
  }
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(*uuid);
  for (;; i = (i + 1) & mask) {
    if (!used_[i]) return false;
    if (slots_[i] == *uuid) break;
  }
  // Shift back the entries after the hole that probed past it, so that no probe stops
  // early at the emptied slot.
  for (std::size_t j = (i + 1) & mask; used_[j]; j = (j + 1) & mask) {
    const std::size_t home = slot_of(slots_[j]);
    // Whether `home` lies cyclically outside (i, j]: the entry may move back to i.
    const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  used_[i] = 0;
  --uuid_count_;
  return true;
}

bool operator==(const EventIdSet& a, const std::unordered_set<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(b.begin(), b.end(), [&](const std::string& id) { return a.contains(id); });
}

}  // namespace vyr_core::storage
