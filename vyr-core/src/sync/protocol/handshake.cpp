/*
 * Makes and checks the keyed tag by which a connecting device shows that it holds the pairing
 * secret. Both directions go through one helper, so the order of the MAC input is written once and
 * the two ends cannot drift apart. The maker encodes the raw digest as base64; the checker
 * recomputes it and compares decoded bytes.
 */
#include "sync/protocol/handshake.h"

#include "crypto/digest.h"
#include "crypto/secret.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

using crypto::SecretBytes;

Result<crypto::Sha256Digest> hello_auth_tag(std::string_view secret_b64,
                                            std::string_view challenge_b64,
                                            std::string_view client_b64, std::string_view device_id,
                                            std::string_view transport) {
  // Sized for the longest possible result, then cut to the decoded length, so that unused tail
  // bytes do not become part of the HMAC key: 44 characters ending in one "=" hold 32 bytes, not
  // 33.
  SecretBytes secret(base64_decoded_size_max(secret_b64.size()));
  auto secret_len = base64_decode_to(secret_b64, secret);
  if (!secret_len) return std::unexpected(std::move(secret_len.error()));
  secret.resize(*secret_len);
  auto challenge = base64_decode(challenge_b64);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  auto client = base64_decode(client_b64);
  if (!client) return std::unexpected(std::move(client.error()));

  static constexpr std::uint8_t kZero[1] = {0};
  crypto::HmacSha256 mac(secret);
  mac.update(as_bytes(kHelloAuthLabel));
  mac.update(kZero);
  mac.update(*challenge);
  mac.update(*client);
  mac.update(as_bytes(device_id));
  // Marks where the device id ends; without it, id "ab" with transport "c" would feed the same
  // bytes as "a" with "bc".
  mac.update(kZero);
  mac.update(as_bytes(transport));
  return mac.finish();
}

}  // namespace

Result<std::string> hello_auth_v2_mac(std::string_view pairing_secret_b64,
                                      std::string_view challenge_nonce_b64,
                                      std::string_view client_nonce_b64, std::string_view device_id,
                                      std::string_view transport) {
  auto tag = hello_auth_tag(pairing_secret_b64, challenge_nonce_b64, client_nonce_b64, device_id,
                            transport);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return base64_encode(*tag);
}

bool verify_hello_auth_v2(std::string_view pairing_secret_b64, std::string_view challenge_nonce_b64,
                          std::string_view client_nonce_b64, std::string_view device_id,
                          std::string_view transport, std::string_view received_auth) {
  auto expected = hello_auth_tag(pairing_secret_b64, challenge_nonce_b64, client_nonce_b64,
                                 device_id, transport);
  // The decoder's error is dropped here, so callers cannot tell a malformed input from a wrong
  // tag.
  if (!expected) return false;
  auto received = base64_decode(received_auth);
  if (!received) return false;
  return crypto::constant_time_equal(*expected, *received);
}

}  // namespace vyr_core::sync
