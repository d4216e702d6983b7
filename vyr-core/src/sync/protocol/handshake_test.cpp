/*
 * Checks the Hello authentication tag by building it with hello_auth_v2_mac and checking it with
 * verify_hello_auth_v2. The helpers mac and verify share one secret, challenge and client nonce,
 * so a test varies just the part it is about. One test rebuilds the MAC input by hand and compares
 * the result, which catches a layout change that the two functions would otherwise agree on
 * between themselves. The others cover odd nonce and secret lengths, malformed base64 and altered
 * tags.
 */
#include "sync/protocol/handshake.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

std::string b64_of(std::size_t n, std::uint8_t fill) { return base64_encode(Bytes(n, fill)); }

// The three fill bytes differ, so swapping two of these values would change the MAC input or its
// key.
const std::string kSecret = b64_of(32, 0x11);
const std::string kChallenge = b64_of(16, 0x22);
const std::string kClient = b64_of(32, 0x33);

std::string mac(std::string_view device, std::string_view transport = kTransportName,
                std::string_view client = kClient) {
  // A failure is recorded here and an empty text returned, so the calling test carries on and
  // reports its own mismatch too.
  auto tag = hello_auth_v2_mac(kSecret, kChallenge, client, device, transport);
  EXPECT_TRUE(tag) << tag.error().render();
  return tag.value_or("");
}

bool verify(std::string_view auth, std::string_view device = "device-a") {
  return verify_hello_auth_v2(kSecret, kChallenge, kClient, device, kTransportName, auth);
}

// The layout is what the other end recomputes, so it is pinned byte by byte here.
TEST(HelloAuth, IsTheHmacOfTheDocumentedInput) {
  std::string input(kHelloAuthLabel);
  input += '\0';
  // The nonces enter as their decoded bytes, 16 and 32 of them, not as base64 text.
  input.append(16, '\x22');
  input.append(32, '\x33');
  input += "device-a";
  input += '\0';
  input += "psk-aead-v1";
  auto expected = crypto::hmac_sha256(Bytes(32, 0x11), as_bytes(input));
  ASSERT_TRUE(expected);
  const std::string tag = mac("device-a");
  EXPECT_EQ(tag, base64_encode(*expected));
  // 32 bytes are ten groups of three (40 symbols) and two bytes left over (three symbols and one
  // '='), 44 in all.
  EXPECT_EQ(tag.size(), 44u);
  EXPECT_TRUE(tag.ends_with("=") && !tag.ends_with("=="));
  EXPECT_EQ(mac("device-a"), tag);
}

TEST(HelloAuth, TheSeparatorFixesTheBoundaryOfDeviceIdAndTransport) {
  // Without the separator both pairs would run together as "device-apsk-aead-v1" and share a tag.
  EXPECT_NE(mac("device-a", "psk-aead-v1"), mac("device-", "apsk-aead-v1"));
}

TEST(HelloAuth, NoncesOfAnyLengthAreAuthenticated) {
  // A Hello without a client nonce, and nonces of wrong lengths: only key derivation
  // refuses those.
  for (const std::string& client : {std::string(), b64_of(31, 1), b64_of(33, 1)}) {
    auto tag = hello_auth_v2_mac(kSecret, b64_of(15, 2), client, "d", kTransportName);
    ASSERT_TRUE(tag);
    EXPECT_TRUE(verify_hello_auth_v2(kSecret, b64_of(15, 2), client, "d", kTransportName, *tag));
  }
}

TEST(HelloAuth, ShortAndEmptySecretsStillKeyTheMac) {
  for (const std::string& secret : {b64_of(16, 9), std::string()}) {
    auto tag = hello_auth_v2_mac(secret, kChallenge, kClient, "d", kTransportName);
    ASSERT_TRUE(tag);
    EXPECT_TRUE(verify_hello_auth_v2(secret, kChallenge, kClient, "d", kTransportName, *tag));
    // Shows that the short secret really keyed the tag: it does not verify under kSecret.
    EXPECT_FALSE(verify_hello_auth_v2(kSecret, kChallenge, kClient, "d", kTransportName, *tag));
  }
}

TEST(HelloAuth, DeviceIdIsTakenAsItsUtf8BytesUnnormalised) {
  const std::string composed = "caf\xc3\xa9";     // é as one code point
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute accent
  const std::string tag = mac(composed);
  EXPECT_TRUE(verify(tag, composed));
  EXPECT_FALSE(verify(tag, decomposed));
}

TEST(HelloAuth, DecodeErrorsComeFromTheFirstBadInput) {
  const std::string bad = "not base64!";
  const std::string bad_other = "Zg=";
  auto expect_error_of = [](const Result<std::string>& r, std::string_view text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base64_decode(text).error());
  };
  // The faults move along the parameters, so the reported error must be that of the secret, then
  // the challenge, then the client nonce.
  expect_error_of(hello_auth_v2_mac(bad, bad_other, bad_other, "d", kTransportName), bad);
  expect_error_of(hello_auth_v2_mac(kSecret, bad, bad_other, "d", kTransportName), bad);
  expect_error_of(hello_auth_v2_mac(kSecret, kChallenge, bad, "d", kTransportName), bad);
}

TEST(HelloAuth, VerifyRefusesEveryAlteredTag) {
  const std::string tag = mac("device-a");
  ASSERT_TRUE(verify(tag));
  // The last symbol before '=' carries 2 dropped bits, zero in a canonical text; the next
  // symbol of the alphabet sets one of them.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string changed_last = tag;
  // Index 42 is the symbol before '='. Its two low bits are zero, so its place in the alphabet is
  // a multiple of 4, at most 60, and adding 1 stays inside.
  changed_last[42] = alphabet[alphabet.find(tag[42]) + 1];
  std::string flipped_first = tag;
  flipped_first[0] = flipped_first[0] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      tag.substr(0, 43),  // without its '='
      changed_last,
      flipped_first,
      base64_encode(ByteView(*base64_decode(tag)).first(31)),  // truncated
      base64_encode([&] {                                      // one byte longer
        // 33 bytes also encode to 44 characters, so the text's length alone does not give this
        // case away.
        Bytes b = *base64_decode(tag);
        b.push_back(0);
        return b;
      }()),
      "",
      mac("device-b"),
  };
  for (const auto& auth : cases) EXPECT_FALSE(verify(auth)) << auth;
  // A secret that does not decode makes verification answer false, even for a tag that is
  // otherwise right.
  EXPECT_FALSE(verify_hello_auth_v2("!!", kChallenge, kClient, "device-a", kTransportName, tag));
}

}  // namespace
}  // namespace vyr_core::sync
