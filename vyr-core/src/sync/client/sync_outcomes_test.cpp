/*
 * Plays sync sessions against the outcome tally and checks the verdict drawn from it when the
 * window ends. The table test turns a plain record into the calls a session makes, reads the
 * peer's outcome back and judges it at one fixed moment. The second test makes the calls itself,
 * because it needs two sessions for one peer. Both compare the complete text shown to the user, so
 * counts, plurals and the stated reason are pinned along with the flag.
 */
#include "sync/client/sync_outcomes.h"

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;

// A fixed end for the window. Cases give their times as distances back from it, so limits can be
// tested to the millisecond without a real clock or any waiting.
const Clock::MonoTime kEnd = Clock::MonoTime(100s);

// A peer's record as the sessions leave it: through the calls they make.
struct Tally {
  bool handshaken = true;
  // Ten seconds is well past the 2 s quiet limit, so a case that leaves this alone is not held
  // back for having only just connected.
  Clock::MonoTime began = kEnd - 10s;
  std::uint64_t written = 0;
  std::uint64_t acknowledged = 0;
  bool catching_up = false;
  std::optional<Clock::MonoTime> last_event;
  // Reaches the tally only when last_event is set; without a time, received is not called at all.
  std::uint64_t stored = 0;
  std::optional<std::string> failure;
  // Has no matching call on the tally: outcome_of writes it straight into the outcome it has read
  // back.
  std::optional<std::string> clock_skew;
};

PeerSyncOutcome outcome_of(const Tally& t) {
  SyncOutcomes o;
  // The session has to begin before anything is counted, since a new session starts a tally of its
  // own. Without a handshake this step is skipped, but the calls with zero counts below are still
  // made.
  if (t.handshaken) o.session_began("p", t.began);
  o.wrote("p", t.written);
  o.acknowledged("p", t.acknowledged);
  o.catch_up("p", t.catching_up);
  if (t.last_event) o.received("p", t.stored, t.stored, *t.last_event);
  // Comes after the counts, so that a failure ends a session whose work is already recorded. The
  // last case needs this order to get "synced" followed by "then: connection reset".
  if (t.failure) o.attempt_ended("p", t.failure);
  PeerSyncOutcome out = o.of("p");
  out.clock_skew = t.clock_skew;
  return out;
}

TEST(SyncOutcome, SyncedOnlyWhenAllWasAcknowledgedAndThePeerFellQuiet) {
  struct Case {
    const char* name;
    Tally tally;
    bool synced;
    std::string text;
  };
  // The two cases with a last event fix the quiet limit: an event exactly 2 s before the end
  // counts as quiet, one at 1999 ms as still receiving. The noun follows the total, hence "0 of 1
  // event sent" but "0 events received".
  const Case cases[] = {
      {"never connected",
       {.handshaken = false},
       false,
       "not synced: no attempt ended within the window"},
      {"refused",
       {.handshaken = false, .failure = "peer rejected us: bad_auth: no"},
       false,
       "not synced: peer rejected us: bad_auth: no"},
      {"nothing to exchange", {}, true, "synced, 0 events sent, 0 events received"},
      {"all acknowledged, quiet for the last 2 s",
       {.written = 3, .acknowledged = 3, .last_event = kEnd - 2s, .stored = 1},
       true,
       "synced, 3 events sent, 1 event received"},
      {"window ends mid catch-up",
       {.written = 10000, .acknowledged = 4200},
       false,
       "not fully synced: 4200 of 10000 events sent, 0 events received"},
      {"the pass had more to send",
       {.written = 5, .acknowledged = 5, .catching_up = true},
       false,
       "not fully synced: more to send, 5 events sent, 0 events received"},
      {"the peer still sends",
       {.last_event = kEnd - 1999ms, .stored = 58661},
       false,
       "not fully synced: still receiving, 0 events sent, 58661 events received"},
      {"events held back by a clock skew",
       {.written = 1, .acknowledged = 0, .clock_skew = "this device's clock is 2 days ahead of D"},
       false,
       "not fully synced: this device's clock is 2 days ahead of D; 0 of 1 event sent, 0 events "
       "received"},
      // Welcomed just now: its catch-up may not have begun.
      {"welcomed less than 2 s before the end",
       {.began = kEnd - 1s},
       false,
       "not fully synced: still receiving, 0 events sent, 0 events received"},
      {"dropped after it synced",
       {.written = 1, .acknowledged = 1, .failure = "connection reset"},
       true,
       "synced, 1 event sent, 0 events received; then: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncVerdict v = judge_sync_outcome(outcome_of(c.tally), kEnd);
    EXPECT_EQ(v.synced, c.synced);
    EXPECT_EQ(v.text, c.text);
  }
}

// A new session starts its own tally: what an earlier one left unacknowledged was sent again
// and counts once, as acknowledged, in the total.
TEST(SyncOutcome, EachSessionIsJudgedByItsOwnTallyAndTheTotalsAddUp) {
  SyncOutcomes o;
  o.session_began("p", kEnd - 20s);
  o.wrote("p", 10);
  o.acknowledged("p", 4);
  o.attempt_ended("p", "connection reset");
  o.session_began("p", kEnd - 10s);
  // Only the 10 - 4 = 6 events left unacknowledged go out again. The total is then 4 + 6 = 10,
  // where adding up what was written would give 16.
  o.wrote("p", 6);
  o.catch_up("p", false);
  o.acknowledged("p", 6);
  // Ends the second attempt without a failure, so the expected text has no "then:" part and the
  // first session's "connection reset" is gone from it.
  o.attempt_ended("p", std::nullopt);
  const SyncVerdict v = judge_sync_outcome(o.of("p"), kEnd);
  EXPECT_TRUE(v.synced);
  EXPECT_EQ(v.text, "synced, 10 events sent, 0 events received");
  // No call ever named this peer; asking for it must still give an outcome, and one that does not
  // count as synced.
  EXPECT_FALSE(judge_sync_outcome(o.of("other"), kEnd).synced);
}

}  // namespace
}  // namespace vyr_core::sync
