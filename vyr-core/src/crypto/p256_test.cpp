#include "crypto/p256.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace vyr_core::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// The generator G and its negation -G = (Gx, p - Gy). Gy is odd, p - Gy even.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kNegGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
const std::string kOrderMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

std::string scalar_hex(int v) { return std::string(62, '0') + fmt::format("{:02x}", v); }

TEST(P256, PublicKeyOfScalarsOneAndNMinusOne) {
  auto one = P256PrivateKey::from_scalar(from_hex(scalar_hex(1)));
  ASSERT_TRUE(one);
  EXPECT_EQ(to_hex(one->public_key().uncompressed()), "04" + kGx + kGy);
  auto last = P256PrivateKey::from_scalar(from_hex(kOrderMinus1));
  ASSERT_TRUE(last);
  EXPECT_EQ(to_hex(last->public_key().uncompressed()), "04" + kGx + kNegGy);
}

TEST(P256, ScalarsOutsideOneToNAreRefused) {
  const std::string cases[] = {
      scalar_hex(0),
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",  // n
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
      std::string(64, 'f'),
      std::string(62, '0') + "01" + "00",  // 33 bytes
      std::string(62, '1'),                // 31 bytes
  };
  for (const auto& hex : cases) EXPECT_FALSE(P256PrivateKey::from_scalar(from_hex(hex))) << hex;
}

TEST(P256, EveryAcceptedEncodingReadsTheSamePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"04" + kGx + kGy, "04" + kGx + kGy},
      {"03" + kGx, "04" + kGx + kGy},     // odd Y
      {"02" + kGx, "04" + kGx + kNegGy},  // even Y
      {"05" + kGx, "04" + kGx + kGy},     // compact: the smaller Y, here G's own
      {"04" + kGx + kNegGy, "04" + kGx + kNegGy},
  };
  for (const auto& [in, uncompressed] : cases) {
    auto key = P256PublicKey::decode(from_hex(in));
    ASSERT_TRUE(key) << in << ": " << key.error().render();
    EXPECT_EQ(to_hex(key->uncompressed()), uncompressed) << in;
  }
}

TEST(P256, RefusesOtherFormsAndPointsOffTheCurve) {
  const std::string one = scalar_hex(1);
  const std::string cases[] = {
      "",
      "00",              // the point at infinity
      kGx + kGy,         // raw X || Y without a tag
      "06" + kGx + kGy,  // hybrid form
      "07" + kGx + kGy,
      "04" + kGx,  // tag and length disagree
      "02" + kGx + kGy,
      "04" + kGx + kGy + "00",
      "04" + one + one,                   // off the curve
      "04" + kGx + std::string(64, 'f'),  // Y beyond the field
      "02" + std::string(64, 'f'),        // X beyond the field
  };
  for (const auto& hex : cases) {
    auto key = P256PublicKey::decode(from_hex(hex));
    ASSERT_FALSE(key) << hex;
    EXPECT_TRUE(key.error().render().starts_with("invalid P-256 public key: "))
        << key.error().render();
  }
}

TEST(P256, EcdhAgreesBothWays) {
  auto a = P256PrivateKey::generate();
  auto b = P256PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key().uncompressed(), b->public_key().uncompressed());
  auto ab = ecdh_p256(*a, b->public_key());
  auto ba = ecdh_p256(*b, a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  // With the scalar 1 the shared secret is the peer's own X coordinate.
  auto one = P256PrivateKey::from_scalar(from_hex(scalar_hex(1)));
  auto x = ecdh_p256(*one, b->public_key());
  ASSERT_TRUE(x);
  EXPECT_EQ(to_hex(*x), to_hex(ByteView(b->public_key().uncompressed()).subspan(1, 32)));
}

}  // namespace
}  // namespace vyr_core::crypto
