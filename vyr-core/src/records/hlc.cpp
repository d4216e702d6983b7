/*
 * Computes stamps that grow even when the wall clock stalls or runs back, and keeps the latest one
 * in a clock shared between threads. Tick and observe each take the clock's lock, pick a physical
 * time and a 64-bit counter from the last stamp and the caller's time, and store what make_stamp
 * narrows to 32 bits. Ordering, acceptance and mark raising are free functions that touch no
 * clock, so a received stamp has to be tested before it is observed. The JSON functions hand over
 * to the record codec.
 */
#include "records/hlc.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "text/utf8.h"

namespace vyr_core {
namespace {

constexpr std::int64_t kMaxPhysical = std::numeric_limits<std::int64_t>::max();
// Held in 64 bits so that a counter of 2147483647 can be raised to 2147483648 and compared with
// this limit before it is narrowed.
constexpr std::int64_t kMaxLogical = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxAheadMs = 300000;

// (physical, logical) with the counter checked: a counter past the 32-bit range would
// wrap negative and every device would refuse the stamp, so the stamp moves to the next
// millisecond instead, which is still greater. At the very end of time there is no greater
// pair; the stamp stays at the top rather than overflow.
HlcTimestamp make_stamp(std::int64_t physical, std::int64_t logical, std::string_view node_id) {
  if (logical > kMaxLogical) {
    if (physical < kMaxPhysical) {
      ++physical;
      logical = 0;
    } else {
      logical = kMaxLogical;
    }
  }
  return {physical, static_cast<std::int32_t>(logical), std::string(node_id)};
}

}  // namespace

bool hlc_timestamp_advance(std::optional<HlcTimestamp>& mark, const HlcTimestamp& to) {
  // An equal stamp leaves the mark alone. With the same time and counter, a greater nodeId still
  // moves it.
  if (mark && hlc_timestamp_compare(to, *mark) <= 0) return false;
  mark = to;
  return true;
}

std::strong_ordering hlc_timestamp_compare(const HlcTimestamp& a, const HlcTimestamp& b) {
  if (auto c = a.physicalMs <=> b.physicalMs; c != 0) return c;
  if (auto c = a.logical <=> b.logical; c != 0) return c;
  // char_traits<char> compares as unsigned char, a prefix first.
  return std::string_view(a.nodeId) <=> std::string_view(b.nodeId);
}

HlcClock::HlcClock(std::string node_id, std::optional<HlcTimestamp> last)
    : node_id_(std::move(node_id)), last_(std::move(last)) {}

std::optional<HlcTimestamp> HlcClock::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

HlcTimestamp hlc_next_local(const std::optional<HlcTimestamp>& last, std::int64_t now,
                            std::string_view node_id) {
  std::int64_t p = last ? last->physicalMs : 0;
  std::int64_t l = last ? last->logical : 0;
  // Strictly greater: when now equals p, restarting at counter 0 could repeat or undercut the last
  // stamp. Last (1000, 7) at now 1000 gives (1000, 8), at 1001 gives (1001, 0).
  if (now > p) return make_stamp(now, 0, node_id);
  return make_stamp(p, l + 1, node_id);
}

HlcTimestamp hlc_clock_tick(HlcClock& clock, std::int64_t now) {
  std::lock_guard lock(clock.mutex_);
  // Reading last_ and storing the new stamp happen under one lock; otherwise two threads could
  // start from the same last and issue equal stamps.
  HlcTimestamp next = hlc_next_local(clock.last_, now, clock.node_id_);
  clock.last_ = next;
  return next;
}

void hlc_clock_observe(HlcClock& clock, const HlcTimestamp& remote, std::int64_t now) {
  std::lock_guard lock(clock.mutex_);
  std::int64_t p = clock.last_ ? clock.last_->physicalMs : 0;
  std::int64_t l = clock.last_ ? clock.last_->logical : 0;
  std::int64_t rp = remote.physicalMs;
  std::int64_t rl = remote.logical;
  std::int64_t m = std::max({now, p, rp});
  // Stays 0 when now alone is the greatest time: last (1000, 3), remote (1500, 4), now 3000 gives
  // (3000, 0).
  std::int64_t logical = 0;
  // The tie has to be tested first, since the next branch would also match it and ignore the
  // remote counter. Counters 3 and 5 at time 1000 give 6.
  if (m == p && m == rp) {
    logical = std::max(l, rl) + 1;
  } else if (m == p) {
    logical = l + 1;
  } else if (m == rp) {
    logical = rl + 1;
  }
  clock.last_ = make_stamp(m, logical, clock.node_id_);
}

bool hlc_timestamp_is_acceptable(const HlcTimestamp& t, std::int64_t now) {
  if (t.physicalMs < 0 || t.logical < 0 || is_blank(t.nodeId)) return false;
  // The limit is tested by subtraction because now + kMaxAheadMs would overflow near the top of
  // the range; there the bound becomes the maximum itself.
  std::int64_t bound = now > kMaxPhysical - kMaxAheadMs ? kMaxPhysical : now + kMaxAheadMs;
  return t.physicalMs <= bound;
}

void hlc_timestamp_write_json(const HlcTimestamp& t, std::string& out) { json::write(t, out); }

void hlc_timestamp_write_json_pretty(const HlcTimestamp& t, json::PrettyWriter& w) {
  json::Codec<HlcTimestamp>::write_pretty(t, w);
}

json::Value hlc_timestamp_to_json_value(const HlcTimestamp& t) { return json::to_value(t); }

bool hlc_timestamp_visit_json(json::TextReader& r, HlcTimestamp& out) {
  return json::Codec<HlcTimestamp>::read(r, out);
}

Result<HlcTimestamp> hlc_timestamp_from_json_value(const json::Value& v) {
  return json::from_value<HlcTimestamp>(v);
}

Result<HlcTimestamp> hlc_timestamp_from_content(const json::Content& c) {
  return json::from_content<HlcTimestamp>(c);
}

bool optional_hlc_timestamp_from_json(json::TextReader& r, std::optional<HlcTimestamp>& out) {
  return json::Codec<std::optional<HlcTimestamp>>::read(r, out);
}

Result<std::optional<HlcTimestamp>> optional_hlc_timestamp_from_content(const json::Content& c) {
  return json::from_content<std::optional<HlcTimestamp>>(c);
}

void json_value_put_hlc_timestamp(json::Value& object, std::string_view key,
                                  const HlcTimestamp& t) {
  json::json_value_put(object, key, t);
}

}  // namespace vyr_core
