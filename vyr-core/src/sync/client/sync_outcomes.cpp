/*
 * Keeps a tally per peer under one mutex and turns a copy of it into a verdict. Sessions add their
 * counts, the supervisor reports how each attempt ended, and a reader takes a snapshot with of()
 * and has it judged without a lock. session_began must precede a session's counts, because it
 * resets them.
 */
#include "sync/client/sync_outcomes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vyr_core::sync {
namespace {

std::string events_text(std::uint64_t n) { return fmt::format("{} event{}", n, n == 1 ? "" : "s"); }

}  // namespace

SyncVerdict judge_sync_outcome(const PeerSyncOutcome& o, Clock::MonoTime window_end) {
  if (!o.handshaken)
    return {false, "not synced: " + o.failure.value_or("no attempt ended within the window")};
  const PeerSessionTally& t = o.latest;
  // The counts are unsigned: 3 written and 5 acknowledged must give 0 and not wrap round.
  const std::uint64_t unacknowledged = t.written > t.acknowledged ? t.written - t.acknowledged : 0;
  const Clock::MonoTime heard = std::max(t.began_at, t.last_event_at.value_or(t.began_at));
  // With the last event at 11.5 s, a window ending at 13 s is still receiving (13.5 > 13); one
  // ending at 13.5 s is quiet.
  const bool receiving = heard + kQuietBeforeSynced > window_end;
  const bool synced = unacknowledged == 0 && !t.catching_up && !receiving && !o.clock_skew;
  std::string text = synced ? "synced, " : "not fully synced: ";
  if (o.clock_skew) text += *o.clock_skew + "; ";
  if (receiving) text += "still receiving, ";
  if (t.catching_up && unacknowledged == 0) text += "more to send, ";
  // With 10 acknowledged in total and 2 outstanding this reads "10 of 12 events sent".
  if (unacknowledged > 0)
    text += fmt::format("{} of {} sent", o.acknowledged_total,
                        events_text(o.acknowledged_total + unacknowledged));
  else
    text += events_text(o.acknowledged_total) + " sent";
  text += ", " + events_text(o.received_total) + " received";
  // A session that kept events back for a skew ends with the skew's words as its failure.
  if (o.failure && o.failure != o.clock_skew) text += "; then: " + *o.failure;
  return {synced, std::move(text)};
}

// The caller must hold mutex_ for as long as it uses the reference.
PeerSyncOutcome& SyncOutcomes::entry(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(std::string(peer), PeerSyncOutcome{}).first;
  return it->second;
}

void SyncOutcomes::session_began(std::string_view peer, Clock::MonoTime now) {
  std::lock_guard lock(mutex_);
  PeerSyncOutcome& o = entry(peer);
  o.handshaken = true;
  // Clears the session's counts and last event time; the totals over all sessions stay.
  o.latest = {.catching_up = true, .began_at = now};
  o.failure.reset();
}

void SyncOutcomes::wrote(std::string_view peer, std::uint64_t events) {
  std::lock_guard lock(mutex_);
  entry(peer).latest.written += events;
}

void SyncOutcomes::acknowledged(std::string_view peer, std::uint64_t events) {
  std::lock_guard lock(mutex_);
  PeerSyncOutcome& o = entry(peer);
  o.latest.acknowledged += events;
  o.acknowledged_total += events;
}

void SyncOutcomes::received(std::string_view peer, std::uint64_t events, std::uint64_t stored,
                            Clock::MonoTime now) {
  std::lock_guard lock(mutex_);
  PeerSyncOutcome& o = entry(peer);
  o.received_total += stored;
  // Events already held count as traffic too: 5 arrived with 0 stored still restarts the quiet
  // period.
  if (events > 0) o.latest.last_event_at = now;
}

void SyncOutcomes::catch_up(std::string_view peer, bool running) {
  std::lock_guard lock(mutex_);
  entry(peer).latest.catching_up = running;
}

void SyncOutcomes::attempt_ended(std::string_view peer, std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  PeerSyncOutcome& o = entry(peer);
  o.failure = std::move(failure);
}

PeerSyncOutcome SyncOutcomes::of(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  // An unknown peer yields a default outcome, which is judged as not synced.
  return it == peers_.end() ? PeerSyncOutcome{} : it->second;
}

}  // namespace vyr_core::sync
