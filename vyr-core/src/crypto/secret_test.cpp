/*
 * Covers comparison, random output and the vector behaviour of `SecretBytes`. The wiping itself is
 * not observed here, only that contents survive a change of buffer.
 */
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text/base64.h"

namespace vyr_core::crypto {
namespace {

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
  // The variants differ in the last byte, the first byte or the length.
  const Bytes a = {1, 2, 3}, same = {1, 2, 3}, last = {1, 2, 4}, first = {0, 2, 3},
              shorter = {1, 2};
  EXPECT_TRUE(constant_time_equal(a, same));
  EXPECT_FALSE(constant_time_equal(a, last));
  EXPECT_FALSE(constant_time_equal(a, first));
  EXPECT_FALSE(constant_time_equal(a, shorter));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(RandomBytes, FillsFreshBytes) {
  const Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws match with a chance of 2^-256, so equality would mean a
  // generator that repeats itself.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(RandomBase64, PaddedTextOfFreshBytes) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
    std::size_t padding;
  };
  // Base64 turns every 3 bytes into 4 characters and pads the last group: 16 = 5 * 3 + 1 gives 24
  // characters with two `=`, and 32 = 10 * 3 + 2 gives 44 with one.
  for (const Case& c : {Case{16, 24, 2}, Case{32, 44, 1}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.bytes);
    const std::string a = random_base64(c.bytes);
    EXPECT_EQ(a.size(), c.chars);
    EXPECT_EQ(static_cast<std::size_t>(std::count(a.begin(), a.end(), '=')), c.padding);
    EXPECT_TRUE(a.ends_with(std::string(c.padding, '=')));
    EXPECT_EQ(base64_decode(a)->size(), c.bytes);
    if (c.bytes > 0) {
      EXPECT_NE(a, random_base64(c.bytes));
    }
  }
}

TEST(SecretBytes, BehavesAsAByteVector) {
  SecretBytes s = to_secret(Bytes{1, 2, 3});
  s.push_back(4);
  s.resize(100);  // moves to a larger buffer; the old one is wiped on release
  EXPECT_EQ(s[3], 4);
  EXPECT_EQ(ByteView(s).size(), 100u);
}

}  // namespace
}  // namespace vyr_core::crypto
