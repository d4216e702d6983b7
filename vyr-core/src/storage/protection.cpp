/*
 * Turns a PIN into a chat key and uses that key to seal messages into event payloads and to open
 * them again. Sealing runs from the message's JSON text through AES-GCM to a payload of base64
 * members; opening goes the same way back and answers with nothing on any failure. Unlocking joins
 * the two halves: it derives a key, tries it on the chat's sealed events and stores it only if
 * that check passes.
 */
#include "storage/protection.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "crypto/secret.h"
#include "records/hlc.h"
#include "text/base64.h"

namespace vyr_core::storage {
namespace {

constexpr std::size_t kSaltBytes = 16;

// Only these two kinds may bear witness for or against a key. A metadata event that happens to
// have an "enc" member is passed over.
bool is_message_event(const ChatEventWire& event) {
  auto kind = chat_event_kind_of(event.type);
  return kind == ChatEventKind::MessageCreated || kind == ChatEventKind::MessageEdited;
}

// Null stands for a missing member and for one of another type alike. The pointer leads into the
// payload, so it is good only while the payload lives unchanged.
const std::string* string_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

Result<storage::ChatKey> derive_chat_key_pbkdf2(std::string_view pin, std::string_view salt) {
  auto salt_bytes = base64_decode(salt);
  if (!salt_bytes)
    return std::unexpected(
        std::move(salt_bytes.error()).context(fmt::format("decode salt {}", salt)));
  // The salt goes in as decoded bytes, not as its base64 text. Hashing the text would give a
  // different key from the same PIN.
  auto derived = crypto::pbkdf2_hmac_sha256(as_bytes(pin), *salt_bytes, kChatKeyIterations,
                                            storage::ChatKey::kSize);
  if (!derived) return std::unexpected(std::move(derived.error()));
  storage::ChatKey key;
  // The copy has no bound of its own: it relies on the derivation returning the kSize bytes asked
  // for above.
  std::copy(derived->begin(), derived->end(), key.mutable_bytes().begin());
  return key;
}

std::string random_base64_16() { return crypto::random_base64(kSaltBytes); }

Result<SealedContent> encrypt_protected_content(const storage::ChatKey& key, ByteView plaintext) {
  SealedContent sealed;
  // The nonce must be new for each call. Two messages sealed under one key and one nonce would
  // reveal how their texts differ and weaken the authentication of GCM.
  crypto::fill_random(sealed.nonce);
  // The empty braces are the associated data. Opening has to pass the same, or the tag does not
  // match.
  auto ct = crypto::aes256gcm_seal(key.bytes(), sealed.nonce, {}, plaintext);
  if (!ct) return std::unexpected(std::move(ct.error()).context("aes-gcm encrypt"));
  sealed.ciphertext = std::move(*ct);
  return sealed;
}

json::Value protected_payload(const SealedContent& sealed,
                              std::optional<std::string_view> supersedes) {
  json::Value payload = json::Value::object();
  payload.put("ct", base64_encode(sealed.ciphertext));
  payload.put("enc", kProtectedCipherName);
  payload.put("nonce", base64_encode(sealed.nonce));
  // Without a superseded event the member is left out, not written as null.
  if (supersedes) payload.put("supersedes", *supersedes);
  payload.put("v", 1);
  return payload;
}

Result<json::Value> seal_protected_message(const storage::ChatKey& key, const Message& message,
                                           std::optional<std::string_view> supersedes) {
  std::string plaintext;
  // These exact bytes are what opening gives back, so the format written here is also the one a
  // reader of the opened text must parse.
  message_write_json(message, plaintext);
  auto sealed = encrypt_protected_content(key, as_bytes(plaintext));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return protected_payload(*sealed, supersedes);
}

bool is_encrypted_payload(const json::Value& payload) { return payload.find("enc") != nullptr; }

bool is_encrypted_payload(const json::Payload& payload) { return payload.has_member("enc"); }

std::optional<Bytes> decrypt_protected_payload(const json::Value& payload,
                                               crypto::Aes256Gcm& cipher) {
  const std::string* nonce_text = string_member(payload, "nonce");
  const std::string* ct_text = string_member(payload, "ct");
  if (!nonce_text || !ct_text) return std::nullopt;
  // A canonical text of 16 characters is the only one that decodes to 12 bytes.
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
  // Checked before decoding, so that the decoded bytes fit the fixed array: a 13-byte nonce takes
  // 20 characters and stops here.
  if (nonce_text->size() != base64_encoded_size(nonce.size())) return std::nullopt;
  auto nonce_len = base64_decode_to(*nonce_text, nonce);
  // The text length alone is not enough, since 11 bytes also encode to 16 characters, with
  // padding.
  if (!nonce_len || *nonce_len != nonce.size()) return std::nullopt;
  auto sealed = base64_decode(*ct_text);
  if (!sealed) return std::nullopt;
  // The plaintext overwrites the ciphertext in the same buffer, and n is its length without the
  // tag: 40 sealed bytes leave 24.
  auto n = cipher.open_in_place(nonce, {}, *sealed);
  if (!n) return std::nullopt;
  sealed->resize(*n);
  // Moves the buffer into the returned optional; naming *sealed alone would copy it.
  return std::move(*sealed);
}

std::optional<Bytes> decrypt_protected_payload(const json::Value& payload,
                                               const storage::ChatKey& key) {
  auto cipher = crypto::Aes256Gcm::create(key.bytes());
  if (!cipher) return std::nullopt;
  return decrypt_protected_payload(payload, *cipher);
}

bool chat_key_opens_chat(std::span<const ChatEventWire> events, const storage::ChatKey& key) {
  // Holds pointers into the caller's span, so sorting moves no events and leaves the caller's
  // order as it is.
  std::vector<const ChatEventWire*> sealed;
  for (const ChatEventWire& event : events) {
    if (is_message_event(event) && is_encrypted_payload(event.payload)) sealed.push_back(&event);
  }
  if (sealed.empty()) return true;
  auto cipher = crypto::Aes256Gcm::create(key.bytes());
  if (!cipher) return false;
  // Newest first: the latest events are the likeliest to be sealed under the current key
  // (older ones may still carry a key from before a change of PIN).
  std::stable_sort(sealed.begin(), sealed.end(), [](const auto* a, const auto* b) {
    return hlc_timestamp_compare(a->hlc, b->hlc) > 0;
  });
  // Stops at the first event that opens. A wrong PIN is the costly case, as it tries every sealed
  // event.
  return std::any_of(sealed.begin(), sealed.end(), [&](const ChatEventWire* event) {
    return decrypt_protected_payload(event->payload, *cipher).has_value();
  });
}

Result<bool> unlock_protected_chat(storage::ProtectionKeystore& keystore, std::string_view chat_id,
                                   std::string_view pin, std::string_view salt,
                                   std::span<const ChatEventWire> events) {
  auto key = derive_chat_key_pbkdf2(pin, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  // A wrong PIN is an ordinary answer, not an error, so callers must look at the value as well as
  // at success. The check comes before the insert, so a refused key never reaches the keystore.
  if (!chat_key_opens_chat(events, *key)) return false;
  storage::protection_keystore_insert(keystore, chat_id, *key);
  return true;
}

}  // namespace vyr_core::storage
