/*
 * Computes SHA-256, HMAC-SHA-256, HKDF and PBKDF2 through OpenSSL and hands failures back as
 * `Result` errors. A hasher sets `failed_` when its constructor cannot set up the context, `feed`
 * skips all work once the flag is set, and `finish` turns it into one error. `finish` also drops
 * the context, which is what marks the object as spent. The one-shot functions run that same
 * sequence on a local hasher. The two derivations keep no state: they check their ranges first,
 * then write into a `SecretBytes`, so derived keys are wiped when released.
 */
#include "crypto/digest.h"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "crypto/openssl_internal.h"

namespace vyr_core::crypto {
namespace {

// OpenSSL reads a null pointer as "no key given", even with a zero length.
const std::uint8_t* non_null(ByteView v) {
  static const std::uint8_t kEmpty = 0;
  return v.data() != nullptr ? v.data() : &kEmpty;
}

// Feeds a span in pieces that fit OpenSSL's int lengths where it has them, and latches
// the first failure (or a missing context) for `finish` to report.
template <class F>
void feed(bool& failed, bool have_ctx, ByteView data, F&& update) {
  // A context dropped by `finish` counts as a failure here, before `update` could pass a null
  // pointer to OpenSSL.
  failed = failed || !have_ctx;
  while (!failed) {
    const std::size_t n = std::min<std::size_t>(data.size(), INT_MAX);
    failed = !update(data.first(n));
    data = data.subspan(n);
    // The test comes after the call, so an empty span still makes one zero-length update, and a
    // span of exactly INT_MAX bytes makes one call, not two.
    if (data.empty()) break;
  }
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
void HmacSha256::Free::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

Result<Sha256Digest> sha256(ByteView data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), detail::sha256_md(), nullptr) != 1;
}

void Sha256::update(ByteView data) {
  feed(failed_, ctx_ != nullptr, data, [&](ByteView piece) {
    return EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) == 1;
  });
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest out;
  // No length is asked for, because a SHA-256 digest exactly fills the 32 bytes of `out`.
  const bool ok = !failed_ && ctx_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) == 1;
  // Dropped on success and failure alike: a second `finish` then finds no context and returns an
  // error instead of a digest.
  ctx_.reset();
  if (!ok) return std::unexpected(detail::openssl_error("sha-256 failed"));
  return out;
}

Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data) {
  HmacSha256 h(key);
  h.update(data);
  return h.finish();
}

HmacSha256::HmacSha256(ByteView key) : ctx_(EVP_MAC_CTX_new(detail::hmac_mac())) {
  // A writable array, since the parameter constructor takes a `char*`; the length 0 passed with it
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  failed_ = ctx_ == nullptr || EVP_MAC_init(ctx_.get(), non_null(key), key.size(), params) != 1;
}

void HmacSha256::update(ByteView data) {
  feed(failed_, ctx_ != nullptr, data,
       [&](ByteView piece) { return EVP_MAC_update(ctx_.get(), piece.data(), piece.size()) == 1; });
}

Result<Sha256Digest> HmacSha256::finish() {
  Sha256Digest out;
  std::size_t n = 0;
  // `n` receives the tag length, and anything but 32 is reported as a failure, so a partly filled
  // `out` is never returned.
  const bool ok = !failed_ && ctx_ && EVP_MAC_final(ctx_.get(), out.data(), &n, out.size()) == 1 &&
                  n == out.size();
  ctx_.reset();
  if (!ok) return std::unexpected(detail::openssl_error("hmac-sha-256 failed"));
  return out;
}

Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  // HKDF numbers its output blocks with one byte, which allows 255 blocks of 32 bytes, 8160 in
  // all.
  if (length == 0 || length > 255 * kSha256Bytes)
    return fail("hkdf-sha-256: output length {} out of range", length);
  detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(detail::hkdf_kdf()));
  if (!ctx) return std::unexpected(detail::openssl_error("hkdf-sha-256 failed"));
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. `n` counts the used slots, so the marker
  // directly follows the last one even when salt or info is left out.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(non_null(ikm)), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_END;
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(detail::openssl_error("hkdf-sha-256 failed"));
  return out;
}

Result<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                       std::size_t length) {
  // OpenSSL takes the count as an int: 2147483648 would turn negative in the cast below. The
  // length and both input sizes are bounded for the same reason.
  if (iterations == 0 || iterations > INT_MAX)
    return fail("pbkdf2: iteration count {} out of range", iterations);
  if (length == 0 || length > INT_MAX) return fail("pbkdf2: output length {} out of range", length);
  if (password.size() > INT_MAX || salt.size() > INT_MAX) return fail("pbkdf2: input too long");
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(non_null(password)),
                        static_cast<int>(password.size()), non_null(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations),
                        detail::sha256_md(), static_cast<int>(length), out.data()) != 1)
    return std::unexpected(detail::openssl_error("pbkdf2-hmac-sha-256 failed"));
  return out;
}

}  // namespace vyr_core::crypto
