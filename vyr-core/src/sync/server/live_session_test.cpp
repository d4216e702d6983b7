// The live phase of a server session over a real connection: catch-up, push both ways,
// acknowledgements, revocation and the end of the session.

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/server/server_session.h"
#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

constexpr std::int64_t kStartMs = 1'700'000'000'000;  // the test clock's start

void store(TestServer& srv, const ChatEventWire& e) {
  auto stored = storage::event_log_append(*srv.ctx->event_log, e);
  ASSERT_TRUE(stored && *stored) << e.eventId;
}

awaitable<std::string> next_event_id(TestPeer& peer) {
  auto event = co_await peer.read_sealed_as<wire::Event>();
  co_return event.event.find("eventId")->as_string();
}

awaitable<std::vector<std::string>> event_ids(TestPeer& peer, std::size_t n) {
  std::vector<std::string> ids;
  while (ids.size() < n) {
    std::string id = co_await next_event_id(peer);
    ids.push_back(std::move(id));
  }
  co_return ids;
}

// A marker pushed live after catch-up: whatever catch-up still had would come before it.
awaitable<void> expect_marker_next(TestServer& srv, TestPeer& peer, std::string id) {
  srv.ctx->event_bus.send(test_event("m", id, stamp(kStartMs + 900'000, 0, "z"), "server-device"));
  {
    auto got1 = co_await next_event_id(peer);
    EXPECT_EQ(got1, id);
  }
}

awaitable<void> catch_up(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  {
    TestPeer peer(srv.rt.executor());
    co_await peer.join(srv.port, secret, "phone-1");  // no since: everything, own included
    {
      auto got2 = co_await event_ids(peer, 5);
      EXPECT_EQ(got2, (std::vector<std::string>{"b1", "a2", "b2", "ct", "mt"}));
    }
    co_await expect_marker_next(srv, peer, "mark1");
    co_await peer.close();
    co_await next_sync_event(events, "peer-disconnected");
  }
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs - 9'000));
  // Strictly after since, and never the peer's own a2.
  {
    auto got3 = co_await event_ids(peer, 3);
    EXPECT_EQ(got3, (std::vector<std::string>{"b2", "ct", "mt"}));
  }
  co_await expect_marker_next(srv, peer, "mark2");
}

TEST(ServerLive, CatchUpSendsStoredEventsInStampOrderWithDeletions) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  store(srv, test_event("chat-a", "a1", stamp(kStartMs - 30'000), "server-device"));
  store(srv, test_event("chat-a", "a2", stamp(kStartMs - 7'000), "phone-1"));
  store(srv, test_event("chat-b", "b1", stamp(kStartMs - 20'000), "other"));
  store(srv, test_event("chat-b", "b2", stamp(kStartMs - 6'000), "other"));
  // Deletions travel as their records: the chat's log and the message's events are gone.
  ChatEventWire chat_gone = test_event("chat-c", "ct", stamp(kStartMs - 5'000), "other");
  chat_gone.type = "ChatTombstoned";
  chat_gone.payload = json::Value::object();
  chat_gone.payload.put("chatId", "chat-c");
  store(srv, chat_gone);
  ChatEventWire message_gone = test_event("chat-a", "mt", stamp(kStartMs - 4'000), "other");
  message_gone.type = "MessageTombstoned";
  message_gone.payload = json::Value::object();
  message_gone.payload.put("messageId", "a1-msg");
  store(srv, message_gone);
  srv.start();
  run_on(srv.rt, catch_up(srv, p.secretB64));
}

awaitable<void> catch_up_all(TestServer& srv, std::string secret, std::vector<std::string> want) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1");
  EXPECT_EQ(co_await event_ids(peer, want.size()), want);
  co_await expect_marker_next(srv, peer, "mark");  // nothing more came, and the session is on
}

// Two events too large for a frame among ten that fit: one whose log line is past the frame
// limit (so it is never read whole) and one whose line fits but whose sealed frame would
// not. Each is skipped with a warning naming its chat and event; the events stamped after
// them still go out, and the session goes on.
TEST(ServerLive, CatchUpSkipsEventsTooLargeForAFrameAndSendsTheRest) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  std::vector<std::string> want;
  auto fitting = [&](std::string id, std::int64_t at) {
    store(srv, test_event("chat-a", id, stamp(at), "other"));
    want.push_back(std::move(id));
  };
  for (int i = 0; i < 5; ++i) fitting(fmt::format("before-{}", i), kStartMs - 30'000 + i);
  ChatEventWire long_line = test_event("chat-a", "long-line", stamp(kStartMs - 20'000), "other");
  long_line.payload.put("text", std::string(3 * kMaxInnerFrameBytes, 'x'));
  store(srv, long_line);
  ChatEventWire long_frame = test_event("chat-a", "long-frame", stamp(kStartMs - 19'000), "other");
  long_frame.payload.put("text", "");
  const std::size_t bare = log_line(long_frame).size() - 1;
  long_frame.payload.put("text", std::string(kMaxInnerFrameBytes - 8 - bare, 'y'));
  ASSERT_EQ(log_line(long_frame).size() - 1, kMaxInnerFrameBytes - 8);
  store(srv, long_frame);
  for (int i = 0; i < 5; ++i) fitting(fmt::format("after-{}", i), kStartMs - 10'000 + i);

  log::Capture cap;
  srv.start();
  run_on(srv.rt, catch_up_all(srv, p.secretB64, want));
  EXPECT_EQ(cap.texts("vyr_core::sync::catch_up", log::Level::warn),
            (std::vector<std::string>{fmt::format(
                "catch-up skips event long-line of chat chat-a: its log line of {} bytes is past "
                "the frame limit",
                log_line(long_line).size() - 1)}));
  EXPECT_EQ(cap.texts(kServerLogTarget, log::Level::warn),
            (std::vector<std::string>{
                "catch-up skips event long-frame of chat chat-a: inner frame exceeds 1 MiB"}));
}

std::string uuid_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i); }

constexpr int kStoredDuringCatchUp = 300;

// While the catch-up runs, the bus brings an event the catch-up reads too (recorded just
// before it began) and one recorded after it began, which only the bus brings: the peer
// gets every event once.
awaitable<void> recorded_during_catch_up(TestServer& srv, std::string secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1");
  std::map<std::string, int> seen;
  seen[co_await next_event_id(peer)]++;  // the catch-up has begun
  srv.ctx->event_bus.send(test_event("c", uuid_id(kStoredDuringCatchUp - 1),
                                     stamp(kStartMs - 1'000 + kStoredDuringCatchUp - 1),
                                     "server-device"));
  ChatEventWire late =
      test_event("c", uuid_id(kStoredDuringCatchUp), stamp(kStartMs), "server-device");
  EXPECT_TRUE(storage::event_log_append(*srv.ctx->event_log, late).value_or(false));
  srv.ctx->event_bus.send(late);
  srv.ctx->event_bus.send(
      test_event("m", "mark", stamp(kStartMs + 900'000, 0, "z"), "server-device"));
  for (std::string id; id != "mark";) {
    id = co_await next_event_id(peer);
    seen[id]++;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kStoredDuringCatchUp + 2));
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
}

TEST(ServerLive, EventRecordedDuringTheCatchUpIsSentOnce) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  for (int i = 0; i < kStoredDuringCatchUp; ++i)
    store(srv, test_event("c", uuid_id(i), stamp(kStartMs - 1'000 + i), "server-device"));
  srv.start();
  run_on(srv.rt, recorded_during_catch_up(srv, p.secretB64));
}

awaitable<void> live_push(TestServer& srv, std::string secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  auto& bus = srv.ctx->event_bus;
  bus.send(test_event("c", "own", stamp(kStartMs + 10), "phone-1"));  // the peer's: never echoed
  bus.send(test_event("c", "e1", stamp(kStartMs + 20), "server-device"));
  {
    auto got4 = co_await next_event_id(peer);
    EXPECT_EQ(got4, "e1");
  }
  // Recorded late, below the cursor, yet new to the peer: still pushed, once.
  bus.send(test_event("c", "late", stamp(kStartMs + 5), "server-device"));
  bus.send(test_event("c", "late", stamp(kStartMs + 5), "server-device"));
  bus.send(test_event("c", "e2", stamp(kStartMs + 30), "server-device"));
  {
    auto got5 = co_await event_ids(peer, 2);
    EXPECT_EQ(got5, (std::vector<std::string>{"late", "e2"}));
  }
}

TEST(ServerLive, PushesLocalEventsOnceAndNeverEchoes) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, live_push(srv, p.secretB64));
}

awaitable<void> ingest_events(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  ChatEventWire e1 = test_event("c", "e1", stamp(kStartMs + 300'000, 0, "phone-1"), "phone-1");
  {
    const WireMessage sent1 = event_message_of(e1);
    co_await peer.send_sealed(sent1);
  }
  {
    auto got6 = (co_await peer.read_sealed_as<wire::Ack>()).upToHlc;
    EXPECT_EQ(got6, e1.hlc);
  }
  auto received = co_await next_sync_event(events, "event-received");
  EXPECT_EQ(field(received, "eventId"), "e1");

  // A duplicate is acknowledged again but not announced.
  {
    const WireMessage sent2 = event_message_of(e1);
    co_await peer.send_sealed(sent2);
  }
  {
    auto got7 = (co_await peer.read_sealed_as<wire::Ack>()).upToHlc;
    EXPECT_EQ(got7, e1.hlc);
  }
  // An event without chatId gets nothing at all.
  json::Value broken = chat_event_wire_to_json_value(test_event("c", "x", stamp(kStartMs)));
  json::Value::Object members;
  for (const auto& m : broken.members()) {
    if (m.first != "chatId") members.push_back(m);
  }
  {
    const WireMessage sent3 = wire::Event{json::Value::object(std::move(members))};
    co_await peer.send_sealed(sent3);
  }
  // One stamp past five minutes ahead: refused, the session stays.
  {
    const WireMessage sent4 =
        event_message_of(test_event("c", "skew", stamp(kStartMs + 300'001), "phone-1"));
    co_await peer.send_sealed(sent4);
  }
  auto refusal = co_await peer.read_sealed();
  EXPECT_EQ(refusal, WireMessage(wire::Error{"clock_skew",
                                             "Remote event clock is more than 5 minutes ahead"}));
  ChatEventWire e2 = test_event("c", "e2", stamp(kStartMs + 1), "phone-1");
  {
    const WireMessage sent5 = event_message_of(e2);
    co_await peer.send_sealed(sent5);
  }
  {
    auto got8 = (co_await peer.read_sealed_as<wire::Ack>()).upToHlc;
    EXPECT_EQ(got8, e2.hlc);
  }
  {
    auto awaited1 = co_await next_sync_event(events, "event-received");
    auto got9 = field(awaited1, "eventId");
    EXPECT_EQ(got9, "e2");
  }
}

TEST(ServerLive, StoresAcknowledgesAndRefusesSkewedEvents) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, ingest_events(srv, p.secretB64));
  auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "c");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].eventId, "e2");
  EXPECT_EQ((*stored)[1].eventId, "e1");
  // The clock observed the accepted stamp, not the refused one.
  EXPECT_EQ(srv.ctx->clock->last()->physicalMs, kStartMs + 300'000);
}

// Two phones live on one server: what one sends reaches the other at once (an old-stamped
// one too, written while offline), nothing goes back to its sender, and a copy the other
// returns is stored and relayed no further.
awaitable<void> relay_between_phones(TestServer& srv, std::string secret_a, std::string secret_c) {
  TestPeer a(srv.rt.executor());
  co_await a.join(srv.port, secret_a, "phone-a", stamp(kStartMs));
  TestPeer c(srv.rt.executor());
  co_await c.join(srv.port, secret_c, "phone-c", stamp(kStartMs));
  const ChatEventWire e1 = test_event("c", "e1", stamp(kStartMs + 10, 0, "phone-c"), "phone-c");
  const ChatEventWire old =
      test_event("c", "old", stamp(kStartMs - 50'000, 0, "phone-c"), "phone-c");
  {
    const WireMessage sent = event_message_of(e1);
    co_await c.send_sealed(sent);
  }
  EXPECT_EQ((co_await c.read_sealed_as<wire::Ack>()).upToHlc, e1.hlc);
  {
    auto got = co_await next_event_id(a);
    EXPECT_EQ(got, "e1");
  }
  {
    const WireMessage back = event_message_of(e1);  // as a ring would bring it back
    co_await a.send_sealed(back);
  }
  EXPECT_EQ((co_await a.read_sealed_as<wire::Ack>()).upToHlc, e1.hlc);
  {
    const WireMessage sent = event_message_of(old);
    co_await c.send_sealed(sent);
  }
  EXPECT_EQ((co_await c.read_sealed_as<wire::Ack>()).upToHlc, old.hlc);
  {
    auto got = co_await next_event_id(a);
    EXPECT_EQ(got, "old");
  }
  // Whatever was echoed or relayed twice would come before the marker.
  co_await expect_marker_next(srv, a, "mark-a");
  {
    auto got = co_await next_event_id(c);
    EXPECT_EQ(got, "mark-a");
  }
}

TEST(ServerLive, RelaysWhatOnePhoneSendsToTheOtherOnceAndNeverBack) {
  Pairing pa = test_pairing("pa");
  Pairing pc = test_pairing("pc");
  TestServer srv({pa, pc});
  srv.start();
  run_on(srv.rt, relay_between_phones(srv, pa.secretB64, pc.secretB64));
  EXPECT_EQ(storage::event_log_read_chat(*srv.ctx->event_log, "c").value().size(), 2u);
}

// A burst from one phone that overflows the bus (64 events) of the other's session, in ten
// chats (each group commit publishes its events at once): the other gets every event once,
// by the passes after the lag, one whose chat was still being written when a pass read past
// its stamp too; the sender gets nothing back.
awaitable<void> relay_burst_past_the_bus(TestServer& srv, std::string secret_a,
                                         std::string secret_c, int n) {
  TestPeer a(srv.rt.executor());
  co_await a.join(srv.port, secret_a, "phone-a", stamp(kStartMs));
  // With no since, as a new device: a pass after the lag may send it its own events, but
  // none of those it sent this session.
  TestPeer c(srv.rt.executor());
  co_await c.join(srv.port, secret_c, "phone-c");
  for (int i = 0; i < n; ++i) {
    const WireMessage sent =
        event_message_of(test_event(fmt::format("c{}", i % 10), fmt::format("e{}", i),
                                    stamp(kStartMs + 1, i, "phone-c"), "phone-c"));
    co_await c.send_sealed(sent);
  }
  std::map<std::string, int> got;
  while (got.size() < static_cast<std::size_t>(n)) {
    std::string id = co_await soon(next_event_id(a));
    ++got[id];
  }
  co_await expect_marker_next(srv, a, "mark-a");
  for (const auto& [id, times] : got) EXPECT_EQ(times, 1) << id;
  // The sender's acknowledgements, then the marker: no event of its own in between.
  for (;;) {
    auto m = co_await c.read_sealed();
    if (std::holds_alternative<wire::Ack>(m)) continue;
    const auto* event = std::get_if<wire::Event>(&m);
    EXPECT_TRUE(event) << wire_message_to_json_string(m);
    if (event) {
      EXPECT_EQ(event->event.find("eventId")->as_string(), "mark-a");
    }
    break;
  }
}

TEST(ServerLive, RelaysABurstThatOverflowsTheBusOnceEachAndNeverBack) {
  Pairing pa = test_pairing("pa");
  Pairing pc = test_pairing("pc");
  TestServer srv({pa, pc});
  srv.start();
  run_on(srv.rt, relay_burst_past_the_bus(srv, pa.secretB64, pc.secretB64, 2000));
}

// A BlobRequest for an absent blob is answered at once: everything sent before it has
// been handled when its BlobMissing comes back.
awaitable<void> barrier(TestPeer& peer) {
  {
    const WireMessage sent6 = wire::BlobRequest{std::string(64, 'f'), "image"};
    co_await peer.send_sealed(sent6);
  }
  co_await peer.read_sealed_as<wire::BlobMissing>();
}

awaitable<void> acknowledgements(TestServer& srv, std::string secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  {
    const WireMessage sent7 = wire::Ack{stamp(kStartMs + 50)};
    co_await peer.send_sealed(sent7);
  }
  co_await barrier(peer);
  {
    auto list = co_await srv.ctx->pairings->read();
    EXPECT_EQ(list->front().lastSentToPhoneHlc, stamp(kStartMs + 50));
  }
  {
    const WireMessage sent8 = wire::Ack{stamp(kStartMs + 10)};
    co_await peer.send_sealed(sent8);
  }  // older: no change
  {
    const WireMessage sent9 = wire::Ack{stamp(kStartMs + 300'001)};
    co_await peer.send_sealed(sent9);
  }
  {
    auto got10 = co_await peer.read_sealed();
    EXPECT_EQ(got10,
              WireMessage(wire::Error{
                  "clock_skew", "Remote acknowledgement clock is more than 5 minutes ahead"}));
  }
  co_await barrier(peer);
  // The session goes on after the refusal.
  srv.ctx->event_bus.send(test_event("c", "after", stamp(kStartMs + 60), "server-device"));
  {
    auto got11 = co_await next_event_id(peer);
    EXPECT_EQ(got11, "after");
  }
}

TEST(ServerLive, AcknowledgementsMoveTheStoredWatermarkForward) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, acknowledgements(srv, p.secretB64));
  auto saved = load_pairing_file(srv.ctx->pairings_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->front().lastSentToPhoneHlc, stamp(kStartMs + 50));
}

// Two acknowledgements in quick succession: the second is not written at once.
awaitable<void> acknowledge_twice_quickly(TestPeer& peer) {
  {
    const WireMessage first = wire::Ack{stamp(kStartMs + 50)};
    co_await peer.send_sealed(first);
  }
  {
    const WireMessage second = wire::Ack{stamp(kStartMs + 60)};
    co_await peer.send_sealed(second);
  }
  co_await barrier(peer);
}

// Polls the pairing file until its watermark is `want` or the patience runs out.
awaitable<std::optional<HlcTimestamp>> saved_watermark(TestServer& srv, HlcTimestamp want) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::optional<HlcTimestamp> saved;
  for (int i = 0; i < 250 && saved != want; ++i) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    auto list = load_pairing_file(srv.ctx->pairings_path);
    saved = list && !list->empty() ? list->front().lastSentToPhoneHlc : std::nullopt;
  }
  co_return saved;
}

// The pending second acknowledgement reaches the file while the session goes on, with no
// later acknowledgement to carry it; and when the server stops first, as the session ends.
awaitable<void> quick_acknowledgements(TestServer& srv, std::string secret, bool stop) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  co_await acknowledge_twice_quickly(peer);
  if (stop) srv.shutdown.trigger();
  auto saved = co_await saved_watermark(srv, stamp(kStartMs + 60));
  EXPECT_EQ(saved, stamp(kStartMs + 60)) << (stop ? "stopped" : "running");
}

TEST(ServerLive, LastAcknowledgementIsWrittenWhileTheSessionGoesOnAndWhenItIsStopped) {
  for (bool stop : {false, true}) {
    Pairing p = test_pairing("p1");
    TestServer srv({p});
    srv.start();
    run_on(srv.rt, quick_acknowledgements(srv, p.secretB64, stop));
  }
}

awaitable<void> failed_append(TestServer& srv, std::string secret) {
  ChatEventWire e = test_event("broken", "b1", stamp(kStartMs), "phone-1");
  {
    TestPeer peer(srv.rt.executor());
    co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs - 1));
    {
      const WireMessage sent10 = event_message_of(e);
      co_await peer.send_sealed(sent10);
    }
    bool ended = co_await peer.ended();
    EXPECT_TRUE(ended);  // no Ack: the peer will send it again
  }
  std::filesystem::remove(srv.dir / "events" / "broken.ndjson");
  auto events = srv.ctx->sync_events.subscribe();
  for (int attempt = 0;; ++attempt) {
    TestPeer peer(srv.rt.executor());
    co_await peer.connect(srv.port);
    co_await peer.hello(secret, "phone-1", stamp(kStartMs - 1));
    auto reply = co_await peer.read_sealed();
    if (std::holds_alternative<wire::Error>(reply)) {
      // The first session may not have been torn down yet.
      if (attempt > 100) throw std::runtime_error("the failed session never ended");
      co_await next_sync_event(events, "peer-disconnected");
      continue;
    }
    {
      const WireMessage sent11 = event_message_of(e);
      co_await peer.send_sealed(sent11);
    }
    {
      auto got13 = (co_await peer.read_sealed_as<wire::Ack>()).upToHlc;
      EXPECT_EQ(got13, e.hlc);
    }
    break;
  }
}

TEST(ServerLive, FailedAppendEndsTheSessionUnacknowledged) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  std::filesystem::create_directories(srv.dir / "events" / "broken.ndjson");
  srv.start();
  log::Capture cap;
  run_on(srv.rt, failed_append(srv, p.secretB64));
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("append of event b1 from 127.0.0.1:", 0), 0u) << warnings[0];
  auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "broken");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

awaitable<void> superseding(TestServer& srv, std::string secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  ChatEventWire sealed =
      testing::superseding_event("s", "new", stamp(kStartMs + 5), "phone-1", "old");
  {
    const WireMessage sent12 = event_message_of(sealed);
    co_await peer.send_sealed(sent12);
  }
  co_await peer.read_sealed_as<wire::Ack>();
}

TEST(ServerLive, SupersedingEventScrubsTheReplacedOne) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  store(srv, test_event("s", "old", stamp(kStartMs - 100), "server-device"));
  store(srv, test_event("s", "keep", stamp(kStartMs - 50), "server-device"));
  srv.start();
  run_on(srv.rt, superseding(srv, p.secretB64));
  auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "s");
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& e : *stored) ids.push_back(e.eventId);
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "new"}));
}

awaitable<void> revoked(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  srv.clock.advance(std::chrono::milliseconds(1234));
  {
    auto list = co_await srv.ctx->pairings->write();
    list->front().label = "Renamed";  // a label change keeps the session
  }
  co_await barrier(peer);
  {
    auto list = co_await srv.ctx->pairings->write();
    reissue_pairing_secret(list->front());
  }
  {
    auto got14 = co_await peer.read_sealed();
    EXPECT_EQ(got14,
              WireMessage(wire::Error{"pairing_revoked",
                                      "Pairing credential was revoked or rotated; pair again"}));
  }
  {
    auto got15 = co_await peer.ended();
    EXPECT_TRUE(got15);
  }
  co_await next_sync_event(events, "peer-disconnected");
}

TEST(ServerLive, RotatedPairingEndsTheSession) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.ctx->timings.revocation_period = std::chrono::milliseconds(10);
  srv.start();
  run_on(srv.rt, revoked(srv, p.secretB64));
  // The closing stamp only marks the pairing the session authenticated with.
  EXPECT_EQ(srv.pairings()[0].lastSeenAt, std::nullopt);
}

awaitable<void> orderly_end(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kStartMs));
  srv.clock.advance(std::chrono::milliseconds(5000));
  co_await peer.close();
  co_await next_sync_event(events, "peer-disconnected");
}

TEST(ServerLive, OrderlyEndStampsLastSeen) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, orderly_end(srv, p.secretB64));
  EXPECT_EQ(srv.pairings()[0].lastSeenAt, kStartMs + 5000);
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-1"));
}

// Reads and passes over whatever the server writes, until the connection ends.
awaitable<void> read_to_the_end(TestPeer& peer) {
  for (;;) {
    auto text = co_await peer.read_text();
    if (!text) co_return;
  }
}

awaitable<void> send_ignoring_errors(TestPeer& peer, std::string text) {
  peer.ws().text(true);
  (void)co_await peer.ws().async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// A frame past the limit, sent while the server is writing a catch-up: the peer always
// gets the close that says why, never a reset that overtakes it. The race is the
// server's, so the round is repeated.
awaitable<void> oversized_frames(TestServer& srv, std::string secret) {
  using namespace asio::experimental::awaitable_operators;
  auto events = srv.ctx->sync_events.subscribe();
  for (int round = 0; round < 50; ++round) {
    TestPeer peer(srv.rt.executor());
    co_await peer.join(srv.port, secret, "phone-1");
    co_await (send_ignoring_errors(peer, std::string(kMaxSyncMessageBytes + 1, 'x')) &&
              read_to_the_end(peer));
    EXPECT_EQ(peer.ws().reason().code, websocket::close_code::too_big) << "round " << round;
    co_await next_sync_event(events, "peer-disconnected");  // its place is free again
  }
}

TEST(ServerLive, OversizedFrameAlwaysGetsTheCloseThatSaysWhy) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  for (int i = 0; i < 400; ++i) {
    store(srv, test_event("c", fmt::format("e{}", i), stamp(kStartMs - 400 + i), "server-device"));
  }
  srv.start();
  run_on(srv.rt, oversized_frames(srv, p.secretB64));
}

}  // namespace
}  // namespace vyr_core::sync
