/*
 * Drives the real discovery loop with a fake responder, scripted sessions and a clock that the
 * tests move by hand. A test edits the peer list or feeds in a sighting, then looks for its effect
 * as the next session attempt, or as none. Ending that attempt with an error sends the peer's task
 * into its long backoff, so each further attempt can be traced to a wake or a restart. Receiving
 * the attempt also tells the test that the loop has handled the event, which makes it possible to
 * check the cache, the file and the log without sleeping.
 */
#include "sync/client/discovery_supervisor.h"

#include <deque>

#include <gtest/gtest.h>

#include "fake_mdns.h"
#include "log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "supervisor_fixture.h"

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;
using testing::awaitable;
using testing::FakeMdnsResponder;
using testing::heard;
using testing::ScriptedSessions;
using testing::SupervisorWorld;
using testing::test_outbound_peer;

// A discovery supervisor over a fake responder. Peer supervisors back off by thousands of
// seconds, so after their first attempt only a wake or a restart starts another.
struct Discovery {
  explicit Discovery(SupervisorWorld& w, bool with_responder = true) : world(w) {
    // A null fake makes the factory in start fail. The hear helpers dereference it, so a test
    // without a responder must not call them.
    if (!with_responder) fake.reset();
  }

  awaitable<void> start() {
    auto ex = co_await boost::asio::this_coro::executor;
    DiscoveryDeps deps;
    // The lambda holds its own reference to the fake, so it doesn't depend on this struct while
    // the supervisor runs.
    deps.make_responder = [f = fake]() -> Result<std::shared_ptr<MdnsResponder>> {
      if (!f) return fail("no responder here");
      return f;
    };
    deps.run_session = sessions.runner();
    deps.endpoint_cache = cache;
    task = runtime::spawn(ex, run_discovery_supervisor(world.ctx, peers_changed, signal.subscribe(),
                                                       std::move(deps)));
  }
  awaitable<void> stop() {
    // The join has a time limit, so a supervisor that ignored the signal can't hang the test run.
    signal.trigger();
    (void)co_await testing::soon(task.join());
  }
  // Ends the next session with an error and says which peer (and host) it was for.
  awaitable<std::string> fail_next() {
    // Waits for an attempt to arrive, so it needs an event that causes one. The returned text
    // holds no port or secret; changes to those show in the attempt itself.
    auto attempt = co_await sessions.next();
    attempt.end(fail("refused"));
    co_return attempt.peer.id + "@" + attempt.peer.host;
  }
  awaitable<void> hear(MdnsServiceResolved r) {
    auto op = fake->hear(std::move(r));
    co_await std::move(op);
  }
  awaitable<void> hear(std::string_view id, std::string_view addresses, std::uint16_t port = 8765) {
    auto op = fake->hear(heard(std::string(id), addresses, port));
    co_await std::move(op);
  }
  awaitable<void> change_peers(std::function<void(std::vector<OutboundPeer>&)> edit) {
    {
      // The inner scope frees the write lock before the signal, so the reconcile it causes can
      // read the edited list straight away.
      auto peers = co_await world.ctx->peers->write();
      edit(*peers);
    }
    peers_changed->notify_one();
  }

  SupervisorWorld& world;
  std::shared_ptr<FakeMdnsResponder> fake = std::make_shared<FakeMdnsResponder>();
  ScriptedSessions sessions;
  std::shared_ptr<runtime::Notify> peers_changed = std::make_shared<runtime::Notify>();
  runtime::ShutdownSignal signal;
  // Handed to the supervisor in start and kept here, so tests can look at the candidates it
  // recorded.
  SharedEndpointCache cache = std::make_shared<runtime::Mutex<MdnsEndpointCache>>();
  runtime::JoinHandle<void> task;
};

// The discovery supervisor's own records (the peer supervisors share its target).
std::vector<std::string> discovery_records(const log::Capture& cap, log::Level level) {
  std::vector<std::string> out;
  for (auto& t : cap.texts(kClientLogTarget, level))
    if (t.starts_with("mDNS endpoint") || t.starts_with("ignored duplicate")) out.push_back(t);
  return out;
}

std::vector<std::string> pair_of(std::string a, std::string b) {
  std::vector<std::string> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives p1's candidate as host:port, or "none". An IPv6 host gets no brackets: fd00::6 at port
// 9000 reads fd00::6:9000.
awaitable<std::string> cached_endpoint(SharedEndpointCache shared) {
  auto cache = co_await shared->lock();
  auto it = cache->entries.find("p1");
  if (it == cache->entries.end()) co_return "none";
  co_return it->second.host + ":" + std::to_string(it->second.port);
}

class DiscoverySupervisorTest : public ::testing::Test {
 protected:
  // Aborted peer supervisors are not awaited and may still read a world's clock: the worlds
  // outlive the runtime, whose end destroys every task.
  SupervisorWorld& make_world(std::vector<OutboundPeer> peers) {
    return worlds_.emplace_back(std::move(peers), 1000s);
  }

 private:
  // A deque keeps references valid when it grows, which make_world's callers rely on when one test
  // builds two worlds. It must stay declared before rt: members are destroyed in reverse order, so
  // the runtime ends first.
  std::deque<SupervisorWorld> worlds_;

 protected:
  runtime::Runtime rt{{.worker_threads = 2}};
};

// Walks one list through each kind of edit. Its positions matter below: 0 is p1, 1 is p2, 2 is the
// disabled p3, and 3 repeats p1 at another host.
TEST_F(DiscoverySupervisorTest, ReconcileKeepsOneSupervisorPerEnabledPeer) {
  auto disabled = test_outbound_peer("p3", "10.0.0.3");
  disabled.disabled = true;
  SupervisorWorld& world =
      make_world({test_outbound_peer("p1", "10.0.0.1"), test_outbound_peer("p2", "10.0.0.2"),
                  disabled, test_outbound_peer("p1", "10.9.9.9")});
  log::Capture cap;
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Discovery d(w);
    co_await d.start();
    std::vector<std::string> first;
    for (int i = 0; i < 2; ++i) first.push_back(co_await d.fail_next());
    // Compared sorted, because the two peers' tasks run side by side and either may try first.
    EXPECT_EQ(sorted(first), pair_of("p1@10.0.0.1", "p2@10.0.0.2"));
    co_await d.sessions.expect_none("a disabled or repeated peer got a supervisor");

    // Label and watermark changes restart nothing; host, port and secret changes do.
    co_await d.change_peers([](auto& peers) {
      peers[0].label = "Renamed";
      peers[0].pearPublicKey = std::string(64, 'a');
    });
    co_await d.sessions.expect_none("a label change restarted a supervisor");
    co_await d.change_peers([](auto& peers) { peers[1].host = "10.0.0.22"; });
    // The new host in the text shows that the restarted task uses the edited entry, not the old
    // snapshot.
    EXPECT_EQ(co_await d.fail_next(), "p2@10.0.0.22");
    co_await d.change_peers([](auto& peers) { peers[1].secretB64 = "other"; });
    // The host is unchanged, so the proof is that an attempt arrives at all: without a restart the
    // task would still be in its backoff.
    EXPECT_EQ(co_await d.fail_next(), "p2@10.0.0.22");

    // Disabled: aborted, so a sighting wakes nothing; enabled again: a new first attempt.
    co_await d.change_peers([](auto& peers) {
      peers[0].disabled = true;
      peers[3].disabled = true;  // else the repeated p1 entry takes over
    });
    co_await d.sessions.expect_none("disabling a peer started a session");  // reconciled
    co_await d.hear("p1", "10.0.0.1");
    co_await d.sessions.expect_none("a disabled peer was dialled");
    co_await d.change_peers([](auto& peers) {
      peers[0].disabled = false;
      // Position 2 is p3, enabled for the first time. The repeated p1 at position 3 stays
      // disabled, so p1 comes back at 10.0.0.1.
      peers[2].disabled = false;
    });
    std::vector<std::string> again;
    for (int i = 0; i < 2; ++i) again.push_back(co_await d.fail_next());
    EXPECT_EQ(sorted(again), pair_of("p1@10.0.0.1", "p3@10.0.0.3"));

    co_await d.change_peers([](auto& peers) { peers.erase(peers.begin() + 1); });
    co_await d.sessions.expect_none("deleting a peer started a session");  // reconciled
    co_await d.hear("p2", "10.0.0.22");
    co_await d.sessions.expect_none("a deleted peer was dialled");
    co_await d.stop();
    // stop has joined the task by now, and the supervisor's destructor released the responder
    // before the task ended.
    EXPECT_TRUE(d.fake->released());
  }(world));
  // An exact match over the whole target: reconciling and sightings at a configured endpoint log
  // nothing at this level.
  EXPECT_EQ(cap.texts(kClientLogTarget, log::Level::info),
            std::vector<std::string>{"peer supervisor stopped"});
}

// Covers the three outcomes of a sighting in turn: ignored, recorded as a candidate with a wake,
// and refused by the cache without one.
TEST_F(DiscoverySupervisorTest, SightingsWakeTheirPeerAndRecordCandidates) {
  SupervisorWorld& world = make_world({test_outbound_peer("p1", "10.0.0.1")});
  log::Capture cap;
  // The logger outlives this test, so its level is kept and put back at the end. Debug has to be
  // on for the refused sightings to be captured.
  spdlog::level::level_enum before = log::logger(kClientLogTarget).level();
  log::logger(kClientLogTarget).set_level(spdlog::level::debug);
  testing::run_on(rt, [](SupervisorWorld& w, log::Capture& cap) -> awaitable<void> {
    Discovery d(w);
    co_await d.start();
    EXPECT_EQ(co_await d.fail_next(), "p1@10.0.0.1");

    // Ignored without a trace. Each is followed by a sighting at the configured endpoint,
    // whose wake shows that the one before it has been handled.
    auto not_utf8 = heard("p1", "10.0.0.5");
    // The byte 0xff occurs in no valid UTF-8 text, so the id is unreadable although it begins with
    // a known one.
    not_utf8.txt["deviceId"] = "p1\xff";
    auto no_id = heard("p1", "10.0.0.5");
    no_id.txt.erase("deviceId");
    std::vector<MdnsServiceResolved> ignored;
    ignored.push_back(heard("own-device", "10.0.0.5"));
    ignored.push_back(heard("stranger", "10.0.0.5"));
    ignored.push_back(not_utf8);
    ignored.push_back(no_id);
    // An empty address string stands for a service resolved without an address; the next entry has
    // an address but port 0.
    ignored.push_back(heard("p1", ""));
    ignored.push_back(heard("p1", "10.0.0.5", 0));
    ignored.push_back(heard("", "10.0.0.5"));
    for (const auto& r : ignored) {
      co_await d.hear(r);
      co_await d.hear("p1", "10.0.0.1");
      EXPECT_EQ(co_await d.fail_next(), "p1@10.0.0.1");
    }
    EXPECT_TRUE((co_await d.cache->lock())->entries.empty());
    EXPECT_TRUE(discovery_records(cap, log::Level::info).empty());
    EXPECT_TRUE(discovery_records(cap, log::Level::debug).empty());

    // A new endpoint: a candidate and a wake; the peer supervisor tries it after its timer.
    const auto t0 = w.clock.mono();
    // Both host and port differ from the configured endpoint, and IPv6 is listed first to show
    // that the order doesn't decide.
    co_await d.hear("p1", "fd00::5,10.0.0.5", 9000);  // IPv4 preferred
    (void)co_await d.fail_next();
    EXPECT_EQ(co_await cached_endpoint(d.cache), "10.0.0.5:9000");
    w.clock.advance(10s);
    co_await d.hear("p1", "10.0.0.5", 9000);  // the same: refreshed, no wake
    co_await d.hear("p1", "10.0.0.6", 9000);  // 10 s later: flapping, no wake
    co_await d.sessions.expect_none("a duplicate or flapping endpoint woke the peer");
    EXPECT_EQ((co_await d.cache->lock())->entries.at("p1").last_seen, t0 + 10s);
    // The clock now stands at t0 + 31 s, which is 21 s after the last refresh; the new endpoint is
    // accepted.
    w.clock.advance(21s);
    co_await d.hear("p1", "fd00::6", 9000);  // 31 s later, IPv6 only
    (void)co_await d.fail_next();
    EXPECT_EQ(co_await cached_endpoint(d.cache), "fd00::6:9000");
    co_await d.stop();
  }(world, cap));
  log::logger(kClientLogTarget).set_level(before);
  EXPECT_EQ(discovery_records(cap, log::Level::info),
            (std::vector<std::string>{
                "mDNS endpoint recorded as untrusted candidate device_id=p1 trusted_host=10.0.0.1 "
                "candidate_host=10.0.0.5 port=9000",
                "mDNS endpoint recorded as untrusted candidate device_id=p1 trusted_host=10.0.0.1 "
                "candidate_host=fd00::6 port=9000"}));
  // The two refused sightings in the order they were heard: the repeat, then the quick change.
  EXPECT_EQ(discovery_records(cap, log::Level::debug),
            (std::vector<std::string>{"ignored duplicate or rapidly flapping mDNS endpoint "
                                      "device_id=p1 candidate_host=10.0.0.5 port=9000",
                                      "ignored duplicate or rapidly flapping mDNS endpoint "
                                      "device_id=p1 candidate_host=10.0.0.6 port=9000"}));
}

TEST_F(DiscoverySupervisorTest, LastDiscoveredAtIsWrittenAtMostOnceAMinute) {
  SupervisorWorld& world = make_world({test_outbound_peer("p1", "10.0.0.1")});
  testing::run_on(rt, [](SupervisorWorld& w) -> awaitable<void> {
    Discovery d(w);
    co_await d.start();
    (void)co_await d.fail_next();
    const std::int64_t t0 = w.clock.wall_ms();
    // Each step is a clock advance and the time expected afterwards. The advances add up to 0,
    // 59,999, 60,000 and 90,000 ms after t0, so the third step writes anew and the fourth, 30,000
    // ms after that write, keeps its value.
    const std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> steps{
        {0ms, t0}, {59'999ms, t0}, {1ms, t0 + 60'000}, {30'000ms, t0 + 60'000}};
    for (auto [advance, expected] : steps) {
      w.clock.advance(advance);
      co_await d.hear("p1", "10.0.0.1");
      (void)co_await d.fail_next();
      // Safe to read now: the supervisor stores the time before it wakes the peer, and the attempt
      // just ended came from that wake.
      EXPECT_EQ((co_await w.peer("p1"))->lastDiscoveredAt, expected);
      auto on_disk = load_peer_file(w.ctx->peers_path);
      EXPECT_TRUE(on_disk && (*on_disk)[0].lastDiscoveredAt == expected);
    }
    co_await d.stop();
  }(world));
}

TEST_F(DiscoverySupervisorTest, RunsOnWithoutResponderOrAfterTheBrowseEnds) {
  // The first round has no browse from the start, the second loses it midway; both must still
  // react to an edited peer list.
  for (bool with_responder : {false, true}) {
    SupervisorWorld& world = make_world({test_outbound_peer("p1", "10.0.0.1")});
    testing::run_on(rt, [](SupervisorWorld& w, bool with) -> awaitable<void> {
      Discovery d(w, with);
      co_await d.start();
      (void)co_await d.fail_next();
      if (with) d.fake->release();  // the browse ends
      // A changed port forces a restart. The text below shows no port, so the arriving attempt is
      // what proves the loop is still reconciling.
      co_await d.change_peers([](auto& peers) { peers[0].port = 9999; });
      EXPECT_EQ(co_await d.fail_next(), "p1@10.0.0.1");
      co_await d.stop();
    }(world, with_responder));
  }
}

}  // namespace
}  // namespace vyr_core::sync
