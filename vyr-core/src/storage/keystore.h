#pragma once
// The keys of the unlocked protected chats, in memory only.
//
// A chat is unlocked exactly while the keystore holds its key: the unlock and protect
// commands insert it, the lock command removes it, and the process forgets every key when
// it ends. Nothing here touches a disk or a peer. Chat identifiers are compared exactly
// as given.
//
// Key bytes are wiped wherever they stop being needed: a `ChatKey` wipes itself when it
// dies, and the keystore wipes the key it drops when a chat is locked or its key replaced,
// so no copy of a key stays behind in freed memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bytes.h"

namespace vyr_core::storage {

// The 32-byte AES-256-GCM key of one protected chat, derived from its PIN and salt.
class ChatKey {
 public:
  static constexpr std::size_t kSize = 32;

  ChatKey() = default;  // all zero bytes
  explicit ChatKey(std::span<const std::uint8_t, kSize> bytes);
  ChatKey(const ChatKey&) = default;
  ChatKey& operator=(const ChatKey&) = default;
  ~ChatKey() { wipe(); }

  ByteView bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }
  // Overwrites the bytes with zeros that the compiler cannot drop.
  void wipe();

  // Compared in constant time.
  friend bool operator==(const ChatKey& a, const ChatKey& b);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// One per process of the desktop application or the command line, shared by every command.
// Any thread may call the operations below; each holds the keystore's lock for one map
// operation and does nothing else under it.
class ProtectionKeystore {
 public:
  ProtectionKeystore() = default;
  ProtectionKeystore(const ProtectionKeystore&) = delete;
  ProtectionKeystore& operator=(const ProtectionKeystore&) = delete;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  friend void protection_keystore_insert(ProtectionKeystore& store, std::string_view chat_id,
                                         const ChatKey& key);
  friend std::optional<ChatKey> protection_keystore_get(const ProtectionKeystore& store,
                                                        std::string_view chat_id);
  friend void protection_keystore_remove(ProtectionKeystore& store, std::string_view chat_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ChatKey, TextHash, std::equal_to<>> keys_;
};

// Stores the key of a chat, replacing (and wiping) the key held for it, if any.
void protection_keystore_insert(ProtectionKeystore& store, std::string_view chat_id,
                                const ChatKey& key);
// A copy of the chat's key, or none when the chat is locked. Callers fold with the copy, so
// locking the chat meanwhile does not change what they see.
std::optional<ChatKey> protection_keystore_get(const ProtectionKeystore& store,
                                               std::string_view chat_id);
// Forgets (and wipes) the chat's key; a chat without one is no error.
void protection_keystore_remove(ProtectionKeystore& store, std::string_view chat_id);

}  // namespace vyr_core::storage
