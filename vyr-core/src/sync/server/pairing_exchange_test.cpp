/*
 * Runs the pairing exchange against a live test server, with test peers that connect over loopback
 * and send a PairRequest as their first frame. One helper opens such a connection and hands it
 * back so the caller can read the reply and the closing, and others copy the recorded attempts out
 * of the shared state. The rate-limit test moves the server's test clock instead of sleeping. The
 * last test needs no server and drives the attempt list directly.
 */
#include "sync/server/pairing_exchange.h"

#include <gtest/gtest.h>

#include "pair_test_phone.h"
#include "sync_test_peer.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

// The recorded attempts, oldest first.
awaitable<std::vector<PairAttempt>> recorded(SyncSharedState& state) {
  // Copied out, so the read guard ends with this call and a caller that goes on to wait does not
  // hold up the writer of the next record.
  auto attempts = co_await state.pair_attempts.read();
  co_return std::vector<PairAttempt>(attempts->begin(), attempts->end());
}

awaitable<TestPeer> request_pairing(TestServer& srv, const std::string& pub_key) {
  TestPeer peer(srv.rt.executor());
  co_await peer.connect(srv.port);
  {
    const WireMessage sent1 = wire::PairRequest{"phone-9", "Pixel", pub_key};
    co_await peer.send_plain(sent1);
  }
  co_return peer;
}

// Every attempt must carry the phone's id and name and the peer's IP without its port, whatever
// its outcome.
awaitable<std::vector<std::string>> outcomes(TestServer& srv) {
  std::vector<std::string> out;
  for (const auto& a : co_await recorded(*srv.ctx->shared_state)) {
    EXPECT_EQ(a.phoneId, "phone-9");
    EXPECT_EQ(a.phoneName, "Pixel");
    EXPECT_EQ(a.sourceIp, "127.0.0.1");
    out.push_back(a.outcome);
  }
  co_return out;
}

awaitable<void> immediate_refusals(TestServer& srv) {
  {
    // A well-formed key, so the refusal can only come from discovery being off.
    const std::string key = TestPhone().public_b64();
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
    // The write guard must end with this block: the server has to read the flag when it handles
    // the next request.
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
    // Bounded, so a record that never comes fails the comparison below instead of hanging the
    // test.
    auto attempts = co_await recorded(*srv.ctx->shared_state);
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
  // Only the bad key warns; a refusal for discovery being off does not. The port after the address
  // varies, so just the prefix is compared.
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("pair: bad phone pubkey from 127.0.0.1:", 0), 0u) << warnings[0];
}

// Discovery stays off here, so even this junk key is answered "discovery-off": that check comes
// before the key is looked at. A connection closed without a reply gives "nothing".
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
  // Five requests at one clock time are answered and the sixth is cut off without a frame.
  EXPECT_EQ(got, (std::vector<std::string>{"discovery-off", "discovery-off", "discovery-off",
                                           "discovery-off", "discovery-off", "nothing"}));
  srv.clock.advance(std::chrono::seconds(60));  // the oldest is exactly 60 s old: still counted
  {
    auto got11 = co_await one_request_outcome(srv);
    EXPECT_EQ(got11, "nothing");
  }
  // At 60.001 s the first five have left the window, so the address gets an answer again.
  srv.clock.advance(std::chrono::milliseconds(1));
  {
    auto got12 = co_await one_request_outcome(srv);
    EXPECT_EQ(got12, "discovery-off");
  }
}

TEST(PairingExchange, MoreThanFiveRequestsAMinuteAreCutOff) {
  TestServer srv;
  srv.start();
  run_on(srv.rt, rate_limit(srv));
}

awaitable<void> hundred_attempts(SyncSharedState& state) {
  for (int i = 0; i < 101; ++i) {
    PairAttempt attempt{i, "ip", "p", "n", "timeout"};
    co_await record_pair_attempt(state, std::move(attempt));
  }
  // Stamps 0 to 100 make 101 records; adding the last drops stamp 0, which leaves 1 to 100.
  auto list = co_await recorded(state);
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().timestampMs, 1);
  EXPECT_EQ(list.back().timestampMs, 100);
}

TEST(PairingExchange, KeepsTheLatestHundredAttempts) {
  runtime::Runtime rt;
  auto state = new_sync_shared_state(false);
  run_on(rt, hundred_attempts(*state));
}

}  // namespace
}  // namespace vyr_core::sync
