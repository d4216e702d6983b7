/*
 * Drives the pairing exchange from the phone's side against a test server over a real connection.
 * `request_pairing` sends the opening request, the test reads the replies, and `outcomes` then
 * compares the attempts the server recorded. Where the user must decide, the test takes the
 * pending request by the session id from the "pair-requested" event and answers it, drops it or
 * lets it expire. Attempts are recorded after the connection closes, so tests wait for a later
 * sign before reading them.
 */
#include "sync/pairing_exchange.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "crypto/p256.h"
#include "sync/pair_crypto.h"
#include "sync/pair_crypto_internal.h"
#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

// The phone's half of the key agreement. The key pair is made once per object, so one `Phone` can
// make several requests with the same public key.
struct Phone {
  crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
  std::string public_b64() const {
    const auto& u = key.public_key().uncompressed();
    return base64_encode(ByteView(u.data(), u.size()));
  }
  // The key and safety code the phone derives from the desktop's PairChallenge.
  std::pair<crypto::SecretBytes, std::string> agree(const std::string& desktop_b64) const {
    auto desktop = crypto::P256PublicKey::decode(*base64_decode(desktop_b64));
    auto shared = crypto::ecdh_p256(key, *desktop);
    // The 36 bytes are split below: the first 32 are the AES key and the last 4 give the safety
    // code. Both sides must use the same label and the same split, or neither key nor code will
    // match.
    auto okm = crypto::hkdf_sha256({}, *shared, as_bytes(kPairingLabel), 36);
    return {crypto::to_secret(ByteView(*okm).first(32)),
            pair_safety_code(ByteView(*okm).subspan(32))};
  }
};

// Returns a connected peer with the request sent and no reply read yet, so the caller sees the
// server's first answer.
awaitable<TestPeer> request_pairing(TestServer& srv, const std::string& pub_key) {
  TestPeer peer(srv.rt.executor());
  co_await peer.connect(srv.port);
  {
    const WireMessage sent1 = wire::PairRequest{"phone-9", "Pixel", pub_key};
    co_await peer.send_plain(sent1);
  }
  co_return peer;
}

// Returns the outcomes in recorded order and checks the identity fields on the way, which is why
// requests made through `request_pairing` share one id and name.
awaitable<std::vector<std::string>> outcomes(TestServer& srv) {
  std::vector<std::string> out;
  for (const auto& a : co_await list_pair_attempts(*srv.ctx->shared_state)) {
    EXPECT_EQ(a.phoneId, "phone-9");
    EXPECT_EQ(a.phoneName, "Pixel");
    EXPECT_EQ(a.sourceIp, "127.0.0.1");
    out.push_back(a.outcome);
  }
  co_return out;
}

awaitable<void> accepted(TestServer& srv) {
  // Subscribed before the request goes out, so the "pair-requested" event cannot be missed.
  auto events = srv.ctx->sync_events.subscribe();
  Phone phone;
  const std::string phone_key = phone.public_b64();
  TestPeer peer = co_await request_pairing(srv, phone_key);
  auto awaited1 = co_await peer.read_plain();
  auto challenge = std::get<wire::PairChallenge>(awaited1);
  auto [key, code] = phone.agree(challenge.desktopPubKey);
  auto requested = co_await next_sync_event(events, "pair-requested");
  // Equal codes show that server and phone derived the same secret, each from its own private key
  // and the other's public key.
  EXPECT_EQ(field(requested, "safetyCode"), code);
  EXPECT_EQ(field(requested, "phoneId"), "phone-9");
  EXPECT_EQ(field(requested, "phoneName"), "Pixel");
  std::string session_id = field(requested, "sessionId");
  auto waiting =
      co_await take_pending_pair_request(*srv.ctx->pending_pair_requests, std::move(session_id));
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(send_pair_decision(std::move(*waiting), PairAcceptDecision{R"({"v":1})"}));
  auto awaited2 = co_await peer.read_plain();
  auto accept = std::get<wire::PairAccept>(awaited2);
  // Opened with the key the phone derived itself and empty associated data, so success also proves
  // that the server sealed under the same key.
  auto opened = crypto::aes256gcm_open(key, *base64_decode(accept.nonce), {},
                                       *base64_decode(accept.ciphertext));
  EXPECT_EQ(as_chars(*opened), R"({"v":1})");
  {
    auto got1 = co_await peer.ended();
    EXPECT_TRUE(got1);
  }
  // Waits for the session to end on the server, since the attempt is not yet recorded when the
  // phone sees the close.
  co_await next_sync_event(events, "peer-disconnected");
  {
    auto got2 = co_await outcomes(srv);
    EXPECT_EQ(got2, std::vector<std::string>{"accepted"});
  }
}

TEST(PairingExchange, AcceptedRequestGetsTheSealedPayload) {
  TestServer srv({}, true);
  srv.start();
  run_on(srv.rt, accepted(srv));
}

// Reject, drop the decision channel, or let the wait run out.
enum class Decide { kReject, kDrop, kWait };

// Runs the three endings one after another on one server, so the final list must hold their
// outcomes in the same order.
awaitable<void> refused_decisions(TestServer& srv) {
  auto events = srv.ctx->sync_events.subscribe();
  Phone phone;
  for (Decide d : {Decide::kReject, Decide::kDrop, Decide::kWait}) {
    const std::string key = phone.public_b64();
    TestPeer peer = co_await request_pairing(srv, key);
    auto awaited3 = co_await peer.read_plain();
    (void)std::get<wire::PairChallenge>(awaited3);
    auto awaited4 = co_await next_sync_event(events, "pair-requested");
    auto id = field(awaited4, "sessionId");
    // For `kDrop` the taken request is destroyed at the end of this block with no decision sent,
    // which the server records as "cancelled".
    if (d != Decide::kWait) {
      auto waiting = co_await take_pending_pair_request(*srv.ctx->pending_pair_requests, id);
      if (d == Decide::kReject) {
        EXPECT_TRUE(send_pair_decision(std::move(*waiting), PairRejectDecision{"rejected"}));
      }
    }
    auto reply = co_await peer.read_plain();
    {
      auto got3 = co_await peer.ended();
      EXPECT_TRUE(got3);
    }
    co_await next_sync_event(events, "peer-disconnected");
    if (d == Decide::kWait) {
      EXPECT_EQ(reply, WireMessage(wire::PairReject{"timeout"}));
      {
        // After the timeout the server has removed its pending entry, so a late decision finds
        // nothing to take.
        auto got4 = co_await take_pending_pair_request(*srv.ctx->pending_pair_requests, id);
        EXPECT_FALSE(got4);
      }
    }
  }
  {
    auto got5 = co_await outcomes(srv);
    EXPECT_EQ(got5, (std::vector<std::string>{"rejected", "cancelled", "timeout"}));
  }
}

TEST(PairingExchange, RejectionDroppedDecisionAndTimeout) {
  TestServer srv({}, true);
  // Set before the start and short, so that the `kWait` case runs out quickly.
  srv.ctx->timings.pair_decision_wait = std::chrono::milliseconds(30);
  // Five requests a minute pass: room for all three here.
  srv.start();
  run_on(srv.rt, refused_decisions(srv));
}

// With discovery off, even a valid key is refused; once it is on, the key itself is checked.
// Neither request gets a challenge.
awaitable<void> immediate_refusals(TestServer& srv) {
  {
    const std::string key = Phone().public_b64();
    TestPeer peer = co_await request_pairing(srv, key);
    {
      auto got6 = co_await peer.read_plain();
      EXPECT_EQ(got6, WireMessage(wire::PairReject{"discovery-off"}));
    }
    {
      auto got7 = co_await peer.ended();
      EXPECT_TRUE(got7);
    }
  }
  {
    auto flag = co_await srv.ctx->shared_state->discoverable.write();
    *flag = true;
  }
  // 64 raw bytes without the SEC1 prefix.
  const std::string raw = base64_encode(Bytes(64, 7));
  TestPeer peer = co_await request_pairing(srv, raw);
  {
    auto got8 = co_await peer.read_plain();
    EXPECT_EQ(got8, WireMessage(wire::PairReject{"bad-pubkey"}));
  }
  {
    auto got9 = co_await peer.ended();
    EXPECT_TRUE(got9);
  }
  // Records come after the closing; wait until both are made.
  for (int i = 0; i < 1000; ++i) {
    auto attempts = co_await list_pair_attempts(*srv.ctx->shared_state);
    if (attempts.size() >= 2) break;
    co_await settle();
  }
  {
    auto got10 = co_await outcomes(srv);
    EXPECT_EQ(got10, (std::vector<std::string>{"discovery-off", "bad-pubkey"}));
  }
}

TEST(PairingExchange, DiscoveryOffAndBadKeyAreRefusedAtOnce) {
  TestServer srv;
  srv.start();
  log::Capture cap;
  run_on(srv.rt, immediate_refusals(srv));
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  // Exactly one warning: the discovery-off refusal logs none at this level. It is an assertion
  // because the next line indexes the list.
  ASSERT_EQ(warnings.size(), 1u);
  // `rfind` with position 0 is a prefix test; the text after the colon is left out of it.
  EXPECT_EQ(warnings[0].rfind("pair: bad phone pubkey from 127.0.0.1:", 0), 0u) << warnings[0];
}

// Gives the reject reason, or "nothing" when the connection closes without a reply. The junk key
// does not matter, as discovery is off and that is refused first.
awaitable<std::string> one_request_outcome(TestServer& srv) {
  const std::string junk = "x";
  TestPeer peer = co_await request_pairing(srv, junk);
  auto text = co_await peer.read_text();
  if (text) {
    bool ended = co_await peer.ended();
    EXPECT_TRUE(ended);
  }
  co_return text ? std::get<wire::PairReject>(*wire_message_from_json_str(*text)).reason
                 : "nothing";
}

awaitable<void> rate_limit(TestServer& srv) {
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    std::string outcome = co_await one_request_outcome(srv);
    got.push_back(std::move(outcome));
  }
  // Five requests are answered and the sixth is cut off without a reply.
  EXPECT_EQ(got, (std::vector<std::string>{"discovery-off", "discovery-off", "discovery-off",
                                           "discovery-off", "discovery-off", "nothing"}));
  srv.clock.advance(std::chrono::seconds(60));  // the oldest is exactly 60 s old: still counted
  {
    auto got11 = co_await one_request_outcome(srv);
    EXPECT_EQ(got11, "nothing");
  }
  srv.clock.advance(std::chrono::milliseconds(1));
  {
    // At 60.001 s the first five have left the window, so a request is answered again.
    auto got12 = co_await one_request_outcome(srv);
    EXPECT_EQ(got12, "discovery-off");
  }
}

TEST(PairingExchange, MoreThanFiveRequestsAMinuteAreCutOff) {
  TestServer srv;
  srv.start();
  run_on(srv.rt, rate_limit(srv));
}

// The index serves as the timestamp: 101 records carry 0 to 100, the one with 0 is pushed out, and
// the list runs from 1 to 100, oldest first.
awaitable<void> hundred_attempts(SyncSharedState& state) {
  for (int i = 0; i < 101; ++i) {
    PairAttempt attempt{i, "ip", "p", "n", "timeout"};
    co_await record_pair_attempt(state, std::move(attempt));
  }
  auto list = co_await list_pair_attempts(state);
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().timestampMs, 1);
  EXPECT_EQ(list.back().timestampMs, 100);
}

TEST(PairingExchange, KeepsTheLatestHundredAttempts) {
  runtime::Runtime rt;
  auto state = new_sync_shared_state(false);
  run_on(rt, hundred_attempts(*state));
}

// Puts a sender into the pending map by hand, with no server running. The receiver is destroyed
// after the request was taken but before the decision is sent, as happens when the wait ends in
// between.
awaitable<void> late_decision(TestServer& srv) {
  auto [tx, rx] = runtime::make_oneshot<PairDecision>();
  {
    auto pending = co_await srv.ctx->pending_pair_requests->lock();
    pending->insert_or_assign("s", std::move(tx));
  }
  auto taken = co_await take_pending_pair_request(*srv.ctx->pending_pair_requests, "s");
  { auto gone = std::move(rx); }
  // With the receiver gone, the send must report an error and not pass as delivered.
  auto sent = send_pair_decision(std::move(*taken), PairRejectDecision{"rejected"});
  EXPECT_EQ(sent.error().message(), "server no longer waiting on this session");
}

TEST(PairingExchange, DecisionAfterTheWaitEndedFails) {
  TestServer srv;
  run_on(srv.rt, late_decision(srv));
}

}  // namespace
}  // namespace vyr_core::sync
