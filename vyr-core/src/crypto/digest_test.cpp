/*
 * Checks the digests against known vectors, the incremental hashers against the one-shot
 * functions, and the derivations at the edges of their accepted ranges.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace vyr_core::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(*sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(*sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalEqualsOneShotWhereverTheInputIsSplit) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const auto whole = *sha256(as_bytes(text));
  // The text has 56 characters, so the cuts run 0, 7, ... 56; the first and last leave one of the
  // two pieces empty.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    Sha256 h;
    h.update(as_bytes(std::string_view(text).substr(0, cut)));
    h.update(as_bytes(std::string_view(text).substr(cut)));
    auto d = h.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, whole) << cut;
  }
}

TEST(Sha256, ASpentHasherRefusesToFinishAgain) {
  Sha256 h;
  ASSERT_TRUE(h.finish());
  // The first `finish` dropped the context, so this update only latches the failure that the next
  // `finish` reports.
  h.update(as_bytes("more"));
  EXPECT_FALSE(h.finish());
}

TEST(HmacSha256, AcceptsEmptyAndLongKeys) {
  // The empty key is a block of zeros.
  EXPECT_EQ(to_hex(*hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 4231 case 6: a 131-byte key is hashed first.
  const Bytes key(131, 0xaa);
  EXPECT_EQ(
      to_hex(*hmac_sha256(key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256, IncrementalEqualsOneShot) {
  const Bytes key = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  HmacSha256 h(key);
  h.update(as_bytes("Hi "));
  // An empty piece between two others must leave the tag unchanged.
  h.update({});
  h.update(as_bytes("There"));
  auto tag = h.finish();
  ASSERT_TRUE(tag);
  // RFC 4231 case 1.
  EXPECT_EQ(to_hex(*tag), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Hkdf, RefusesLengthsOutOfRange) {
  const Bytes ikm(32, 1);
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 0));
  // 8160 bytes is the longest output; one byte more is refused.
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, 255 * 32));
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 255 * 32 + 1));
}

TEST(Hkdf, NoSaltEqualsAZeroSaltOfHashLength) {
  const Bytes ikm(32, 7), zeros(32, 0);
  // HMAC pads short keys with zeros to 64 bytes, so no salt and 32 zero bytes become the same key
  // block. The 36 bytes take one full output block and 4 bytes of a second.
  EXPECT_EQ(*hkdf_sha256({}, ikm, as_bytes("info"), 36),
            *hkdf_sha256(zeros, ikm, as_bytes("info"), 36));
}

TEST(Pbkdf2, RefusesZeroIterationsOrLength) {
  EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("pin"), as_bytes("salt"), 0, 32));
  EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("pin"), as_bytes("salt"), 1, 0));
  // Empty password and salt are accepted; only the iteration count and the output length must be
  // above zero.
  EXPECT_TRUE(pbkdf2_hmac_sha256({}, {}, 1, 32));
}

}  // namespace
}  // namespace vyr_core::crypto
