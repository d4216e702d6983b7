/*
 * Checks the AES-256-GCM cipher by sealing and opening messages with a fixed key: size limits,
 * reuse of one object, refusal of altered input, and what happens to the caller's buffers. The
 * shared key and nonce are constants, so results repeat from run to run.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

namespace vyr_core::crypto {
namespace {

const Bytes kKey(32, 0x42);
const Bytes kNonce(12, 0x07);

TEST(Aes256Gcm, RefusesOtherKeyAndNonceSizes) {
  EXPECT_FALSE(Aes256Gcm::create(Bytes(16, 1)));
  EXPECT_FALSE(Aes256Gcm::create(Bytes(33, 1)));
  auto cipher = Aes256Gcm::create(kKey);
  ASSERT_TRUE(cipher);
  EXPECT_FALSE(cipher->seal(Bytes(16, 0), {}, as_bytes("x")));
  auto sealed = cipher->seal(kNonce, {}, as_bytes("x"));
  ASSERT_TRUE(sealed);
  auto opened = cipher->open(Bytes(16, 0), {}, *sealed);
  ASSERT_FALSE(opened);
  // The wrong nonce length must not show in the text when opening, although sealing may name it.
  EXPECT_EQ(opened.error().render(), "authentication failed");
}

TEST(Aes256Gcm, OneKeyScheduleServesManyMessagesBothWays) {
  auto cipher = Aes256Gcm::create(kKey);
  ASSERT_TRUE(cipher);
  for (int i = 0; i < 4; ++i) {
    Bytes nonce = kNonce;
    nonce[11] = static_cast<std::uint8_t>(i);
    // The lengths are 0, 50, 100 and 150, so the empty message is covered as well as ones that end
    // partway through a 16-byte block.
    const std::string text(static_cast<std::size_t>(i) * 50, 'a' + i);
    auto sealed = cipher->seal(nonce, as_bytes("aad"), as_bytes(text));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), text.size() + kAesGcmTagBytes);
    // Another object with the same key opens what this one sealed.
    auto opened = aes256gcm_open(kKey, nonce, as_bytes("aad"), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_chars(*opened), text);
    // Opening on the object that has just sealed, then sealing again in the next round, shows that
    // the direction is switched per message.
    auto again = cipher->open(nonce, as_bytes("aad"), *sealed);
    ASSERT_TRUE(again);
    EXPECT_EQ(as_chars(*again), text);
  }
}

TEST(Aes256Gcm, AnyChangeIsRefusedWithOneText) {
  auto sealed = aes256gcm_seal(kKey, kNonce, as_bytes("aad"), as_bytes("payload"));
  ASSERT_TRUE(sealed);
  // Seven bytes of ciphertext and 16 of tag make 23 positions, so a flipped bit is tried in both
  // parts.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes changed = *sealed;
    changed[i] ^= 0x01;
    auto opened = aes256gcm_open(kKey, kNonce, as_bytes("aad"), changed);
    ASSERT_FALSE(opened) << i;
    EXPECT_EQ(opened.error().render(), "authentication failed");
  }
  EXPECT_FALSE(aes256gcm_open(kKey, kNonce, as_bytes("aaD"), *sealed));
  EXPECT_FALSE(aes256gcm_open(kKey, kNonce, {}, *sealed));
  // One byte short of a tag, so this is refused before the cipher runs.
  EXPECT_FALSE(aes256gcm_open(kKey, kNonce, as_bytes("aad"), ByteView(*sealed).first(15)));
  EXPECT_FALSE(aes256gcm_open(kKey, kNonce, as_bytes("aad"), {}));
}

TEST(Aes256Gcm, OpensInPlace) {
  auto sealed = aes256gcm_seal(kKey, kNonce, {}, as_bytes("in place"));
  ASSERT_TRUE(sealed);
  auto cipher = Aes256Gcm::create(kKey);
  auto n = cipher->open_in_place(kNonce, {}, *sealed);
  ASSERT_TRUE(n);
  EXPECT_EQ(as_chars(ByteView(*sealed).first(*n)), "in place");
}

TEST(Aes256Gcm, SealAppendLeavesTheBufferAsItWasOnFailure) {
  auto cipher = Aes256Gcm::create(kKey);
  Bytes out = {1, 2, 3};
  // The nonce length is checked after the buffer has grown, so this exercises the shrinking back
  // to three bytes.
  EXPECT_FALSE(cipher->seal_append(Bytes(8, 0), {}, as_bytes("x"), out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  ASSERT_TRUE(cipher->seal_append(kNonce, {}, as_bytes("x"), out));
  EXPECT_EQ(out.size(), 3 + 1 + kAesGcmTagBytes);
}

}  // namespace
}  // namespace vyr_core::crypto
