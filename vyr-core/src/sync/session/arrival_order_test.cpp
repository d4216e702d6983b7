// Devices that were away, over real stores and sessions on loopback: what a store received
// late (an event written offline, one relayed from another hub) reaches them, and what a
// store received from a peer never goes back to it.

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "client_contexts.h"
#include "profile/peers.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "storage/log_append.h"
#include "storage/tombstones.h"
#include "sync/client/client_session.h"
#include "sync/session/arrival_sends.h"
#include "sync/session/catch_up.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using testing::awaitable;
using testing::eventually;
using testing::run_on;
using testing::stamp;
using testing::test_event;

std::vector<std::string> ids_in(storage::EventLog& log, std::string_view chat) {
  std::vector<std::string> ids;
  if (auto events = storage::event_log_read_chat(log, chat)) {
    for (auto& e : *events) ids.push_back(e.eventId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool holds(storage::EventLog& log, std::string_view chat, std::string_view id) {
  auto ids = ids_in(log, chat);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<Pairing> slots(std::size_t n) {
  std::vector<Pairing> pairings;
  for (std::size_t i = 0; i < n; ++i)
    pairings.push_back(testing::test_pairing(fmt::format("in-{}", i)));
  return pairings;
}

// Every event the store takes is journaled once, with the peer it came from (duplicates and
// refused events not at all); looked up at send time, a deleted message's events are gone and
// its deletion is found in the graveyard.
TEST(ArrivalJournalOfAStore, RecordsEachStoredEventOnceAndLooksUpOnlyWhatIsStillThere) {
  testing::TempDir dir;
  auto log = storage::event_store_open(dir / "events").value();
  ASSERT_TRUE(storage::event_store_open_arrivals(*log, dir.path()));
  const auto created = testing::message_created("e1", "m1", 1000);
  const auto kept = testing::message_created("e2", "m2", 900);
  const std::vector<ChatEventWire> batch{created, created, kept};
  ASSERT_TRUE(storage::event_log_append_all(*log, batch, "peer-a"));
  ASSERT_TRUE(storage::event_log_append_all(*log, std::vector{kept}, "peer-b"));
  ASSERT_TRUE(storage::event_log_append(*log, testing::message_tombstoned("t1", "m1", 1100)));

  auto entries = log->arrivals->read(0, log->arrivals->end(), 100).value();
  std::vector<std::string> journaled;
  for (const auto& e : entries) journaled.push_back(e.event_id + "@" + e.source);
  EXPECT_EQ(journaled, (std::vector<std::string>{"e1@peer-a", "e2@peer-a", "t1@"}));
  EXPECT_EQ(log->arrivals->settled_end(), 3u);

  std::vector<std::string> found;
  for (const auto& e : read_arrived_events(*log, entries)) found.push_back(e.eventId);
  EXPECT_EQ(found, (std::vector<std::string>{"e2", "t1"}));
}

// A device as the desktop is one (a server and a client over one store and bus, the store
// keeping its arrival order), which dials other devices one session at a time and keeps its
// records of them (their watermarks) from session to session.
struct Device {
  explicit Device(std::string id, std::size_t n_slots = 4) : server(slots(n_slots)) {
    server.ctx->local_device_id = id;
    EXPECT_TRUE(storage::event_store_open_arrivals(*server.ctx->event_log, server.dir.path()));
    client = testing::client_context_beside(*server.ctx, id, server.dir / "peers.json");
    client->outcomes = std::make_shared<SyncOutcomes>();
    server.start();
  }
  ~Device() { hang_up(); }

  const std::string& id() const { return client->device_id; }
  storage::EventLog& log() { return *server.ctx->event_log; }

  // Dials `hub` with its pairing `slot` and returns once each side's position of the other
  // has reached what it held when the session began: everything went both ways.
  void sync_with(Device& hub, std::size_t slot = 0) {
    OutboundPeer peer = record_of(hub, slot);
    const std::uint64_t own_end = log().arrivals->settled_end();
    sessions.push_back(server.rt.spawn(run_sync_client_session(client, peer)));
    eventually([&] { return hub.server.ctx->live_registry->contains(id()); });
    const std::uint64_t hub_end = hub.log().arrivals->settled_end();
    eventually([&] { return hub.position_of(*this, slot) >= hub_end; });
    eventually([&] {
      auto p = log().arrivals->position(client_arrival_key(hub.id()));
      return own_end == 0 || (p && *p >= own_end);
    });
  }

  // Stores the event as a store from before the journal would hold it: with no entry.
  void store_unjournaled(const ChatEventWire& e) {
    auto journal = std::exchange(server.ctx->event_log->arrivals, nullptr);
    ASSERT_TRUE(storage::event_log_append(log(), e).value_or(false));
    server.ctx->event_log->arrivals = std::move(journal);
  }

  // Ends every session this device dialled.
  void hang_up() {
    for (auto& s : sessions) {
      s.abort();
      (void)server.rt.block_on(s.join());
    }
    sessions.clear();
  }

  // This hub's journal position of a device that dials it with pairing `slot`.
  std::uint64_t position_of(const Device& dialler, std::size_t slot) {
    const Pairing p = server.pairings()[slot];
    return log()
        .arrivals->position(server_arrival_key(p.id, dialler.id(), p.secretB64))
        .value_or(0);
  }

  // Authored here, as the recording stores and announces it.
  void record(const ChatEventWire& e) {
    ASSERT_TRUE(storage::event_log_append(log(), e).value_or(false));
    (void)server.ctx->event_bus.send(e);
  }

  OutboundPeer record_of(Device& hub, std::size_t slot) {
    return run_on(server.rt, upsert(client, hub, slot));
  }
  static awaitable<OutboundPeer> upsert(std::shared_ptr<SyncClientContext> ctx, Device& hub,
                                        std::size_t slot) {
    auto peers = co_await ctx->peers->write();
    for (const OutboundPeer& p : *peers) {
      if (p.id == hub.id()) co_return p;
    }
    OutboundPeer p;
    p.id = hub.id();
    p.label = hub.id();
    p.host = "127.0.0.1";
    p.port = hub.server.port;
    p.secretB64 = hub.server.pairings()[slot].secretB64;
    peers->push_back(p);
    co_return p;
  }

  testing::TestServer server;
  std::shared_ptr<SyncClientContext> client;
  std::vector<runtime::JoinHandle<Result<>>> sessions;
};

// Hub H with profiles F and L: L syncs and goes away. Devices offline till now bring events
// written minutes ago, below what L already holds: C alone, or C then D, whose event is older
// still, so that the late events reach the hub newest first. L's next session gets them all.
TEST(AwayDevice, GetsTheLateEventsAStoreReceivedWhileItWasAway) {
  struct LateWriter {
    std::string device, event;
    std::int64_t age_ms;
  };
  const std::vector<std::vector<LateWriter>> cases{
      {{"dev-c", "offline-c", 120'000}},
      {{"dev-c", "offline-c", 120'000}, {"dev-d", "offline-d", 240'000}},
  };
  for (const auto& writers : cases) {
    SCOPED_TRACE(fmt::format("late writers: {}", writers.size()));
    Device h("dev-h"), f("dev-f"), l("dev-l");
    const std::int64_t now = h.server.clock.wall_ms();
    f.record(test_event("chat", "from-f", stamp(now, 0, "dev-f"), "dev-f"));
    f.sync_with(h, 0);
    l.sync_with(h, 1);
    ASSERT_TRUE(holds(l.log(), "chat", "from-f"));
    l.hang_up();

    std::list<Device> late;  // each stays connected while the next brings its event
    std::vector<std::string> expected{"from-f"};
    std::size_t slot = 2;
    for (const LateWriter& w : writers) {
      Device& c = late.emplace_back(w.device);
      c.record(test_event("chat", w.event, stamp(now - w.age_ms, 0, w.device), w.device));
      c.sync_with(h, slot++);
      eventually([&] { return holds(h.log(), "chat", w.event); });
      expected.push_back(w.event);
    }

    l.sync_with(h, 1);
    EXPECT_EQ(ids_in(l.log(), "chat"), expected);
  }
}

// A phone writes on a trip, each message stamped below what it synced before the trip and not
// in the order of their stamps; the hub gets them all, and so does a device that was away.
TEST(AwayDevice, GetsEveryEventWrittenOfflineWhateverTheOrderOfTheirStamps) {
  Device h("dev-h"), c("dev-c"), l("dev-l");
  const std::int64_t now = h.server.clock.wall_ms();
  c.record(test_event("chat", "before-trip", stamp(now, 0, "dev-c"), "dev-c"));
  c.sync_with(h, 0);
  l.sync_with(h, 1);
  c.hang_up();
  l.hang_up();

  for (const auto& [id, age] :
       {std::pair{"trip-a", 60'000}, {"trip-b", 120'000}, {"trip-c", 30'000}, {"trip-d", 90'000}})
    c.record(test_event("chat", id, stamp(now - age, 0, "dev-c"), "dev-c"));
  c.sync_with(h, 0);
  const std::vector<std::string> all{"before-trip", "trip-a", "trip-b", "trip-c", "trip-d"};
  EXPECT_EQ(ids_in(h.log(), "chat"), all);
  l.sync_with(h, 1);
  EXPECT_EQ(ids_in(l.log(), "chat"), all);
}

// X is paired with hubs H and H2; Y's event written offline three minutes ago reaches H;
// X syncs with H, then with H2, which then has it.
TEST(AwayDevice, AnEventLateAtOneHubReachesTheOtherThroughADeviceOfBoth) {
  Device h("dev-h"), h2("dev-h2"), x("dev-x"), y("dev-y");
  const std::int64_t now = h.server.clock.wall_ms();
  x.record(test_event("chat", "from-x", stamp(now, 0, "dev-x"), "dev-x"));
  x.sync_with(h);
  x.sync_with(h2);
  eventually([&] { return holds(h2.log(), "chat", "from-x"); });
  x.hang_up();

  y.record(test_event("chat", "offline-y", stamp(now - 180'000, 0, "dev-y"), "dev-y"));
  y.sync_with(h, 1);
  eventually([&] { return holds(h.log(), "chat", "offline-y"); });
  y.hang_up();

  x.sync_with(h);
  eventually([&] { return holds(x.log(), "chat", "offline-y"); });
  x.hang_up();
  x.sync_with(h2);
  eventually([&] { return holds(h2.log(), "chat", "offline-y"); });
  EXPECT_EQ(ids_in(h2.log(), "chat"), (std::vector<std::string>{"from-x", "offline-y"}));
}

// A message that reached the hub late and was deleted there before the away device came back:
// the device gets the deletion and never the message.
TEST(AwayDevice, GetsTheDeletionOfALateMessageAndNeverItsContent) {
  Device h("dev-h"), l("dev-l"), c("dev-c");
  const std::int64_t now = h.server.clock.wall_ms();
  l.record(test_event("chat", "from-l", stamp(now, 0, "dev-l"), "dev-l"));
  l.sync_with(h, 0);
  l.hang_up();

  c.record(testing::message_created("late", "m-late", now - 120'000, "chat"));
  c.sync_with(h, 1);
  c.hang_up();
  c.record(testing::message_tombstoned("del-late", "m-late", now - 110'000, "chat"));
  c.sync_with(h, 1);
  eventually([&] { return holds(h.log(), "chat", "del-late"); });
  ASSERT_FALSE(holds(h.log(), "chat", "late"));

  l.sync_with(h, 0);
  EXPECT_EQ(ids_in(l.log(), "chat"), (std::vector<std::string>{"del-late", "from-l"}));
}

// What a device received from a hub is held by that hub: the device's next session sends it
// nothing of it back.
TEST(AwayDevice, WhatCameFromAHubIsNotSentBackToIt) {
  Device h("dev-h"), x("dev-x"), y("dev-y");
  const std::int64_t now = h.server.clock.wall_ms();
  x.record(test_event("chat", "from-x", stamp(now, 0, "dev-x"), "dev-x"));
  x.sync_with(h);
  x.hang_up();
  y.record(test_event("chat", "offline-y", stamp(now - 180'000, 0, "dev-y"), "dev-y"));
  y.sync_with(h, 1);
  x.sync_with(h);
  eventually([&] { return holds(x.log(), "chat", "offline-y"); });
  x.hang_up();
  const auto sent_before = x.client->outcomes->of(h.id()).acknowledged_total;
  x.sync_with(h);
  EXPECT_EQ(x.client->outcomes->of(h.id()).acknowledged_total, sent_before);
}

// A hub whose positions can no longer be trusted gives a device that synced before the whole
// store once, whatever the device's watermark: an event the hub held with no journal entry
// (stored before the journal existed) reaches it then, and not before.
TEST(AwayDevice, WholeStoreOnceAfterTheHubsPositionsStopCounting) {
  struct Case {
    const char* name;
    void (*heal)(Device& hub, Device& away);
  };
  const Case cases[] = {
      {"journal reset (restore, full resync)",
       [](Device& hub, Device&) { ASSERT_TRUE(hub.log().arrivals->reset()); }},
      {"journal lost",
       [](Device& hub, Device&) {
         std::filesystem::remove(hub.server.dir / storage::kArrivalJournalName);
         ASSERT_TRUE(storage::event_store_open_arrivals(hub.log(), hub.server.dir.path()));
       }},
      {"pairing reissued",
       [](Device& hub, Device& away) {
         std::string secret;
         auto reissue = [](Device& d, std::string& out) -> awaitable<void> {
           auto pairings = co_await d.server.ctx->pairings->write();
           reissue_pairing_secret((*pairings)[0]);
           out = (*pairings)[0].secretB64;
         };
         run_on(hub.server.rt, reissue(hub, secret));
         auto update = [](Device& d, std::string id, std::string s) -> awaitable<void> {
           auto peers = co_await d.client->peers->write();
           for (OutboundPeer& p : *peers) {
             if (p.id == id) p.secretB64 = s;
           }
         };
         run_on(away.server.rt, update(away, hub.id(), secret));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device h("dev-h"), l("dev-l");
    const std::int64_t now = h.server.clock.wall_ms();
    h.record(test_event("chat", "fresh", stamp(now, 0, "dev-h"), "dev-h"));
    l.sync_with(h);
    l.hang_up();
    h.store_unjournaled(test_event("chat", "old", stamp(now - 600'000, 0, "dev-h"), "dev-h"));
    l.sync_with(h);
    l.hang_up();
    ASSERT_FALSE(holds(l.log(), "chat", "old"));
    c.heal(h, l);
    l.sync_with(h);
    eventually([&] { return holds(l.log(), "chat", "old"); });
    EXPECT_EQ(ids_in(l.log(), "chat"), (std::vector<std::string>{"fresh", "old"}));
  }
}

}  // namespace
}  // namespace vyr_core::sync
