/*
 * Wipes memory, compares secrets and draws random bytes through OpenSSL. The other random
 * functions size a buffer and pass it to `fill_random`, so they share its abort on failure and
 * need no error result.
 */
#include "crypto/secret.h"

#include <climits>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/openssl_internal.h"
#include "text/base64.h"

namespace vyr_core::crypto {

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // `RAND_bytes` counts in int, so longer spans are filled in several calls; an empty span makes
    // none.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      fmt::print(stderr, "fatal: {}\n",
                 detail::openssl_error("secure random source failed").render());
      std::abort();
    }
    out = out.subspan(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

std::string random_base64(std::size_t n) {
  SecretBytes bytes(n);
  fill_random(bytes);
  return base64_encode(bytes);
}

}  // namespace vyr_core::crypto
