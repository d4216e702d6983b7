#pragma once
// What the outbound sessions of this process came to with each peer, kept by the sessions
// and supervisors themselves: a reader that reports a sync window (the command line's
// `sync`) must not depend on notices, which a busy bus drops (one per stored event).
//
// "Synced" is judged by what this side can know, since the wire has no end-of-catch-up
// marker: the latest session got past its handshake, its catch-up pass ran to its end,
// every event it wrote was acknowledged, and the peer sent no event during the window's
// last quiet period. Any thread; each call takes the record's own mutex briefly.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wall_clock.h"

namespace vyr_core::sync {

// One session's tally, from its handshake to its end.
struct PeerSessionTally {
  std::uint64_t written = 0;       // events written to the peer
  std::uint64_t acknowledged = 0;  // Acks it sent for events of this session
  // A catch-up pass is due (the first follows the handshake) or under way, not yet run to
  // its end.
  bool catching_up = false;
  // Monotonic times of the handshake and of the last event the peer sent (stored or already
  // held): a peer is quiet once neither is recent, since one just welcomed may not have
  // begun its catch-up yet.
  Clock::MonoTime began_at{};
  std::optional<Clock::MonoTime> last_event_at;
};

struct PeerSyncOutcome {
  bool handshaken = false;               // some session got past its handshake
  std::uint64_t acknowledged_total = 0;  // over every session
  std::uint64_t received_total = 0;      // events stored from the peer, every session
  PeerSessionTally latest;               // the latest session past its handshake
  // The last attempt's failure in the words the person is shown; none after a success.
  std::optional<std::string> failure;
  // A clock skew that kept events back in the latest session, in words (clock_skew_words.h);
  // the caller adds it from the sessions' clock skew record.
  std::optional<std::string> clock_skew;
};

// A window's end judged for one peer, and the words for it: "synced, 3 events sent, 1 event
// received", "not fully synced: 4200 of 10000 events sent, 0 events received", "not fully
// synced: still receiving, ...", "not fully synced: <clock skew>; 0 events sent, ...",
// "not synced: <failure>"; a failure after a session got
// through is added as "; then: <failure>". The failure text is the peer's or the network's:
// the caller makes it harmless for where it shows it.
struct SyncVerdict {
  bool synced = false;
  std::string text;
};

// A peer that sent nothing for this long before a window's end had nothing more to send.
inline constexpr std::chrono::seconds kQuietBeforeSynced{2};

// `window_end`: the monotonic time the window ended.
SyncVerdict judge_sync_outcome(const PeerSyncOutcome& o, Clock::MonoTime window_end);

class SyncOutcomes {
 public:
  // A session got past its handshake: its own tally begins, its first catch-up due.
  void session_began(std::string_view peer, Clock::MonoTime now);
  void wrote(std::string_view peer, std::uint64_t events);
  void acknowledged(std::string_view peer, std::uint64_t events);
  // `events` arrived, `stored` of them new to this store.
  void received(std::string_view peer, std::uint64_t events, std::uint64_t stored,
                Clock::MonoTime now);
  void catch_up(std::string_view peer, bool running);
  // An attempt ended: with a failure (as shown), or none for a clean end.
  void attempt_ended(std::string_view peer, std::optional<std::string> failure);
  PeerSyncOutcome of(std::string_view peer) const;

 private:
  PeerSyncOutcome& entry(std::string_view peer);

  mutable std::mutex mutex_;
  std::map<std::string, PeerSyncOutcome, std::less<>> peers_;
};

}  // namespace vyr_core::sync
