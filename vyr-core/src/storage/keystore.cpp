/*
 * Holds chat keys in a map behind one mutex and overwrites key bytes when they are dropped. Keys
 * go in and out by copy, so no caller ever holds a reference into the map.
 */
#include "storage/keystore.h"

#include <algorithm>

#include "crypto/secret.h"

namespace vyr_core::storage {

ChatKey::ChatKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

void ChatKey::wipe() { crypto::wipe(bytes_.data(), bytes_.size()); }

bool operator==(const ChatKey& a, const ChatKey& b) {
  return crypto::constant_time_equal(a.bytes_, b.bytes_);
}

void protection_keystore_insert(ProtectionKeystore& store, std::string_view chat_id,
                                const ChatKey& key) {
  std::lock_guard lock(store.mutex_);
  auto it = store.keys_.find(chat_id);
  if (it != store.keys_.end()) {
    // The new key cannot be this very entry, which the wipe would zero before the copy: lookups
    // hand out copies only.
    it->second.wipe();
    it->second = key;
    return;
  }
  store.keys_.emplace(std::string(chat_id), key);
}

std::optional<ChatKey> protection_keystore_get(const ProtectionKeystore& store,
                                               std::string_view chat_id) {
  std::lock_guard lock(store.mutex_);
  auto it = store.keys_.find(chat_id);
  if (it == store.keys_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a concurrent replacement cannot tear it.
  return it->second;
}

void protection_keystore_remove(ProtectionKeystore& store, std::string_view chat_id) {
  std::lock_guard lock(store.mutex_);
  auto it = store.keys_.find(chat_id);
  // The key wipes itself as the entry dies.
  if (it != store.keys_.end()) store.keys_.erase(it);
}

}  // namespace vyr_core::storage
