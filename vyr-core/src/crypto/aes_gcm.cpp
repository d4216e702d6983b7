/*
 * Seals and opens messages with AES-256-GCM through one OpenSSL context that keeps its key between
 * messages. The sealing and opening methods prepare buffers laid out as ciphertext then tag, and
 * `crypt` does the work in both directions. The nonce comes from the caller and is neither
 * generated nor tracked here, so a caller must never seal two messages with the same key and
 * nonce.
 */
#include "crypto/aes_gcm.h"

#include <cassert>
#include <climits>

#include "crypto/openssl_internal.h"

namespace vyr_core::crypto {

void Aes256Gcm::Free::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Result<Aes256Gcm> Aes256Gcm::create(ByteView key) {
  if (key.size() != kAesGcmKeyBytes)
    return fail("aes-256-gcm: key of {} bytes, expected 32", key.size());
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  // Only the key matters at this point. The direction given here is replaced by `crypt` for each
  // message, and the nonce is supplied there too.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), detail::aes256gcm_cipher(), nullptr, key.data(), nullptr,
                                1) != 1)
    return std::unexpected(detail::openssl_error("aes-256-gcm: cannot set key"));
  return Aes256Gcm(std::move(ctx));
}

// One message under the schedule keyed at creation: re-initialising with only a nonce
// keeps the key and switches the direction. `tag` receives the tag when sealing and
// holds the expected one when opening.
Result<> Aes256Gcm::crypt(bool encrypt, ByteView nonce, ByteView aad, ByteView in,
                          std::uint8_t* out, std::uint8_t* tag) {
  if (!ctx_) return fail("aes-256-gcm: cipher was moved from");
  if (nonce.size() != kAesGcmNonceBytes)
    return fail("aes-256-gcm: nonce of {} bytes, expected 12", nonce.size());
  // OpenSSL takes lengths as int. Associated data goes in with a single call, so it is limited,
  // while the message itself is cut into pieces below.
  if (aad.size() > INT_MAX) return fail("aes-256-gcm: associated data too long");
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1;
  // A null output marks these bytes as authenticated but not encrypted; they have to go in before
  // the message.
  if (ok && !aad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  while (ok && !in.empty()) {
    // Pieces of at most 1 GiB fit an int: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    const std::size_t piece = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
    ok = EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(piece)) == 1;
    out += n;
    in = in.subspan(piece);
  }
  // When opening, the expected tag must be set before the final call, which compares it. When
  // sealing, the tag exists only after that call. Decrypted bytes reach `out` before the
  // comparison, so they must not be used if this fails.
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, tag) == 1;
  if (!ok) return std::unexpected(detail::openssl_error("aes-256-gcm failed"));
  return {};
}

// `plaintext` must not view `out`, because the resize may move its storage. On failure the buffer
// shrinks back to its old length.
Result<> Aes256Gcm::seal_append(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAesGcmTagBytes);
  auto done = seal_into(nonce, aad, plaintext, std::span(out).subspan(start));
  if (!done) out.resize(start);
  return done;
}

Result<Bytes> Aes256Gcm::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out;
  if (auto done = seal_append(nonce, aad, plaintext, out); !done)
    return std::unexpected(std::move(done.error()));
  return out;
}

Result<> Aes256Gcm::seal_into(ByteView nonce, ByteView aad, ByteView plaintext,
                              std::span<std::uint8_t> out) {
  assert(out.size() == plaintext.size() + kAesGcmTagBytes);
  return crypt(true, nonce, aad, plaintext, out.data(), out.data() + plaintext.size());
}

Result<Bytes> Aes256Gcm::open(ByteView nonce, ByteView aad, ByteView sealed) {
  // The copy leaves the caller's sealed data untouched, and is dropped if the tag does not verify.
  Bytes buf(sealed.begin(), sealed.end());
  auto n = open_in_place(nonce, aad, buf);
  if (!n) return std::unexpected(std::move(n.error()));
  buf.resize(*n);
  return buf;
}

Result<std::size_t> Aes256Gcm::open_in_place(ByteView nonce, ByteView aad,
                                             std::span<std::uint8_t> sealed) {
  // Exactly 16 bytes is a valid length: it is the tag of an empty message, and the returned length
  // is then 0.
  if (sealed.size() < kAesGcmTagBytes) return fail("authentication failed");
  const std::size_t n = sealed.size() - kAesGcmTagBytes;
  if (!crypt(false, nonce, aad, sealed.first(n), sealed.data(), sealed.data() + n))
    return fail("authentication failed");
  return n;
}

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  auto cipher = Aes256Gcm::create(key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return cipher->seal(nonce, aad, plaintext);
}

// A key of the wrong length gives the error from `create`, not "authentication failed".
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  auto cipher = Aes256Gcm::create(key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return cipher->open(nonce, aad, sealed);
}

}  // namespace vyr_core::crypto
