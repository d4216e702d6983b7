#pragma once
// The hybrid logical clock that stamps and orders every event.
//
// A stamp is (physicalMs, logical, nodeId): the issuing device's wall clock in milliseconds
// since the Unix epoch (or a later time it had already seen on another stamp), a counter
// ordering stamps of one millisecond, and the issuing device's identifier. Stamps form one
// total order that agrees with cause and effect: a device that has seen a stamp issues only
// greater ones, whatever its wall clock says.
//
// Nothing here reads the time: every operation takes `now` from its caller (whole
// milliseconds since the epoch, 0 before it), so a caller that tests a received stamp and
// then observes it passes the same `now` to both.
//
// JSON: the object {"physicalMs":..,"logical":..,"nodeId":..} in that order as text, with
// sorted keys ("logical", "nodeId", "physicalMs") when built as a value; read from an object
// in any order or from the array [physicalMs, logical, nodeId]. All three keys are required.
// Readers check JSON kinds and ranges only; the acceptance test judges the values.

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/helpers.h"
#include "json/record.h"

namespace vyr_core {

struct HlcTimestamp {
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string nodeId;

  friend bool operator==(const HlcTimestamp&, const HlcTimestamp&) = default;
};

constexpr auto json_record(json::Tag<HlcTimestamp>) {
  return json::record<HlcTimestamp>("HlcTimestamp",
                                    json::required("physicalMs", &HlcTimestamp::physicalMs),
                                    json::required("logical", &HlcTimestamp::logical),
                                    json::required("nodeId", &HlcTimestamp::nodeId));
}

// The order of stamps: physicalMs, then logical (both signed), then nodeId byte by byte as
// unsigned bytes, a prefix first. Equal only when all three fields are.
std::strong_ordering hlc_timestamp_compare(const HlcTimestamp& a, const HlcTimestamp& b);

// Raises `mark` to `to` when it is unset or lower: true when it moved.
bool hlc_timestamp_advance(std::optional<HlcTimestamp>& mark, const HlcTimestamp& to);

// The process's clock: this device's identifier and the last stamp it issued or reached by
// observing, behind a lock. One per process, shared by reference; any thread may tick or
// observe. The lock is held for a few instructions only and never across a suspension.
class HlcClock {
 public:
  // `last` is the greatest stamp already in the event store, absent when it holds none; it
  // may carry another device's nodeId, which tick and observe never read.
  HlcClock(std::string node_id, std::optional<HlcTimestamp> last);
  HlcClock(const HlcClock&) = delete;
  HlcClock& operator=(const HlcClock&) = delete;

  const std::string& node_id() const { return node_id_; }
  // A copy of the current last stamp.
  std::optional<HlcTimestamp> last() const;

 private:
  friend HlcTimestamp hlc_clock_tick(HlcClock& clock, std::int64_t now);
  friend void hlc_clock_observe(HlcClock& clock, const HlcTimestamp& remote, std::int64_t now);

  const std::string node_id_;
  mutable std::mutex mutex_;
  std::optional<HlcTimestamp> last_;
};

// The stamp for a local event after `last`: (now, 0) when now is past last's physical time,
// else (last.physicalMs, last.logical + 1); without `last`, as if it were (0, 0). When the
// counter cannot grow it moves to (physicalMs + 1, 0), so the result is always greater than
// `last` and its counter never negative. Carries `node_id`. Pure.
HlcTimestamp hlc_next_local(const std::optional<HlcTimestamp>& last, std::int64_t now,
                            std::string_view node_id);

// Issues the stamp for an event recorded on this device and remembers it as last: every
// stamp it returns is unique in the process and greater than all the clock issued or
// observed before. Cannot fail.
HlcTimestamp hlc_clock_tick(HlcClock& clock, std::int64_t now);

// Moves the clock past a stamp received from elsewhere: last becomes greater than both the
// old last and `remote` (the remote nodeId plays no part). Accepts every stamp: callers
// run hlc_timestamp_is_acceptable first. Cannot fail.
void hlc_clock_observe(HlcClock& clock, const HlcTimestamp& remote, std::int64_t now);

// The acceptance test for a stamp from another device, a backup or a peer's request:
// physicalMs >= 0, logical >= 0, nodeId not blank (Unicode white space trimmed), and
// physicalMs at most five minutes (300000 ms) ahead of `now`. Old stamps pass.
bool hlc_timestamp_is_acceptable(const HlcTimestamp& t, std::int64_t now);

// JSON forms. The text writers append to `out`; the pretty one lays the object out at the
// writer's depth. Readers give the record errors of the JSON layer.
void hlc_timestamp_write_json(const HlcTimestamp& t, std::string& out);
void hlc_timestamp_write_json_pretty(const HlcTimestamp& t, json::PrettyWriter& w);
json::Value hlc_timestamp_to_json_value(const HlcTimestamp& t);
// Reads one stamp from JSON text at the reader's position (false: the reader holds the error).
bool hlc_timestamp_visit_json(json::TextReader& r, HlcTimestamp& out);
Result<HlcTimestamp> hlc_timestamp_from_json_value(const json::Value& v);
Result<HlcTimestamp> hlc_timestamp_from_content(const json::Content& c);
// Optional stamps: null is absent (a missing key is the containing record's business).
bool optional_hlc_timestamp_from_json(json::TextReader& r, std::optional<HlcTimestamp>& out);
Result<std::optional<HlcTimestamp>> optional_hlc_timestamp_from_content(const json::Content& c);
// Puts the value form of the stamp into an object value under `key`.
void json_value_put_hlc_timestamp(json::Value& object, std::string_view key, const HlcTimestamp& t);

}  // namespace vyr_core
