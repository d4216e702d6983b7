/*
 * Tests the encrypted channel of a sync connection from key derivation to the end of its sequence
 * numbers. Most tests build a client and a server channel from the same secret and nonces, seal on
 * one and open on the other, and compare error texts exactly. Both channels keep a send and a
 * receive counter, so the order of seal and open calls within a test matters. Frames the channel
 * would not seal itself are made from the derived keys directly, and counters near the 64-bit
 * limit are set instead of being reached by sending.
 */
#include "sync/protocol/secure.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/digest.h"
#include "sync/protocol/secure_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Equal arguments give equal text, so a test can rebuild the raw bytes behind it, such as
// Bytes(32, 0x11) for the secret.
std::string b64_filled(std::size_t n, std::uint8_t fill) { return base64_encode(Bytes(n, fill)); }

// Each input has its own fill byte, so mixing two of them up would change the derived keys.
const std::string kPairSecret = b64_filled(32, 0x11);
const std::string kPairServerNonce = b64_filled(16, 0x22);
const std::string kPairClientNonce = b64_filled(32, 0x33);

// The parser given to open when only the text matters; it copies the view, so the result does not
// depend on the decrypted buffer.
Result<std::string> keep_plain_text(std::string_view text) { return std::string(text); }

struct KeyPair {
  SecureChannel client;
  SecureChannel server;
};

// Both ends start with their counters at 0. The results are dereferenced unchecked, so the secret
// must be one that derivation accepts.
KeyPair make_pair(const std::string& secret = kPairSecret) {
  return {*secure_channel_client(secret, kPairServerNonce, kPairClientNonce),
          *secure_channel_server(secret, kPairServerNonce, kPairClientNonce)};
}

Result<std::string> open_text(SecureChannel& ch, const SealedFrame& f) {
  return ch.open(f.seq, f.data, keep_plain_text);
}

// Seals a frame from the documented layout alone, as an independent peer would: nonce
// 0^4 | seq, associated data label | 0x00 | seq, both big-endian.
std::string raw_seal(ByteView key, std::uint64_t seq, std::string_view plaintext) {
  Bytes nonce(4, 0), aad(kFrameLabel.begin(), kFrameLabel.end());
  aad.push_back(0);
  // Most significant byte first: seq 1 adds seven zero bytes and then 0x01. With the four leading
  // zeros the nonce comes to 12 bytes.
  for (int shift = 56; shift >= 0; shift -= 8) {
    nonce.push_back(static_cast<std::uint8_t>(seq >> shift));
    aad.push_back(static_cast<std::uint8_t>(seq >> shift));
  }
  return base64_encode(*crypto::aes256gcm_seal(key, nonce, aad, as_bytes(plaintext)));
}

// The first half of the 64 derived bytes seals what the client sends.
ByteView client_to_server_key(const crypto::SecretBytes& keys) { return ByteView(keys).first(32); }

TEST(SecureTransport, KeysAndFramesFollowTheDocumentedLayout) {
  auto keys = derive_transport_keys(kPairSecret, kPairServerNonce, kPairClientNonce);
  ASSERT_TRUE(keys);
  // The expected keys are built by hand: the server nonce is the salt, the secret the key
  // material, and the info is the label, a zero byte and the client nonce.
  Bytes info(kTransportKeyLabel.begin(), kTransportKeyLabel.end());
  info.push_back(0);
  info.insert(info.end(), 32, 0x33);
  auto expected = crypto::hkdf_sha256(Bytes(16, 0x22), Bytes(32, 0x11), info, 64);
  EXPECT_EQ(*keys, *expected);

  auto [client, server] = make_pair();
  // Checked in both directions: the server opens the handmade frame, and the client's first seal
  // gives the same bytes, since AES-GCM is deterministic for a given key, nonce, associated data
  // and text.
  const std::string data = raw_seal(client_to_server_key(*keys), 0, R"({"type":"Ack"})");
  auto opened = server.open(0, data, keep_plain_text);
  ASSERT_TRUE(opened) << opened.error().render();
  EXPECT_EQ(*opened, R"({"type":"Ack"})");
  auto sealed = client.seal(R"({"type":"Ack"})");
  EXPECT_EQ(sealed->data, data);
}

TEST(SecureTransport, DerivationErrorsInTheirOrder) {
  const std::string bad = "not base64";
  struct Case {
    std::string secret, server, client, error;
  };
  // Rows with several bad inputs fix the order of the checks: the base64 of secret, server nonce
  // and client nonce, then the lengths. Nonces must be exactly 16 and 32 bytes, hence a row on
  // either side of each; the secret needs at least 32.
  const Case cases[] = {
      {bad, bad, bad, "invalid pairing secret"},
      {kPairSecret, bad, bad, "invalid server nonce"},
      {kPairSecret, kPairServerNonce, bad, "invalid client nonce"},
      {b64_filled(31, 1), kPairServerNonce, kPairClientNonce,
       "invalid transport key material length"},
      {kPairSecret, b64_filled(15, 1), kPairClientNonce, "invalid transport key material length"},
      {kPairSecret, b64_filled(17, 1), kPairClientNonce, "invalid transport key material length"},
      {kPairSecret, kPairServerNonce, b64_filled(31, 1), "invalid transport key material length"},
      {kPairSecret, kPairServerNonce, b64_filled(33, 1), "invalid transport key material length"},
      {kPairSecret, kPairServerNonce, "", "invalid transport key material length"},
      {b64_filled(31, 1), b64_filled(15, 1), b64_filled(33, 1),
       "invalid transport key material length"},
  };
  for (const auto& c : cases) {
    auto keys = derive_transport_keys(c.secret, c.server, c.client);
    ASSERT_FALSE(keys) << c.error;
    EXPECT_EQ(keys.error().render(), c.error);
    // Building a channel must pass on the derivation's error unchanged.
    auto channel = secure_channel_server(c.secret, c.server, c.client);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().render(), c.error);
  }
  // No upper bound on the secret: every byte is used.
  auto k33 = derive_transport_keys(b64_filled(33, 1), kPairServerNonce, kPairClientNonce);
  auto k32 = derive_transport_keys(b64_filled(32, 1), kPairServerNonce, kPairClientNonce);
  ASSERT_TRUE(k33 && k32);
  // Were the secret cut to 32 bytes, these two would be the same bytes and give equal keys.
  EXPECT_NE(*k33, *k32);
  EXPECT_TRUE(derive_transport_keys(b64_filled(200, 1), kPairServerNonce, kPairClientNonce));
}

TEST(SecureTransport, ClientAndServerChannelsCarryMessagesBothWays) {
  auto [client, server] = make_pair();
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string up = fmt::format(R"({{"n":{}}})", i), down = fmt::format("[{}]", i);
    auto c = client.seal(up);
    ASSERT_TRUE(c);
    // The directions count separately: in round i both the client's and the server's frame carry
    // number i.
    EXPECT_EQ(c->seq, i);
    EXPECT_EQ(*open_text(server, *c), up);
    auto s = server.seal(down);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seq, i);
    EXPECT_EQ(*open_text(client, *s), down);
  }
  EXPECT_EQ(client.send_seq(), 3u);
  EXPECT_EQ(server.recv_seq(), 3u);
  const SealedFrame empty = *client.seal("");
  EXPECT_EQ(*open_text(server, empty), "");
}

TEST(SecureTransport, TheSameMessageSealsDifferentlyEachTime) {
  auto [client, server] = make_pair();
  // The two seals use numbers 0 and 1 and so different nonces, whichever argument is evaluated
  // first.
  EXPECT_NE(client.seal("{}")->data, client.seal("{}")->data);
}

TEST(SecureTransport, AReplayedFrameIsRefusedByItsNumber) {
  auto [client, server] = make_pair();
  const SealedFrame first = *client.seal("a"), second = *client.seal("b");
  // This moves the server's expected number from 0 to 1, so the same frame is out of turn the
  // second time. The refusal leaves the 1 in place, and the second frame still opens.
  ASSERT_TRUE(open_text(server, first));
  auto replay = open_text(server, first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().render(), "unexpected secure sequence 0; expected 1");
  EXPECT_EQ(*open_text(server, second), "b");

  // The data was sealed under 1, not 7, yet the error is about the sequence: the number is
  // compared before anything is decrypted.
  set_secure_channel_counters(server, 0, 5);
  auto ahead = server.open(7, second.data, keep_plain_text);
  EXPECT_EQ(ahead.error().render(), "unexpected secure sequence 7; expected 5");
}

TEST(SecureTransport, RefusedFramesUseUpNoNumber) {
  auto [client, server] = make_pair();
  const SealedFrame first = *client.seal("a"), second = *client.seal("b");
  auto [other_client, other_server] = make_pair(b64_filled(32, 0x99));
  const SealedFrame own = *server.seal("mine");
  struct Case {
    std::string data, error;
  };
  // All are offered as number 0, the one expected, so that the sequence check passes and the later
  // checks decide. The last row drops one character, which leaves a length that is no multiple of
  // 4.
  const Case cases[] = {
      {second.data, "secure-frame authentication failed"},  // sealed under seq 1
      {own.data, "secure-frame authentication failed"},     // the other direction's key
      {other_client.seal("a")->data, "secure-frame authentication failed"},
      {"", "secure-frame authentication failed"},
      {"AAAA", "secure-frame authentication failed"},  // shorter than a tag
      {"!!!!", "invalid secure-frame base64"},
      {first.data.substr(0, first.data.size() - 1), "invalid secure-frame base64"},
  };
  for (const auto& c : cases) {
    auto r = server.open(0, c.data, keep_plain_text);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().render(), c.error) << c.data;
    EXPECT_EQ(server.recv_seq(), 0u);
  }
  // A parser's refusal is passed on as it is, and also keeps the number.
  auto unparsed = server.open(0, first.data, [](std::string_view) -> Result<int> {
    return fail("trailing characters at line 1 column 3");
  });
  EXPECT_EQ(unparsed.error().render(), "trailing characters at line 1 column 3");
  EXPECT_EQ(server.recv_seq(), 0u);
  // The frame whose parsing failed opens under the same number once the parser accepts it.
  EXPECT_EQ(*open_text(server, first), "a");
}

TEST(SecureTransport, InnerTextsUpToOneMebibyte) {
  auto [client, server] = make_pair();
  const std::string biggest(kMaxInnerFrameBytes, 'x');
  auto sealed = client.seal(biggest);
  ASSERT_TRUE(sealed);
  // The limit is inclusive: exactly kMaxInnerFrameBytes passes and one byte more does not.
  EXPECT_EQ(open_text(server, *sealed)->size(), kMaxInnerFrameBytes);

  const std::string too_big(kMaxInnerFrameBytes + 1, 'x');
  auto refused = client.seal(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "inner frame exceeds 1 MiB");
  // Only the biggest text took a number; the refused seal took none.
  EXPECT_EQ(client.send_seq(), 1u);

  // A peer that seals more anyway is refused on opening, after authentication.
  auto keys = derive_transport_keys(kPairSecret, kPairServerNonce, kPairClientNonce);
  auto opened = server.open(1, raw_seal(client_to_server_key(*keys), 1, too_big), keep_plain_text);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().render(), "inner frame exceeds 1 MiB");
  EXPECT_EQ(server.recv_seq(), 1u);
}

TEST(SecureTransport, CountersStopBeforeTheLargestNumber) {
  auto [client, server] = make_pair();
  // kMax - 1 is the last number that can be sent. Sealing it leaves the counter at kMax, where the
  // next seal is refused instead of wrapping to 0 and repeating nonces.
  set_secure_channel_counters(client, kMax - 1, 0);
  auto last = client.seal("last");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->seq, kMax - 1);
  auto refused = client.seal("one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "secure send sequence exhausted");
  EXPECT_EQ(client.send_seq(), kMax);

  set_secure_channel_counters(server, 0, kMax - 1);
  EXPECT_EQ(*open_text(server, *last), "last");
  auto keys = derive_transport_keys(kPairSecret, kPairServerNonce, kPairClientNonce);
  // Sealed by hand because the client refuses this number. The frame matches the expected number
  // and the key, so exhaustion is the only ground for refusal.
  auto exhausted =
      server.open(kMax, raw_seal(client_to_server_key(*keys), kMax, "x"), keep_plain_text);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().render(), "secure receive sequence exhausted");
  EXPECT_EQ(server.recv_seq(), kMax);
}

TEST(SecureTransport, ClientNoncesAreFresh32ByteTexts) {
  const std::string a = random_client_nonce_b64(), b = random_client_nonce_b64();
  // 32 bytes are ten groups of three and two bytes over: eleven groups of four characters, the
  // last ending in a single '='.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_TRUE(a.ends_with("=") && !a.ends_with("=="));
  EXPECT_EQ(base64_decode(a)->size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vyr_core::sync
