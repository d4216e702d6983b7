/*
 * Runs real supervisors against scripted sessions: a test takes the next attempt a supervisor
 * makes, ends it with a chosen result, then checks the published event and the stored record. The
 * event goes out before the record is saved, so a test that needs the record of one attempt reads
 * it once the next attempt has arrived. SupervisorWorld holds the peers, clock and events and must
 * outlive the tasks that use them. Each test therefore ends its tasks and joins them before it
 * returns.
 */
#include "sync/client/peer_supervisor.h"

#include <gtest/gtest.h>

#include "log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "supervisor_fixture.h"

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;
using testing::awaitable;
using testing::ScriptedSessions;
using testing::SupervisorWorld;
using testing::test_outbound_peer;

constexpr std::string_view kPeer = "peer-1";
// The wording an event must carry in place of the raw PAIRING_REVOKED error.
constexpr std::string_view kRevoked =
    "Pairing credential was revoked or changed. Remove this device and pair again.";

// One supervisor with its own session script, wake and endpoint cache. The world is held by
// reference, and the task has to be joined before this goes out of scope, through stop() or by the
// test itself.
struct Supervised {
  SupervisorWorld& world;
  ScriptedSessions sessions;
  std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
  SharedEndpointCache cache = std::make_shared<runtime::Mutex<MdnsEndpointCache>>();
  runtime::JoinHandle<void> task;

  awaitable<void> start() {
    auto ex = co_await boost::asio::this_coro::executor;
    // The supervisor shares the wake and the cache with the test, which can therefore signal it or
    // plant a candidate while it runs.
    task = runtime::spawn(ex, run_peer_supervisor_loop(world.ctx, wake, cache, std::string(kPeer),
                                                       sessions.runner()));
  }
  // Aborts the task and awaits its end: it borrows the world's clock.
  awaitable<void> stop() {
    task.abort();
    (void)co_await testing::soon(task.join());
  }
};

// The kind and fields of the next sync event.
awaitable<storage::SyncEvent> next_event(SupervisorWorld& w) {
  auto e = co_await testing::soon(w.events.recv());
  // Throws instead of returning an empty value, so callers can use the event unchecked.
  if (!e) throw std::runtime_error("no sync event");
  co_return std::move(*e);
}

std::string text_of(const storage::SyncEvent& e, std::string_view key) {
  const auto* v = e.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

class PeerSupervisorTest : public ::testing::Test {
 protected:
  // Two workers, so that supervisor tasks and the test body can make progress at the same time.
  runtime::Runtime rt{{.worker_threads = 2}};
};

TEST_F(PeerSupervisorTest, FailuresBackOffDoublingToTheCapAndRecordEachAttempt) {
  SupervisorWorld world({test_outbound_peer(std::string(kPeer))});
  // The captures of a coroutine lambda stay in the closure object and are not copied into the
  // coroutine frame. The test bodies here capture nothing and take what they need as parameters.
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    co_await s.start();
    // Read once, since the world's clock stands still unless a test advances it. That makes the
    // differences below exact.
    const std::int64_t now = w.clock.wall_ms();
    const std::string long_error(300, 'x');
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 6; ++i) {
      auto attempt = co_await s.sessions.next();
      // The arrival of attempt i shows that the outcome of attempt i - 1 is stored, so six
      // attempts yield five waits.
      if (i > 0) waits.push_back(*(co_await w.peer(std::string(kPeer)))->nextRetryAt - now);
      EXPECT_EQ(attempt.peer.host, "192.168.1.20");
      attempt.end(fail(long_error));
      auto event = co_await next_event(w);
      EXPECT_EQ(text_of(event, "kind"), "peer-error");
      EXPECT_EQ(text_of(event, "message"), long_error);
    }
    // Shrunk to 1 ms per second: 2, 4, 8, 16, 30 s.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30}));
    auto stored = co_await w.peer(std::string(kPeer));
    // The record keeps 240 of the 300 characters, while the event above carried them all. All six
    // errors are alike, so it makes no difference whether the sixth outcome is stored yet.
    EXPECT_EQ(stored->lastError, std::string(240, 'x'));
    auto on_disk = load_peer_file(w.ctx->peers_path);
    EXPECT_TRUE(on_disk && on_disk->size() == 1 && (*on_disk)[0].lastError == stored->lastError);
    co_await s.stop();
  }(world));
}

TEST_F(PeerSupervisorTest, ASuccessResetsTheBackOffAndLeavesLastErrorAlone) {
  auto peer = test_outbound_peer(std::string(kPeer));
  // Present from the start, to show that a failure replaces it and a success does not clear what
  // replaced it.
  peer.lastError = "old trouble";
  SupervisorWorld world({peer});
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    co_await s.start();
    const std::int64_t now = w.clock.wall_ms();
    (co_await s.sessions.next()).end(fail("refused"));
    (co_await s.sessions.next()).end(fail("refused"));
    auto third = co_await s.sessions.next();
    // The first failure recorded 2 ms and its wait then doubled the delay, so the second recorded
    // 4 ms.
    EXPECT_EQ((co_await w.peer(std::string(kPeer)))->nextRetryAt, now + 4);
    third.end({});
    (void)co_await next_event(w);
    (void)co_await next_event(w);
    // Events come in order, so those of the two failures had to be taken off first.
    auto ok = co_await next_event(w);
    EXPECT_EQ(text_of(ok, "kind"), "peer-disconnected");
    EXPECT_EQ(text_of(ok, "peer"), kPeer);
    auto pending = co_await s.sessions.next();  // held open while the record is read
    auto stored = co_await w.peer(std::string(kPeer));
    EXPECT_EQ(stored->nextRetryAt, now + 2);  // a success waits 2 s, then 4 s, ...
    // The success passed no error text, which left the text of the second failure in place.
    EXPECT_EQ(stored->lastError, "refused");
    co_await s.stop();
  }(world));
}

TEST_F(PeerSupervisorTest, PermanentPairingFailuresSuspendRetries) {
  struct Case {
    const char* error;
    // Empty where the event must carry the raw error unchanged.
    std::string_view message;
  };
  const Case cases[] = {
      {"auth: PAIRING_REVOKED by peer", kRevoked},
      {"identity_mismatch: expected peer peer-1, received other", ""},
  };
  for (const auto& c : cases) {
    SupervisorWorld world({test_outbound_peer(std::string(kPeer))});
    log::Capture cap;
    testing::run_on(rt, [](SupervisorWorld& w, const Case& c) -> awaitable<void> {
      Supervised s{w};
      co_await s.start();
      (co_await s.sessions.next()).end(fail(c.error));
      auto event = co_await next_event(w);
      EXPECT_EQ(text_of(event, "message"), c.message.empty() ? c.error : c.message);
      // This would end an ordinary back-off at once; during a suspension it must have no effect.
      s.wake->notify_one();
      co_await s.sessions.expect_none("a suspended supervisor retried");
      // Read after expect_none, because the event alone does not show that the record has been
      // saved.
      auto stored = co_await w.peer(std::string(kPeer));
      EXPECT_EQ(stored->nextRetryAt, std::nullopt);
      // The raw text is stored even where the event was reworded.
      EXPECT_EQ(stored->lastError, c.error);
      s.task.abort();
      auto joined = co_await testing::soon(s.task.join());
      EXPECT_FALSE(joined);  // only the abort ends it
    }(world, c));
    auto warns = cap.texts(kClientLogTarget, log::Level::warn);
    // The first warning reports the end of the session, the second the suspension. ASSERT stops
    // the test here, as index 1 is read next.
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[1],
              "persistent pairing failure suspends automatic retries until peer configuration "
              "changes peer_id=peer-1");
  }
}

// A device back by another path while the server still holds its dead session, and a clock
// that is off, are refused for a while only: the refusal is recorded and retried.
TEST_F(PeerSupervisorTest, RefusalsThatPassWithTimeAreRecordedAndRetried) {
  for (const char* error :
       {"peer rejected us: identity_collision: Another live connection is already using this "
        "device ID",
        "peer rejected us: clock_skew: Remote catch-up clock is more than 5 minutes ahead"}) {
    SCOPED_TRACE(error);
    SupervisorWorld world({test_outbound_peer(std::string(kPeer))});
    testing::run_on(rt, [](SupervisorWorld& w, std::string error) -> awaitable<void> {
      Supervised s{w};
      co_await s.start();
      const std::int64_t now = w.clock.wall_ms();
      (co_await s.sessions.next()).end(fail("{}", error));
      EXPECT_EQ(text_of(co_await next_event(w), "message"), error);
      // A second attempt shows that the refusal was not taken for a permanent failure, and that
      // its outcome is stored.
      auto retried = co_await s.sessions.next();
      auto stored = co_await w.peer(std::string(kPeer));
      EXPECT_EQ(stored->lastError, error);
      EXPECT_EQ(stored->nextRetryAt, now + 2);
      retried.end({});
      co_await s.stop();
    }(world, error));
  }
}

TEST_F(PeerSupervisorTest, WatermarksMoreThanFiveMinutesAheadAreClearedBeforeTheSession) {
  auto peer = test_outbound_peer(std::string(kPeer));
  // Starts without peers, because the watermarks are set relative to this world's clock. The peer
  // is added once they are known.
  SupervisorWorld world({});
  const std::int64_t now = world.clock.wall_ms();
  // Four minutes ahead is within the allowance and must survive; six minutes is beyond it and must
  // be cleared.
  peer.lastSentHlc = HlcTimestamp{now + 4 * 60'000, 0, "n"};
  peer.lastReceivedHlc = HlcTimestamp{now + 6 * 60'000, 0, "n"};
  testing::run_on(rt, [](SupervisorWorld& w, OutboundPeer p) -> awaitable<void> {
    (*co_await w.ctx->peers->write()).push_back(p);
  }(world, peer));
  log::Capture cap;
  testing::run_on(rt, [](SupervisorWorld& w, OutboundPeer p) -> awaitable<void> {
    Supervised s{w};
    co_await s.start();
    auto attempt = co_await s.sessions.next();
    EXPECT_EQ(attempt.peer.lastSentHlc, p.lastSentHlc);
    EXPECT_EQ(attempt.peer.lastReceivedHlc, std::nullopt);
    // The session is still open, so the cleared watermark must have been saved before it began and
    // not along with its outcome.
    auto on_disk = load_peer_file(w.ctx->peers_path);
    EXPECT_TRUE(on_disk && on_disk->size() == 1 && !(*on_disk)[0].lastReceivedHlc &&
                (*on_disk)[0].lastSentHlc == p.lastSentHlc);
    co_await s.stop();
  }(world, peer));
  // One warning for one cleared watermark: the one that was kept gives none, and no session has
  // ended yet.
  EXPECT_EQ(cap.texts(kClientLogTarget, log::Level::warn),
            std::vector<std::string>{"cleared future-skewed sync watermark peer_id=peer-1"});
}

TEST_F(PeerSupervisorTest, AWakeDuringASessionEndsTheNextWaitAtOnce) {
  // Back-offs of 2 000 s: only the wake can end the wait within the test.
  SupervisorWorld world({test_outbound_peer(std::string(kPeer))}, 1000s);
  log::Capture cap;
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    co_await s.start();
    auto first = co_await s.sessions.next();
    s.wake->notify_one();
    s.wake->notify_one();  // two in a row count as one
    first.end(fail("refused"));
    (co_await s.sessions.next()).end(fail("refused"));
    // The second attempt has failed and its timer is far off. A third attempt now could come only
    // from a second stored wake.
    co_await s.sessions.expect_none("one wake gave two retries");
    s.wake->notify_one();
    auto pending = co_await s.sessions.next();  // held open while the record is read
    EXPECT_EQ((co_await w.peer(std::string(kPeer)))->nextRetryAt,
              w.clock.wall_ms() + 2'000'000);  // the wake reset the back-off to 2 s
    co_await s.stop();
  }(world));
  // One line for each of the two waits that a wake ended.
  EXPECT_EQ(cap.texts(kClientLogTarget, log::Level::info).size(), 2u);
  EXPECT_EQ(cap.texts(kClientLogTarget, log::Level::info)[0],
            "trusted mDNS service reappeared; retrying now peer_id=peer-1");
}

TEST_F(PeerSupervisorTest, AttemptsAlternateBetweenTheConfiguredEndpointAndAFreshCandidate) {
  SupervisorWorld world({test_outbound_peer(std::string(kPeer))});
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    {
      auto cache = co_await s.cache->lock();
      // Recorded before the start, so it is already there when the first timer fires.
      mdns_endpoint_cache_record(*cache, kPeer, "10.0.0.7", 9000, w.clock.mono());
    }
    co_await s.start();
    const std::int64_t now = w.clock.wall_ms();
    // The first attempt uses the configured endpoint even with a candidate cached, since a
    // candidate gets its turn only after a timer has found it.
    auto a1 = co_await s.sessions.next();
    EXPECT_EQ(a1.peer.host, "192.168.1.20");
    a1.end(fail("refused"));
    auto a2 = co_await s.sessions.next();  // the timer found a fresh candidate
    EXPECT_EQ(std::pair(a2.peer.host, a2.peer.port),
              std::pair(std::string("10.0.0.7"), std::uint16_t{9000}));
    // The candidate's address went into the attempt's own copy; the stored record keeps the
    // configured host.
    EXPECT_EQ((co_await w.peer(std::string(kPeer)))->host, "192.168.1.20");
    a2.end(fail("refused"));
    // The first wait left the delay at 2 ms, so the failure of a2 recorded now + 2. The delay
    // doubles only when the wait after a2 has run out.
    auto a3 = co_await s.sessions.next();  // the candidate had its turn and is gone
    EXPECT_EQ(a3.peer.host, "192.168.1.20");
    EXPECT_TRUE((co_await s.cache->lock())->entries.empty());
    // The candidate's turn came without a wait and kept the back-off.
    EXPECT_EQ((co_await w.peer(std::string(kPeer)))->nextRetryAt, now + 2);
    {
      // Planted while a3 is open, so the success that follows has an entry to drop.
      auto cache = co_await s.cache->lock();
      mdns_endpoint_cache_record(*cache, kPeer, "10.0.0.8", 9000, w.clock.mono());
    }
    a3.end({});  // a success over the configured endpoint drops the candidate
    auto a4 = co_await s.sessions.next();
    EXPECT_EQ(a4.peer.host, "192.168.1.20");
    EXPECT_TRUE((co_await s.cache->lock())->entries.empty());
    co_await s.stop();
  }(world));
}

TEST_F(PeerSupervisorTest, AStaleCandidateIsNeverTried) {
  SupervisorWorld world({test_outbound_peer(std::string(kPeer))});
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    {
      auto cache = co_await s.cache->lock();
      mdns_endpoint_cache_record(*cache, kPeer, "10.0.0.7", 9000, w.clock.mono());
    }
    // The entry is now 301 s old, which the cache no longer counts as fresh.
    w.clock.advance(301s);
    co_await s.start();
    (co_await s.sessions.next()).end(fail("refused"));
    EXPECT_EQ((co_await s.sessions.next()).peer.host, "192.168.1.20");
    // No candidate was used and no session succeeded, so remove_candidate did not run. The lookup
    // for a fresh entry has to discard the stale one itself.
    EXPECT_TRUE((co_await s.cache->lock())->entries.empty());
    co_await s.stop();
  }(world));
}

TEST_F(PeerSupervisorTest, APeerRemovedDuringASessionEndsTheTaskWithoutWriting) {
  SupervisorWorld world({test_outbound_peer(std::string(kPeer)), test_outbound_peer("other")});
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Supervised s{w};
    co_await s.start();
    auto attempt = co_await s.sessions.next();
    {
      auto peers = co_await w.ctx->peers->write();
      // Erasing the first record moves "other" into its place, where an outcome saved by position
      // would wrongly land.
      peers->erase(peers->begin());
    }
    attempt.end(fail("refused"));
    // The task first sits out its back-off, then read_record finds no peer and the loop returns.
    // The join is true for this normal end, whereas an aborted task gives false.
    auto joined = co_await testing::soon(s.task.join());
    EXPECT_TRUE(joined);
    auto other = co_await w.peer("other");
    EXPECT_EQ(other->lastError, std::nullopt);
    EXPECT_EQ(other->nextRetryAt, std::nullopt);
    // No file at all means that nothing was saved, for either peer.
    EXPECT_FALSE(std::filesystem::exists(w.ctx->peers_path));
  }(world));
}

TEST_F(PeerSupervisorTest, ManyPeersRunInParallelAndStopOnAbort) {
  std::vector<OutboundPeer> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(test_outbound_peer("p" + std::to_string(i)));
  SupervisorWorld world(peers);
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The script and the cache are shared by all eight supervisors, so they contend for the same
    // locks.
    ScriptedSessions sessions;
    auto cache = std::make_shared<runtime::Mutex<MdnsEndpointCache>>();
    std::vector<std::shared_ptr<runtime::Notify>> wakes;
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      wakes.push_back(std::make_shared<runtime::Notify>());
      tasks.push_back(
          runtime::spawn(ex, run_peer_supervisor_loop(w.ctx, wakes.back(), cache,
                                                      "p" + std::to_string(i), sessions.runner())));
    }
    for (int round = 0; round < 40; ++round) {
      auto attempt = co_await sessions.next();
      // Chosen by round and not by whose attempt this is, so a wake can reach a supervisor in a
      // session, in a wait or between the two.
      wakes[round % 8]->notify_one();
      // Rounds 0, 3, 6 and so on up to 39 succeed, which is 14 of 40; the others fail. Both paths
      // thus overlap across peers.
      attempt.end(round % 3 == 0 ? Result<>() : fail("refused"));
    }
    // All are aborted before the first join, so their shutdowns overlap as well.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)co_await testing::soon(t.join());
  }(world));
}

}  // namespace
}  // namespace vyr_core::sync
