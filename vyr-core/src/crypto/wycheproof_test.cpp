// The crypto wrappers against the public Wycheproof vectors: every valid vector must give
// its result and every invalid one must be refused. Vectors with parameters the wrappers
// do not offer (other AES key sizes, nonce or tag sizes, truncated MACs) are filtered out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "crypto/p256.h"
#include "hex.h"
#include "temp_dir.h"

namespace vyr_core::crypto {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::to_hex;

std::optional<json> load_vectors(const std::string& name) {
  const auto dir = testing::testdata_dir();
  if (dir.empty()) return std::nullopt;
  const auto path = dir / "wycheproof" / "testvectors_v1" / name;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return json::parse(in);
}

struct Counts {
  int valid = 0;
  int invalid = 0;
};

// Runs `check` on every test of the groups that `wanted` accepts; `check` reports
// whether the wrapper's outcome matched the vector's result.
Counts for_each_vector(const json& file, const std::function<bool(const json&)>& wanted,
                       const std::function<void(const json&, bool expect_valid)>& check) {
  Counts counts;
  for (const auto& group : file["testGroups"]) {
    if (!wanted(group)) continue;
    for (const auto& t : group["tests"]) {
      const bool valid = t["result"] != "invalid";  // "acceptable" must work too
      SCOPED_TRACE(
          fmt::format("tcId {} ({})", t["tcId"].get<int>(), t["comment"].get<std::string>()));
      check(t, valid);
      ++(valid ? counts.valid : counts.invalid);
    }
  }
  return counts;
}

#define VYR_LOAD_OR_SKIP(var, name) \
  auto var = load_vectors(name);    \
  if (!var) GTEST_SKIP() << "Wycheproof vectors not found: " << name;

Bytes hex_of(const json& t, const char* key) { return from_hex(t[key].get<std::string>()); }

// A key derivation's outcome against the vector's expected output under `key`.
void expect_derived(const Result<SecretBytes>& out, const json& t, bool valid, const char* key) {
  if (!valid) {
    EXPECT_FALSE(out && to_hex(*out) == t[key].get<std::string>());
    return;
  }
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(to_hex(*out), t[key].get<std::string>());
}

TEST(Wycheproof, Aes256GcmSealsAndOpens) {
  VYR_LOAD_OR_SKIP(file, "aes_gcm_test.json");
  const auto counts = for_each_vector(
      *file,
      [](const json& g) { return g["keySize"] == 256 && g["ivSize"] == 96 && g["tagSize"] == 128; },
      [](const json& t, bool valid) {
        const Bytes key = hex_of(t, "key"), iv = hex_of(t, "iv"), aad = hex_of(t, "aad");
        const Bytes msg = hex_of(t, "msg");
        Bytes sealed = hex_of(t, "ct");
        const Bytes tag = hex_of(t, "tag");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        auto cipher = Aes256Gcm::create(key);
        ASSERT_TRUE(cipher);
        auto opened = cipher->open(iv, aad, sealed);
        if (!valid) {
          EXPECT_FALSE(opened);
          return;
        }
        ASSERT_TRUE(opened) << opened.error().render();
        EXPECT_EQ(to_hex(*opened), to_hex(msg));
        auto resealed = cipher->seal(iv, aad, msg);
        ASSERT_TRUE(resealed);
        EXPECT_EQ(to_hex(*resealed), to_hex(sealed));
      });
  EXPECT_GT(counts.valid, 30);
  EXPECT_GT(counts.invalid, 20);
}

TEST(Wycheproof, HkdfSha256) {
  VYR_LOAD_OR_SKIP(file, "hkdf_sha256_test.json");
  const auto counts = for_each_vector(
      *file, [](const json&) { return true; },
      [](const json& t, bool valid) {
        auto okm = hkdf_sha256(hex_of(t, "salt"), hex_of(t, "ikm"), hex_of(t, "info"),
                               t["size"].get<std::size_t>());
        // The only invalid vectors ask for too long an output: refused outright.
        if (!valid) {
          EXPECT_FALSE(okm);
        }
        expect_derived(okm, t, valid, "okm");
      });
  EXPECT_GT(counts.valid, 50);
  EXPECT_GT(counts.invalid, 0);
}

TEST(Wycheproof, HmacSha256) {
  VYR_LOAD_OR_SKIP(file, "hmac_sha256_test.json");
  const auto counts = for_each_vector(
      *file, [](const json& g) { return g["tagSize"] == 256; },
      [](const json& t, bool valid) {
        auto tag = hmac_sha256(hex_of(t, "key"), hex_of(t, "msg"));
        ASSERT_TRUE(tag);
        EXPECT_EQ(constant_time_equal(*tag, hex_of(t, "tag")), valid);
      });
  EXPECT_GT(counts.valid, 30);
  EXPECT_GT(counts.invalid, 30);
}

TEST(Wycheproof, Pbkdf2HmacSha256) {
  VYR_LOAD_OR_SKIP(file, "pbkdf2_hmacsha256_test.json");
  const auto counts = for_each_vector(
      *file, [](const json&) { return true; },
      [](const json& t, bool valid) {
        expect_derived(pbkdf2_hmac_sha256(hex_of(t, "password"), hex_of(t, "salt"),
                                          t["iterationCount"].get<std::uint32_t>(),
                                          t["dkLen"].get<std::size_t>()),
                       t, valid, "dk");
      });
  EXPECT_GT(counts.valid, 50);
}

// Wycheproof writes scalars as signed big-endian integers of any length.
Bytes scalar_32(Bytes raw) {
  while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
  raw.insert(raw.begin(), raw.size() < 32 ? 32 - raw.size() : 0, 0);
  return raw;
}

// The raw point encodings are what our decoder reads; the X.509 file tests an ASN.1
// layer we do not have.
TEST(Wycheproof, EcdhP256OnRawPoints) {
  VYR_LOAD_OR_SKIP(file, "ecdh_secp256r1_ecpoint_test.json");
  const auto counts = for_each_vector(
      *file, [](const json& g) { return g["curve"] == "secp256r1"; },
      [](const json& t, bool valid) {
        auto own = P256PrivateKey::from_scalar(scalar_32(hex_of(t, "private")));
        ASSERT_TRUE(own) << own.error().render();
        auto peer = P256PublicKey::decode(hex_of(t, "public"));
        auto shared = peer ? ecdh_p256(*own, *peer) : std::unexpected(peer.error());
        if (!valid) {
          EXPECT_FALSE(shared);
          return;
        }
        ASSERT_TRUE(shared) << shared.error().render();
        EXPECT_EQ(to_hex(*shared), t["shared"].get<std::string>());
      });
  EXPECT_GT(counts.valid, 300);
  EXPECT_GT(counts.invalid, 20);
}

}  // namespace
}  // namespace vyr_core::crypto
