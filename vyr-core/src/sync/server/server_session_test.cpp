#include "sync/server/server_session.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;

awaitable<void> welcome_binds_and_stamps(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.connect(srv.port);
  co_await peer.hello(secret, "phone-1", std::nullopt, "  My Phone  ");
  auto welcome = co_await peer.read_sealed_as<wire::Welcome>();
  EXPECT_EQ(welcome.deviceId, kServerDeviceId);
  EXPECT_EQ(welcome.name, "Server");
  auto connected = co_await next_sync_event(events, "peer-connected");
  EXPECT_EQ(field(connected, "pairingId"), "p1");
  EXPECT_EQ(field(connected, "phoneId"), "phone-1");
  EXPECT_EQ(field(connected, "peer").rfind("127.0.0.1:", 0), 0u);
  co_await peer.close();
  auto gone = co_await next_sync_event(events, "peer-disconnected");
  EXPECT_EQ(field(gone, "peer"), field(connected, "peer"));
}

TEST(ServerHandshake, WelcomeBindsThePairingAndStampsIt) {
  Pairing p = test_pairing("p1");
  p.lastSentToPhoneHlc = stamp(1'600'000'000'000);
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, welcome_binds_and_stamps(srv, p.secretB64));
  auto saved = load_pairing_file(srv.ctx->pairings_path);
  ASSERT_TRUE(saved && saved->size() == 1);
  const Pairing& s = saved->front();
  EXPECT_EQ(s.phoneId, "phone-1");
  EXPECT_EQ(s.phoneName, "My Phone");
  EXPECT_EQ(s.lastSeenAt, srv.clock.wall_ms());
  EXPECT_FALSE(s.lastSentToPhoneHlc);  // the Hello asked for everything
}

struct PlainRefusal {
  const char* name;
  // Sends the first frame; `secret` is the stored pairing's.
  awaitable<void> (*send)(TestPeer&, std::string secret);
  const char* code;
  const char* message;
};

awaitable<void> send_binary(TestPeer& peer, std::string) { co_await peer.send_binary("{}"); }
awaitable<void> send_limit_text(TestPeer& peer, std::string) {
  co_await peer.send_text(std::string(kMaxFirstFrameBytes, 'x'));
}
awaitable<void> send_oversized_text(TestPeer& peer, std::string) {
  co_await peer.send_text(std::string(kMaxFirstFrameBytes + 1, 'x'));
}
awaitable<void> send_trailing(TestPeer& peer, std::string) {
  co_await peer.send_text(R"({"type":"BlobMissing","hash":"h"} x)");
}
awaitable<void> send_challenge(TestPeer& peer, std::string) {
  {
    const WireMessage sent1 = wire::Challenge{"n", ""};
    co_await peer.send_plain(sent1);
  }
}
awaitable<void> send_no_transport(TestPeer& peer, std::string secret) {
  co_await peer.hello(secret, "phone-1", std::nullopt, "Phone", "");
}
awaitable<void> send_wrong_secret(TestPeer& peer, std::string) {
  co_await peer.hello("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "phone-1");
}

const PlainRefusal kPlainRefusals[] = {
    {"binary", send_binary, "bad_hello", "binary frame not allowed"},
    {"limit", send_limit_text, "bad_hello", "not JSON"},
    {"oversized", send_oversized_text, "frame_too_large", "maximum frame size is 1 MiB"},
    {"trailing", send_trailing, "bad_hello", "not JSON"},
    {"challenge", send_challenge, "bad_hello", "expected Hello or PairRequest"},
    {"no transport", send_no_transport, "upgrade_required",
     "Encrypted transport psk-aead-v1 is required"},
    {"wrong secret", send_wrong_secret, "bad_auth", "HMAC mismatch"},
};

awaitable<void> plain_refusals(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  for (const auto& c : kPlainRefusals) {
    TestPeer peer(srv.rt.executor());
    co_await peer.connect(srv.port);
    co_await c.send(peer, secret);
    auto reply = co_await peer.read_plain();
    EXPECT_EQ(reply, WireMessage(wire::Error{c.code, c.message})) << c.name;
    {
      auto got1 = co_await peer.ended();
      EXPECT_TRUE(got1);
    }
    if (std::string_view(c.code) == "bad_auth")
      co_await next_sync_event(events, "peer-auth-failed");
    co_await next_sync_event(events, "peer-disconnected");
  }
}

TEST(ServerHandshake, PlainRefusalsCarryTheirCodeAndText) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, plain_refusals(srv, p.secretB64));
  EXPECT_FALSE(srv.pairings()[0].phoneId);  // no refusal touched the pairing
}

struct SealedCase {
  std::string device_id;
  std::optional<HlcTimestamp> since;
  wire::Error expected;
  std::string event_message;  // of "peer-error"; empty: none published
};

awaitable<void> expect_sealed_refusal(TestServer& srv, const std::string& secret,
                                      const SealedCase& c) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.connect(srv.port);
  co_await peer.hello(secret, c.device_id, c.since);
  auto reply = co_await peer.read_sealed();
  EXPECT_EQ(reply, WireMessage(c.expected));
  bool ended = co_await peer.ended();
  EXPECT_TRUE(ended);
  if (!c.event_message.empty()) {
    auto e = co_await next_sync_event(events, "peer-error");
    EXPECT_EQ(field(e, "message"), c.event_message);
  }
}

// A second live session of the first's device is refused; then the first sends an event.
awaitable<void> refuse_duplicate_then_send(TestServer& srv, std::string secret, TestPeer& first) {
  const SealedCase duplicate{
      "owner",
      std::nullopt,
      {"identity_collision", "Another live connection is already using this device ID"},
      "identity_collision: duplicate live device ID"};
  co_await expect_sealed_refusal(srv, secret, duplicate);
  const WireMessage sent = wire::Event{
      chat_event_wire_to_json_value(test_event("c", "e1", stamp(srv.clock.wall_ms()), "owner"))};
  co_await first.send_sealed(sent);
}

awaitable<void> sealed_refusals(TestServer& srv, std::string bound_secret,
                                std::string free_secret) {
  struct Refusal {
    const std::string& secret;
    SealedCase c;
  };
  const Refusal refusals[] = {
      {free_secret,
       {std::string(kServerDeviceId),
        std::nullopt,
        {"identity_collision", "Remote device is using this server's device ID"},
        "identity_collision: remote device is using this server's device ID"}},
      {bound_secret,
       {"intruder",
        std::nullopt,
        {"identity_mismatch", "Pairing credential belongs to a different device ID"},
        "identity_mismatch: pairing credential belongs to another device"}},
      // A catch-up stamp just past five minutes ahead; the id is free again afterwards.
      {free_secret,
       {"phone-2",
        stamp(srv.clock.wall_ms() + 300'001),
        {"clock_skew", "Remote catch-up clock is more than 5 minutes ahead"},
        ""}},
  };
  for (const Refusal& r : refusals) co_await expect_sealed_refusal(srv, r.secret, r.c);
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-2"));

  TestPeer first(srv.rt.executor());
  const std::optional<HlcTimestamp> edge = stamp(srv.clock.wall_ms() + 300'000);
  co_await first.join(srv.port, bound_secret, "owner", edge);
  // The first session's peer reads, as every device does, so it answers the check the
  // duplicate's Hello sets off; the refusal leaves the first session undisturbed.
  auto ack = co_await (refuse_duplicate_then_send(srv, bound_secret, first) &&
                       first.read_sealed_as<wire::Ack>());
  EXPECT_EQ(ack.upToHlc, stamp(srv.clock.wall_ms()));
}

TEST(ServerHandshake, IdentityAndClockRefusalsAreSealed) {
  Pairing bound = test_pairing("bound", "owner");
  Pairing free = test_pairing("free");
  TestServer srv({bound, free});
  srv.start();
  run_on(srv.rt, sealed_refusals(srv, bound.secretB64, free.secretB64));
  auto list = srv.pairings();
  EXPECT_EQ(list[0].phoneId, "owner");
  EXPECT_FALSE(list[1].phoneId);  // refused before the update
}

awaitable<void> first_matching_pairing_wins(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1");
  auto connected = co_await next_sync_event(events, "peer-connected");
  EXPECT_EQ(field(connected, "pairingId"), "first");
}

TEST(ServerHandshake, EarlierPairingWithTheSameSecretIsMatched) {
  Pairing a = test_pairing("first");
  Pairing b = test_pairing("second");
  b.secretB64 = a.secretB64;
  TestServer srv({a, b});
  srv.start();
  run_on(srv.rt, first_matching_pairing_wins(srv, a.secretB64));
}

// A refusal of a peer that is still sending (a first frame over its limit, and more
// behind it): what it sends is drained, so the reply that says why arrives whole, never cut
// off by a reset. Repeated, the race being the server's.
awaitable<void> send_all_ignoring_errors(TestPeer& peer) {
  peer.ws().text(true);
  const std::string big(kMaxFirstFrameBytes + 1, 'x');
  auto [ec, n] =
      co_await peer.ws().async_write(asio::buffer(big), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  const std::string more(kMaxFirstFrameBytes, 'y');
  (void)co_await peer.ws().async_write(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
}

awaitable<void> read_all(TestPeer& peer, std::vector<std::string>& texts) {
  while (auto text = co_await peer.read_text()) texts.push_back(std::move(*text));
}

awaitable<void> refusals_of_a_peer_still_sending(TestServer& srv) {
  const WireMessage expected = wire::Error{"frame_too_large", "maximum frame size is 1 MiB"};
  for (int round = 0; round < 50; ++round) {
    TestPeer peer(srv.rt.executor());
    co_await peer.connect(srv.port);
    std::vector<std::string> texts;
    co_await (send_all_ignoring_errors(peer) && read_all(peer, texts));
    std::optional<WireMessage> reply;
    if (texts.size() == 1) {
      if (auto m = wire_message_from_json_str(texts[0])) reply = std::move(*m);
    }
    EXPECT_EQ(reply, expected) << "round " << round;
  }
}

TEST(ServerHandshake, RefusalOfAPeerStillSendingArrivesWhole) {
  TestServer srv({test_pairing("p1")});
  srv.start();
  run_on(srv.rt, refusals_of_a_peer_still_sending(srv));
}

}  // namespace
}  // namespace vyr_core::sync
