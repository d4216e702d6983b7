/*
 * Derives a pairing session from the phone's public key and seals payloads with the resulting key.
 * Derivation decodes and checks the phone key, makes an ephemeral key pair, and splits the HKDF
 * output into the cipher key and the safety code. Sealing is a separate step that takes the key as
 * an argument, so no state is kept between calls.
 */
#include "sync/protocol/pair_crypto.h"

#include <array>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "crypto/p256.h"
#include "sync/protocol/pair_crypto_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

constexpr std::size_t kDerivedBytes = 36;

}  // namespace

std::string pair_safety_code(ByteView four) {
  // The bytes are widened first: a plain uint8_t promotes to int, where shifting 0x80 or more by
  // 24 reaches the sign bit. The caller must pass at least four bytes.
  const std::uint32_t v = std::uint32_t{four[0]} << 24 | std::uint32_t{four[1]} << 16 |
                          std::uint32_t{four[2]} << 8 | four[3];
  return fmt::format("{:06}", v % 1'000'000);
}

Result<PairCryptoSession> pair_crypto_derive_session(std::string_view phone_pub_key_b64) {
  auto phone_bytes = base64_decode(phone_pub_key_b64);
  if (!phone_bytes) return fail("phone pubkey: bad base64 ({})", phone_bytes.error().render());
  auto phone = crypto::P256PublicKey::decode(*phone_bytes);
  if (!phone) return fail("phone pubkey: not a P-256 point (crypto error)");

  auto own = crypto::P256PrivateKey::generate();
  if (!own) return std::unexpected(std::move(own.error()));
  auto shared = crypto::ecdh_p256(*own, *phone);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto derived = crypto::hkdf_sha256({}, *shared, as_bytes(kPairingLabel), kDerivedBytes);
  if (!derived) return std::unexpected(std::move(derived.error()));

  const ByteView out(*derived);
  return PairCryptoSession{
      .desktopPubKey = base64_encode(own->public_key().uncompressed()),
      .safetyCode = pair_safety_code(out.subspan(32, 4)),
      .key = crypto::to_secret(out.first(32)),
  };
}

Result<PairSealed> pair_crypto_seal(ByteView key, ByteView plaintext) {
  // A new nonce is drawn per call because repeating one under the same key breaks AES-GCM; it
  // travels beside the ciphertext since opening needs it.
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce;
  crypto::fill_random(nonce);
  auto sealed = crypto::aes256gcm_seal(key, nonce, {}, plaintext);
  if (!sealed) return fail("aes-gcm encrypt: {}", sealed.error().render());
  return PairSealed{.nonce = base64_encode(nonce), .ciphertext = base64_encode(*sealed)};
}

}  // namespace vyr_core::sync
