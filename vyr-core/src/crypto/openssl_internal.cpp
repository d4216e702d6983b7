#include "crypto/openssl_internal.h"

#include <cstdlib>
#include <string>

#include <openssl/err.h>

namespace vyr_core::crypto::detail {
namespace {

// A missing built-in algorithm means a broken OpenSSL installation: nothing works
// without it, so fail at the first use instead of at every call.
template <class T>
T* required(T* algorithm, const char* name) {
  if (algorithm == nullptr) {
    fmt::print(stderr, "fatal: OpenSSL has no {}\n", name);
    std::abort();
  }
  return algorithm;
}

}  // namespace

Error openssl_error(std::string_view what) {
  std::string reason;
  while (unsigned long code = ERR_get_error()) {
    if (!reason.empty()) continue;  // keep the first, drain the rest
    if (const char* text = ERR_reason_error_string(code)) {
      reason = text;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  if (reason.empty()) return Error(std::string(what));
  return Error(fmt::format("{} ({})", what, reason));
}

void clear_errors() { ERR_clear_error(); }

const EVP_MD* sha256_md() {
  static const EVP_MD* md = required(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = required(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = required(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  return kdf;
}

const EVP_CIPHER* aes256gcm_cipher() {
  static const EVP_CIPHER* cipher =
      required(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM");
  return cipher;
}

}  // namespace vyr_core::crypto::detail
