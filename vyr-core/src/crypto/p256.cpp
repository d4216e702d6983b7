/*
 * Decodes P-256 public keys, builds private keys from scalars and derives ECDH secrets with
 * OpenSSL. Both kinds of key take the same path: a curve point is computed or parsed, written out
 * as 65 uncompressed bytes, and passed as parameters to `pkey_from_params`, which makes the
 * `EVP_PKEY`. The stored bytes and the library key therefore describe the same point, whatever
 * encoding came in. Range, tag and length checks run before OpenSSL sees the input.
 */
#include "crypto/p256.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "crypto/openssl_internal.h"

namespace vyr_core::crypto {
namespace {

using detail::BnCtxPtr;
using detail::BnPtr;
using detail::GroupPtr;
using detail::PkeyCtxPtr;
using detail::PointPtr;
using Sec1 = std::array<std::uint8_t, kP256UncompressedBytes>;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kP256ScalarBytes> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Writable because the parameter constructor takes a `char*`; it is OpenSSL's name for P-256.
char kGroupName[] = "prime256v1";

// For faults in the input: the reason is stated by the caller, so whatever OpenSSL queued is
// discarded and cannot turn up in a later error.
std::unexpected<Error> bad_point(std::string_view why) {
  detail::clear_errors();
  return std::unexpected(Error(fmt::format("invalid P-256 public key: {}", why)));
}

// `selection` tells OpenSSL which parts to import, the public key alone or the pair. `key` is
// owned by the returned pointer only after the import has succeeded.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> pkey_from_params(OSSL_PARAM* params, int selection) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
    return std::unexpected(detail::openssl_error("cannot build P-256 key"));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> public_pkey(Sec1& sec1) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size()),
      OSSL_PARAM_END};
  return pkey_from_params(params, EVP_PKEY_PUBLIC_KEY);
}

bool encode_uncompressed(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx, Sec1& out) {
  // The call returns 0 on failure, so comparing with 65 catches both an error and an unexpected
  // length.
  return EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                            ctx) == out.size();
}

// For the compact form: of y and p - y, keep the smaller.
bool take_smaller_y(const EC_GROUP* group, EC_POINT* point, BN_CTX* ctx) {
  BnPtr x(BN_new()), y(BN_new()), p(BN_new()), other(BN_new());
  if (!x || !y || !p || !other) return false;
  if (EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) != 1 ||
      EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) != 1 ||
      BN_sub(other.get(), p.get(), y.get()) != 1)
    return false;
  // p is odd, so y and p - y differ. For the generator, y begins with 0x4f and p - y with 0xb0, so
  // the point stays as it is; for its negation the two swap and the point is rewritten.
  if (BN_cmp(other.get(), y.get()) >= 0) return true;
  return EC_POINT_set_affine_coordinates(group, point, x.get(), other.get(), ctx) == 1;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool p256_scalar_in_range(ByteView scalar) {
  if (scalar.size() != kP256ScalarBytes) return false;
  if (std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b == 0; }))
    return false;
  // With equal lengths and the high byte first, byte order is numeric order. n - 1 ends in 0x50
  // and passes, while n itself ends in 0x51, compares equal and is refused.
  return std::lexicographical_compare(scalar.begin(), scalar.end(), kOrder.begin(), kOrder.end());
}

Result<P256PublicKey> P256PublicKey::decode(ByteView in) {
  if (in.empty()) return bad_point("empty encoding");
  const std::uint8_t tag = in[0];
  // Zero stands for an unknown tag. This refuses 0x00 (infinity) and 0x06 or 0x07 (hybrid), forms
  // that OpenSSL's own parser can read.
  std::size_t want = 0;
  if (tag == 0x04) want = kP256UncompressedBytes;
  if (tag == 0x02 || tag == 0x03 || tag == 0x05) want = kP256CompressedBytes;
  if (want == 0) return bad_point(fmt::format("unsupported point tag 0x{:02x}", tag));
  if (in.size() != want)
    return bad_point(
        fmt::format("{} bytes for point tag 0x{:02x}, expected {}", in.size(), tag, want));

  // The compact form names X alone: read it as the even-Y point, then pick the smaller Y.
  std::array<std::uint8_t, kP256CompressedBytes> as_compressed{};
  // `oct` may come to view `as_compressed`, which is declared outside the branch so that it still
  // exists when the point is parsed. The length check above guarantees that the copy fits its 33
  // bytes.
  ByteView oct = in;
  if (tag == 0x05) {
    std::copy(in.begin(), in.end(), as_compressed.begin());
    as_compressed[0] = 0x02;
    oct = as_compressed;
  }
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!group || !ctx || !point)
    return std::unexpected(detail::openssl_error("cannot decode P-256 public key"));
  // oct2point refuses coordinates outside the field and points off the curve; the
  // explicit checks keep that guarantee whatever the library version does.
  if (EC_POINT_oct2point(group.get(), point.get(), oct.data(), oct.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), point.get()) == 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1)
    return bad_point("not a point on the curve");
  if (tag == 0x05 && !take_smaller_y(group.get(), point.get(), ctx.get()))
    return bad_point("not a point on the curve");

  // Encoded afresh from the point, so compressed and compact inputs also end up with the full 65
  // bytes.
  Sec1 sec1;
  if (!encode_uncompressed(group.get(), point.get(), ctx.get(), sec1))
    return std::unexpected(detail::openssl_error("cannot encode P-256 public key"));
  auto key = public_pkey(sec1);
  if (!key) return std::unexpected(std::move(key.error()));
  // Copies of a public key share this one `EVP_PKEY`, which is freed with the last of them.
  return P256PublicKey(std::shared_ptr<EVP_PKEY>(key->release(), PkeyFree{}), sec1);
}

Result<P256PrivateKey> P256PrivateKey::generate() {
  SecretBytes scalar(kP256ScalarBytes);
  // n is about 2^256 - 2^224, so a draw is rejected roughly once in 2^32 times.
  do {
    fill_random(scalar);
  } while (!p256_scalar_in_range(scalar));
  return from_scalar(scalar);
}

Result<P256PrivateKey> P256PrivateKey::from_scalar(ByteView scalar) {
  if (!p256_scalar_in_range(scalar)) return fail("P-256 private scalar out of range");
  auto failed = [] { return std::unexpected(detail::openssl_error("cannot build P-256 key")); };
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr d(BN_secure_new());
  PointPtr pub(group ? EC_POINT_new(group.get()) : nullptr);
  if (!group || !ctx || !d || !pub) return failed();
  // Set before the multiplication, so that OpenSSL picks its constant-time routines for the secret
  // scalar where it has them.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Sec1 sec1;
  SecretBytes native(kP256ScalarBytes);  // OSSL_PARAM carries integers in host byte order
  // Each step feeds the next: load d, compute d * G (the null arguments leave out a second term),
  // encode the public point, then export d. The export pads to 32 bytes, so the scalar 1 becomes
  // 01 and 31 zeros on a little-endian host.
  if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr ||
      EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !encode_uncompressed(group.get(), pub.get(), ctx.get(), sec1) ||
      BN_bn2nativepad(d.get(), native.data(), static_cast<int>(native.size())) < 0)
    return failed();

  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
      OSSL_PARAM_END};
  auto key = pkey_from_params(params, EVP_PKEY_KEYPAIR);
  if (!key) return std::unexpected(std::move(key.error()));
  // A separate key without the scalar: copies of the public key can outlive the private key and do
  // not keep its secret in memory.
  auto pub_key = public_pkey(sec1);
  if (!pub_key) return std::unexpected(std::move(pub_key.error()));
  return P256PrivateKey(
      std::move(*key),
      P256PublicKey(std::shared_ptr<EVP_PKEY>(pub_key->release(), PkeyFree{}), sec1));
}

Result<SecretBytes> ecdh_p256(const P256PrivateKey& own, const P256PublicKey& peer) {
  // Neither call changes the keys; OpenSSL's signatures just lack the const.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(own.pkey()), nullptr));
  SecretBytes shared(kP256ScalarBytes);
  // Holds the buffer's capacity going in and the written length coming out. A P-256 coordinate
  // takes 32 bytes, as a scalar does, and any other length is an error.
  std::size_t n = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), const_cast<EVP_PKEY*>(peer.pkey())) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != shared.size())
    return std::unexpected(detail::openssl_error("ecdh failed"));
  return shared;
}

}  // namespace vyr_core::crypto
