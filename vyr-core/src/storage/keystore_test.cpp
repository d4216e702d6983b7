/*
 * Checks the keystore through its three operations, and the wiping of a key by looking at raw
 * memory. Keys are made of one repeated byte, so a mix-up or a half-written key shows in a plain
 * comparison.
 */
#include "storage/keystore.h"

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyr_core::storage {
namespace {

ChatKey keystore_key(std::uint8_t fill) {
  ChatKey key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), fill);
  return key;
}

TEST(ProtectionKeystore, HoldsOneKeyPerChatIdentifierExactlyAsGiven) {
  ProtectionKeystore store;
  EXPECT_FALSE(protection_keystore_get(store, "a.b"));

  protection_keystore_insert(store, "a.b", keystore_key(1));
  protection_keystore_insert(store, "a_b", keystore_key(2));
  EXPECT_EQ(protection_keystore_get(store, "a.b"), keystore_key(1));
  // The event log maps both names to the same file stem, but the keystore must keep them apart.
  EXPECT_EQ(protection_keystore_get(store, "a_b"), keystore_key(2));
  EXPECT_FALSE(protection_keystore_get(store, "A.B"));

  protection_keystore_insert(store, "a.b", keystore_key(3));  // a change of PIN
  EXPECT_EQ(protection_keystore_get(store, "a.b"), keystore_key(3));

  protection_keystore_remove(store, "a.b");
  protection_keystore_remove(store, "never-unlocked");
  EXPECT_FALSE(protection_keystore_get(store, "a.b"));
  EXPECT_EQ(protection_keystore_get(store, "a_b"), keystore_key(2));
}

// A key copied out stays what it was when the chat is locked or its PIN changed meanwhile.
TEST(ProtectionKeystore, CopiesOutKeysThatOutliveLockingTheChat) {
  ProtectionKeystore store;
  protection_keystore_insert(store, "c", keystore_key(7));
  auto copy = protection_keystore_get(store, "c");
  protection_keystore_insert(store, "c", keystore_key(8));
  protection_keystore_remove(store, "c");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, keystore_key(7));
}

TEST(ChatKey, WipesItsBytesWhenItDies) {
  // Storage owned by the test, so the bytes can still be inspected after the key's destructor has
  // run.
  alignas(ChatKey) unsigned char storage[sizeof(ChatKey)];
  ChatKey* key = new (storage) ChatKey(keystore_key(0xAB));
  // Shows that the key's bytes really are in this storage; without it the zero count below could
  // pass for nothing.
  ASSERT_NE(std::count(storage, storage + sizeof storage, 0xAB), 0);
  std::destroy_at(key);
  EXPECT_EQ(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));

  ChatKey live = keystore_key(0xCD);
  live.wipe();
  // A default key is all zeros, which is what a wiped one must equal.
  EXPECT_EQ(live, ChatKey());
}

TEST(ProtectionKeystore, ServesManyThreadsAtOnce) {
  ProtectionKeystore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      // Each thread writes only its own chat, so it must read back what it just inserted; chat-0
      // is read by all of them to add contention.
      const std::string chat = "chat-" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        protection_keystore_insert(store, chat, keystore_key(static_cast<std::uint8_t>(i)));
        auto got = protection_keystore_get(store, chat);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, keystore_key(static_cast<std::uint8_t>(i)));
        protection_keystore_get(store, "chat-0");
        // After a removal the next insert adds a new entry; in the other rounds it replaces one,
        // so both paths run concurrently.
        if (i % 3 == 0) protection_keystore_remove(store, chat);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vyr_core::storage
