#include "crypto/secret.h"

#include <gtest/gtest.h>

namespace vyr_core::crypto {
namespace {

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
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
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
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
