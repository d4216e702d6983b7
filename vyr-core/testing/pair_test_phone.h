#pragma once
// The phone side of the pairing exchange: a key pair, the key and safety code it agrees
// from the desktop's PairChallenge, and the opening of the sealed PairAccept.
#include <optional>
#include <string>
#include <utility>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "crypto/p256.h"
#include "sync/protocol/pair_crypto.h"
#include "sync/protocol/pair_crypto_internal.h"
#include "sync/protocol/wire.h"
#include "text/base64.h"

namespace vyr_core::testing {

struct TestPhone {
  crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
  std::string public_b64() const {
    const auto& u = key.public_key().uncompressed();
    return base64_encode(ByteView(u.data(), u.size()));
  }
  // The key and safety code the phone derives from the desktop's PairChallenge.
  std::pair<crypto::SecretBytes, std::string> agree(const std::string& desktop_b64) const {
    auto desktop = crypto::P256PublicKey::decode(*base64_decode(desktop_b64));
    auto shared = crypto::ecdh_p256(key, *desktop);
    auto okm = crypto::hkdf_sha256({}, *shared, as_bytes(sync::kPairingLabel), 36);
    return {crypto::to_secret(ByteView(*okm).first(32)),
            sync::pair_safety_code(ByteView(*okm).subspan(32))};
  }
};

// The text sealed in a PairAccept, or none when it does not open with `key`.
inline std::optional<std::string> open_pair_accept(const crypto::SecretBytes& key,
                                                   const sync::wire::PairAccept& accept) {
  auto opened = crypto::aes256gcm_open(key, *base64_decode(accept.nonce), {},
                                       *base64_decode(accept.ciphertext));
  if (!opened) return std::nullopt;
  return std::string(as_chars(*opened));
}

}  // namespace vyr_core::testing
