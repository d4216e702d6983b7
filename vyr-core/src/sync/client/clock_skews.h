#pragma once
// What client sessions learnt of peers whose clock disagrees with this device's by more
// than the five minutes a stamp may lead: who refused whose events, by how much, and the
// earliest event that waits. Kept per peer for the interface and the command line to word;
// the events themselves stay in the store, the watermarks stop below them, and a later
// session offers them again once the clocks allow. Any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/hlc.h"

namespace vyr_core::sync {

enum class ClockSkewDirection {
  kAhead,   // this device's clock is ahead: the peer refused our events as future
  kBehind,  // this device's clock is behind: we refused the peer's events as future
};

struct ClockSkewRefusal {
  ClockSkewDirection direction = ClockSkewDirection::kAhead;
  // How far the clocks disagree, in ms, as far as this device can tell. kBehind: the lead
  // of the peer's refused event over this device's clock when it arrived (the largest such
  // lead of the session). kAhead: none, the peer's clock is never on the wire; the peer
  // refused only because the lead was over five minutes.
  std::optional<std::int64_t> skewMs;
  std::string peerName;  // the name the peer announced in its Welcome, else its label
  // The earliest refused event's stamp: the events from it on wait until the refusing
  // side's clock is within five minutes of it. None when a refusal could not be matched to
  // an event this session sent.
  std::optional<HlcTimestamp> earliestWaiting;
  std::int64_t recordedAt = 0;  // wall clock (ms) of the session's first refusal
};

class PeerClockSkews {
 public:
  // Merges a refusal into the peer's record: the earlier waiting stamp, the larger skew,
  // the first recordedAt stay; a refusal in the other direction replaces the record.
  void record(std::string_view peer_id, const ClockSkewRefusal& refusal);
  // Forgets the peer's record; a session does so once its peer has welcomed it, so the
  // record always tells of the peer's latest session.
  void clear(std::string_view peer_id);
  std::optional<ClockSkewRefusal> of(std::string_view peer_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClockSkewRefusal, std::less<>> by_peer_;
};

}  // namespace vyr_core::sync
