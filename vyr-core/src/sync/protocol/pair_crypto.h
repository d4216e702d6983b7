#pragma once
// The desktop's half of pairing a phone: key agreement with a six-digit safety code, and
// the sealing of the pairing payload with the agreed key.
//
// The phone sends its P-256 public key; the desktop answers with a fresh ephemeral one.
// Both run ECDH (the shared secret is the X coordinate, 32 bytes big-endian) and
// HKDF-SHA-256 with no salt, that secret as input and kPairingLabel as info, expanded to
// 36 bytes: bytes 0-31 are the AES-256-GCM key, bytes 32-35 read big-endian modulo
// 1,000,000 are the safety code, written as six digits with leading zeros. The payload is
// sealed under a fresh 12-byte nonce with empty associated data. The phone reproduces all
// of this, so none of it may change. Pure functions of their inputs and fresh randomness:
// safe on any thread.

#include <string>
#include <string_view>

#include "bytes.h"
#include "crypto/secret.h"
#include "errors.h"

namespace vyr_core::sync {

// The HKDF info of the derivation; the phone application uses the same bytes.
inline constexpr std::string_view kPairingLabel = "vyr-phone-pairing-v1/p256-ecdh/hkdf-sha256/key";
static_assert(kPairingLabel.size() == 46);

struct PairCryptoSession {
  std::string desktopPubKey;  // base64 of the 65-byte uncompressed point: 88 characters
  std::string safetyCode;     // exactly six decimal digits
  crypto::SecretBytes key;    // 32 bytes, for pair_crypto_seal
};

// Agrees a key with the phone key of a PairRequest, as received. Errors: "phone pubkey:
// bad base64 ({decoder's description})" and "phone pubkey: not a P-256 point (crypto
// error)" for anything but an uncompressed, compressed or compact point on the curve.
// No randomness is drawn before both checks pass. The ephemeral private key is wiped
// before returning.
Result<PairCryptoSession> pair_crypto_derive_session(std::string_view phone_pub_key_b64);

struct PairSealed {
  std::string nonce;       // base64 of 12 bytes: 16 characters
  std::string ciphertext;  // base64 of the encrypted bytes followed by the 16-byte tag
};

// Seals the pairing payload for PairAccept. Error: "aes-gcm encrypt: {cipher's text}".
Result<PairSealed> pair_crypto_seal(ByteView key, ByteView plaintext);

}  // namespace vyr_core::sync
