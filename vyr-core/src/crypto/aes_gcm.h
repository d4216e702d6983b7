#pragma once
// AES-256-GCM with 12-byte nonces and 16-byte tags: the one authenticated cipher of the
// sync transport, the pairing exchange and protected chats.
//
// An `Aes256Gcm` computes its key schedule once and reuses it for every message, so a
// connection keys its ciphers when it is built, not per frame. Sealed data is always the
// ciphertext (as long as the plaintext) followed by the tag. The key is wiped when the
// object dies. An object serves one thread at a time; seal and open change its state.

#include <cstddef>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "bytes.h"
#include "errors.h"

namespace vyr_core::crypto {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

class Aes256Gcm {
 public:
  // Fails for a key that is not 32 bytes.
  static Result<Aes256Gcm> create(ByteView key);

  // Appends ciphertext and tag to `out`. Fails for a nonce that is not 12 bytes.
  Result<> seal_append(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out);
  Result<Bytes> seal(ByteView nonce, ByteView aad, ByteView plaintext);
  // The same into the caller's `out`, which must hold plaintext.size() + 16 bytes and may
  // begin at the plaintext itself (sealing in place). On failure `out` is unspecified.
  Result<> seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);

  // Verifies and decrypts ciphertext-and-tag. Every failure (wrong nonce length, data
  // shorter than the tag, a tag that does not verify) is the one error
  // "authentication failed": callers must not learn more than that.
  Result<Bytes> open(ByteView nonce, ByteView aad, ByteView sealed);
  // The same, decrypting in place: the plaintext replaces the first sealed.size() - 16
  // bytes, and its length is returned. On failure the buffer's content is unspecified.
  Result<std::size_t> open_in_place(ByteView nonce, ByteView aad, std::span<std::uint8_t> sealed);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  explicit Aes256Gcm(std::unique_ptr<EVP_CIPHER_CTX, Free> ctx) : ctx_(std::move(ctx)) {}

  Result<> crypt(bool encrypt, ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out,
                 std::uint8_t* tag);

  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// One-shot forms, for callers that use a key once.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace vyr_core::crypto
