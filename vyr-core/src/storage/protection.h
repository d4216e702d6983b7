#pragma once
// Protected chats: the chat key derived from a PIN, the sealed payload that stands in for
// a message in a protected chat's events, and the check of a PIN at unlocking. The rule by
// which a re-sealed event replaces the event it was made from is in supersede.h.
//
// Protected payload: the payload of a MessageCreated or MessageEdited event of a protected
// chat, an object value, so its keys come out sorted in a log line:
//   {"ct":"<ciphertext and 16-byte tag>","enc":"AES-256-GCM","nonce":"<12 bytes>",
//    "supersedes":"<eventId>","v":1}
// Byte strings are standard base64 with padding. "supersedes" names an earlier event of
// the same chat that this one replaces (protecting a chat, changing its PIN); ordinary new
// messages and edits have none. A payload counts as encrypted when it has the key "enc",
// whatever its value; "v" and "enc" play no part in opening. The plaintext is the Message as
// message_write_json writes it (compact UTF-8, keys in declaration order), sealed with
// AES-256-GCM under the chat key and a fresh random nonce, without associated data: the
// payload names no message in the clear.
//
// Chat key: PBKDF2-HMAC-SHA-256 of the PIN's UTF-8 bytes as given, salted with the decoded
// `protectionSalt` of the chat's metadata (16 random bytes), 250000 iterations, 32 bytes.
// Every device derives the same key from the same PIN and salt. The format keeps no
// verifier, so a PIN is checked only by opening the chat's content with its key.
//
// Everything here is a pure computation on the caller's thread, apart from the keystore
// that unlock_protected_chat fills.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "crypto/aes_gcm.h"
#include "errors.h"
#include "json/payload.h"
#include "json/value.h"
#include "records/chat_event.h"
#include "records/message.h"
#include "storage/keystore.h"

namespace vyr_core::storage {

inline constexpr std::uint32_t kChatKeyIterations = 250000;
inline constexpr std::string_view kProtectedCipherName = "AES-256-GCM";

// The chat key of a PIN and a chat's salt. Fails with "decode salt <salt>: <cause>" when
// the salt is not canonical standard base64; any PIN, the empty one included, derives.
Result<storage::ChatKey> derive_chat_key_pbkdf2(std::string_view pin, std::string_view salt);

// A fresh salt: 16 bytes of the secure random source as base64 (24 characters, "==" last).
// The sync server's handshake and pairing nonces are drawn the same way.
std::string random_base64_16();

struct SealedContent {
  Bytes ciphertext;  // as long as the plaintext, the 16-byte tag appended
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
};

// Seals under a fresh nonce. Fails with "aes-gcm encrypt: <cause>".
Result<SealedContent> encrypt_protected_content(const storage::ChatKey& key, ByteView plaintext);
// The payload object of sealed content, with "supersedes" when given.
json::Value protected_payload(const SealedContent& sealed,
                              std::optional<std::string_view> supersedes = std::nullopt);
// A message sealed into its payload: what the authoring commands write for a protected chat.
Result<json::Value> seal_protected_message(
    const storage::ChatKey& key, const Message& message,
    std::optional<std::string_view> supersedes = std::nullopt);

// True when the payload is an object holding the key "enc".
bool is_encrypted_payload(const json::Value& payload);
bool is_encrypted_payload(const json::Payload& payload);  // without building its value

// The plaintext of a payload's "nonce" and "ct", or none: not an object, either key missing
// or not a string, bad base64, a nonce other than 12 bytes, a wrong key or altered data.
// Does not look for "enc": callers decide first that the payload is encrypted.
std::optional<Bytes> decrypt_protected_payload(const json::Value& payload,
                                               const storage::ChatKey& key);
// The same with a cipher keyed once, for opening many payloads of one chat.
std::optional<Bytes> decrypt_protected_payload(const json::Value& payload,
                                               crypto::Aes256Gcm& cipher);

// Whether `key` is the chat's key as far as its events can tell: true when it opens any
// encrypted MessageCreated or MessageEdited event (tried newest first), and also when the
// chat has no such event, since nothing can refute a PIN then.
bool chat_key_opens_chat(std::span<const ChatEventWire> events, const storage::ChatKey& key);

// Unlocking: derives the key of `pin` and the chat's `salt`, checks it against the chat's
// events (event_log_read_chat of the chat) and, when it passes, stores it in the keystore.
// False: a wrong PIN, nothing stored. Fails as derive_chat_key_pbkdf2 does.
Result<bool> unlock_protected_chat(storage::ProtectionKeystore& keystore, std::string_view chat_id,
                                   std::string_view pin, std::string_view salt,
                                   std::span<const ChatEventWire> events);

}  // namespace vyr_core::storage
