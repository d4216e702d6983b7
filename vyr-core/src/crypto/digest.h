#pragma once
// SHA-256, HMAC-SHA-256 and the key derivations built on them (HKDF, PBKDF2).
//
// The incremental forms collect input with `update` and report any library failure once,
// from `finish`; after `finish` an object is spent and refuses further use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/types.h>

#include "bytes.h"
#include "crypto/secret.h"
#include "errors.h"

namespace vyr_core::crypto {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

Result<Sha256Digest> sha256(ByteView data);

class Sha256 {
 public:
  Sha256();

  void update(ByteView data);
  Result<Sha256Digest> finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool failed_ = false;
};

// HMAC keys of any length (RFC 2104: longer than 64 bytes hashed, shorter zero-padded),
// the empty key included.
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data);

class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);

  void update(ByteView data);
  Result<Sha256Digest> finish();

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
  bool failed_ = false;
};

// HKDF-SHA-256 (RFC 5869), extract then expand. An empty salt is the RFC's default (a
// block of zeros). Fails for a length over 255 * 32 bytes or of zero.
Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA-256 (RFC 8018). Fails for zero iterations or length.
Result<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                       std::size_t length);

}  // namespace vyr_core::crypto
