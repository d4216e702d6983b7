#pragma once
// P-256 (secp256r1) keys and ECDH.
//
// Public keys are read from SEC1 point encodings: 0x04 || X || Y (65 bytes, uncompressed),
// 0x02 or 0x03 || X (33 bytes, compressed: the tag gives Y's parity) and 0x05 || X
// (33 bytes, compact: of the two Y values the smaller is taken). Every other tag, a
// length that does not fit the tag, coordinates outside the field, a point off the curve
// and the point at infinity are refused. Keys are immutable once made; both kinds may be
// shared between threads. A private key's scalar is wiped when the key dies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/types.h>

#include "bytes.h"
#include "crypto/secret.h"
#include "errors.h"

namespace vyr_core::crypto {

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256UncompressedBytes = 65;
inline constexpr std::size_t kP256CompressedBytes = 33;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};

class P256PublicKey {
 public:
  static Result<P256PublicKey> decode(ByteView sec1);

  // 0x04 || X || Y.
  const std::array<std::uint8_t, kP256UncompressedBytes>& uncompressed() const { return sec1_; }
  const EVP_PKEY* pkey() const { return key_.get(); }

 private:
  P256PublicKey(std::shared_ptr<EVP_PKEY> key, const std::array<std::uint8_t, 65>& sec1)
      : key_(std::move(key)), sec1_(sec1) {}
  friend class P256PrivateKey;

  std::shared_ptr<EVP_PKEY> key_;
  std::array<std::uint8_t, kP256UncompressedBytes> sec1_;
};

class P256PrivateKey {
 public:
  // A fresh key: 32 bytes from the secure random source, read big-endian and drawn again
  // until they lie in [1, n) (rejection, never reduction modulo n).
  static Result<P256PrivateKey> generate();
  // The key of a 32-byte big-endian scalar; fails unless 1 <= scalar < n.
  static Result<P256PrivateKey> from_scalar(ByteView scalar);

  const P256PublicKey& public_key() const { return public_; }
  const EVP_PKEY* pkey() const { return key_.get(); }

 private:
  P256PrivateKey(std::unique_ptr<EVP_PKEY, PkeyFree> key, P256PublicKey pub)
      : key_(std::move(key)), public_(std::move(pub)) {}

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  P256PublicKey public_;
};

// True when the 32 big-endian bytes are a valid private scalar: 1 <= scalar < n.
bool p256_scalar_in_range(ByteView scalar);

// ECDH: the 32-byte big-endian X coordinate of private * peer.
Result<SecretBytes> ecdh_p256(const P256PrivateKey& own, const P256PublicKey& peer);

}  // namespace vyr_core::crypto
