/*
 * Plays the phone against the desktop's pairing code. Phone holds a key pair and offers its public
 * key in two encodings, and phone_side repeats the derivation from the desktop's answer, so key
 * and code are compared with an independently run ECDH and HKDF. Further tests cover fresh keys
 * per session, the safety-code arithmetic, refused phone keys with their exact error texts, and
 * sealing, where the ciphertext is opened directly with the AES-GCM primitive.
 */
#include "sync/protocol/pair_crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "crypto/p256.h"
#include "hex.h"
#include "sync/protocol/pair_crypto_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

using crypto::P256PrivateKey;
using crypto::P256PublicKey;

struct Phone {
  P256PrivateKey key = *P256PrivateKey::generate();

  Bytes uncompressed() const {
    const auto& u = key.public_key().uncompressed();
    return Bytes(u.begin(), u.end());
  }
  Bytes compressed() const {
    Bytes c = uncompressed();
    // The last byte of the uncompressed point is the low byte of Y, so its lowest bit is Y's
    // parity: the prefix becomes 0x02 for even and 0x03 for odd. Cutting to 33 bytes then keeps
    // the prefix and X.
    c[0] = static_cast<std::uint8_t>(0x02 | (c.back() & 1));
    c.resize(33);
    return c;
  }
};

// What the phone computes from the desktop's answer: the key and the code.
std::pair<crypto::SecretBytes, std::string> phone_side(const Phone& phone,
                                                       const PairCryptoSession& session) {
  // The results are dereferenced unchecked, so this helper is for sessions that were derived
  // successfully.
  auto desktop = P256PublicKey::decode(*base64_decode(session.desktopPubKey));
  auto shared = crypto::ecdh_p256(phone.key, *desktop);
  auto okm = crypto::hkdf_sha256({}, *shared, as_bytes(kPairingLabel), 36);
  return {crypto::to_secret(ByteView(*okm).first(32)),
          pair_safety_code(ByteView(*okm).subspan(32))};
}

TEST(PairCrypto, PhoneAndDesktopAgreeOnKeyAndCode) {
  const Phone phone;
  for (const Bytes& encoding : {phone.uncompressed(), phone.compressed()}) {
    auto session = pair_crypto_derive_session(base64_encode(encoding));
    ASSERT_TRUE(session) << session.error().render();
    auto [key, code] = phone_side(phone, *session);
    EXPECT_EQ(session->key, key);
    EXPECT_EQ(session->safetyCode, code);
    EXPECT_EQ(session->key.size(), 32u);
    EXPECT_EQ(session->desktopPubKey.size(), 88u);
    auto desktop = base64_decode(session->desktopPubKey);
    ASSERT_EQ(desktop->size(), 65u);
    EXPECT_EQ((*desktop)[0], 0x04);
  }
}

TEST(PairCrypto, EverySessionHasAFreshDesktopKey) {
  // One phone key serves all the rounds, so any difference between sessions comes from the
  // desktop's side.
  const std::string phone = base64_encode(Phone().uncompressed());
  std::set<std::string> desktop_keys;
  // Starts empty, so the first round compares with an empty key and later rounds with the one
  // before.
  crypto::SecretBytes previous_key;
  for (int i = 0; i < 8; ++i) {
    auto session = pair_crypto_derive_session(phone);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->safetyCode.size(), 6u);
    EXPECT_EQ(session->safetyCode.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(session->key, previous_key);
    previous_key = session->key;
    desktop_keys.insert(session->desktopPubKey);
  }
  EXPECT_EQ(desktop_keys.size(), 8u);
}

TEST(PairCrypto, SafetyCodeIsSixDigitsWithLeadingZeros) {
  using testing::from_hex;
  // 0xffffffff is 4,294,967,295, whose remainder is 967295. 0x000f4240 is exactly 1,000,000, so it
  // wraps to zero, and one more gives 000001.
  EXPECT_EQ(pair_safety_code(from_hex("ffffffff")), "967295");
  EXPECT_EQ(pair_safety_code(from_hex("000f4240")), "000000");
  EXPECT_EQ(pair_safety_code(from_hex("0000002a")), "000042");
  EXPECT_EQ(pair_safety_code(from_hex("000f4241")), "000001");
}

TEST(PairCrypto, RefusesPhoneKeysThatAreNotStrictBase64) {
  // A key whose text uses '+' or '/', so that the URL-safe spelling differs from it.
  std::string text;
  // Keys are drawn until the text has such a symbol; otherwise url_safe could equal the valid text
  // and be accepted.
  do text = base64_encode(Phone().uncompressed());
  while (text.find_first_of("+/") == std::string::npos);
  std::string url_safe = text;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Three near misses: the URL-safe alphabet, the final '=' missing (65 bytes leave two over,
  // hence one '='), and a trailing newline.
  for (const std::string& bad : {url_safe, text.substr(0, text.size() - 1), text + "\n"}) {
    auto r = pair_crypto_derive_session(bad);
    ASSERT_FALSE(r) << bad;
    const std::string decoder = base64_decode(bad).error().render();
    EXPECT_EQ(r.error().render(), "phone pubkey: bad base64 (" + decoder + ")");
  }
}

TEST(PairCrypto, RefusesWhatIsNotAP256Point) {
  const Bytes good = Phone().uncompressed();
  // The right length and prefix, but X and Y are both 0x01 repeated, which does not satisfy the
  // curve equation.
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  Bytes hybrid = good;
  hybrid[0] = 0x06;
  // Also refused are a point without its prefix byte (64 bytes), the hybrid form with prefix 0x06,
  // the one-byte encoding of the point at infinity, and no bytes at all. All are valid base64, so
  // they get past the first check and must fail at the second.
  const Bytes cases[] = {off_curve, Bytes(good.begin() + 1, good.end()), hybrid, Bytes{0x00},
                         Bytes{}};
  for (const Bytes& key : cases) {
    auto r = pair_crypto_derive_session(base64_encode(key));
    ASSERT_FALSE(r) << testing::to_hex(key);
    EXPECT_EQ(r.error().render(), "phone pubkey: not a P-256 point (crypto error)");
  }
}

TEST(PairCrypto, SealedPayloadOpensWithTheKeyAndNothingElse) {
  const crypto::SecretBytes key(32, 0x5a);
  auto empty = pair_crypto_seal(key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nonce.size(), 16u);
  // An empty plaintext leaves just the 16-byte tag, which is 24 characters in base64.
  EXPECT_EQ(empty->ciphertext.size(), 24u);

  const std::string payload = R"({"v":1,"deviceId":"d","secret":"s"})";
  auto a = pair_crypto_seal(key, as_bytes(payload));
  auto b = pair_crypto_seal(key, as_bytes(payload));
  ASSERT_TRUE(a && b);
  // The same key and payload sealed twice must differ, because the nonce is drawn anew.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);

  const Bytes nonce = *base64_decode(a->nonce), sealed = *base64_decode(a->ciphertext);
  auto opened = crypto::aes256gcm_open(key, nonce, {}, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_chars(*opened), payload);
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Bytes n = nonce;
    n[i] ^= 0x80;
    EXPECT_FALSE(crypto::aes256gcm_open(key, n, {}, sealed)) << "nonce byte " << i;
  }
  // The loop runs over the encrypted bytes and the 16 tag bytes behind them, so a flipped bit in
  // either part must stop the opening.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes s = sealed;
    s[i] ^= 0x80;
    EXPECT_FALSE(crypto::aes256gcm_open(key, nonce, {}, s)) << "sealed byte " << i;
  }
}

TEST(PairCrypto, SealReportsTheCiphersRefusal) {
  // A 16-byte key is too short for AES-256. The test fixes only the prefix, leaving the cipher's
  // own wording free.
  auto r = pair_crypto_seal(Bytes(16, 1), as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().render().starts_with("aes-gcm encrypt: ")) << r.error().render();
}

}  // namespace
}  // namespace vyr_core::sync
