// Sealing and opening of secure frames, the per-frame cost of every synced event, beside
// raw AES-256-GCM (OpenSSL, one context per direction, reused) encrypting and decrypting
// the same bytes: the floor any sealed frame stands on.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "base64.h"
#include "bench_ratio.h"
#include "sync/secure.h"

namespace {

using namespace vyr_core;

// 958 B: one Event frame's inner message; 1 MiB: a blob chunk's.
constexpr std::int64_t kSizes[] = {256, 958, 4096, 65536, 1 << 20};

void BM_SealAndOpen(benchmark::State& state) {
  const std::string secret = base64_encode(Bytes(32, 1)), server = base64_encode(Bytes(16, 2));
  const std::string client = base64_encode(Bytes(32, 3));
  auto sender = *sync::secure_channel_client(secret, server, client);
  auto receiver = *sync::secure_channel_server(secret, server, client);
  const std::string inner(static_cast<std::size_t>(state.range(0)), 'x');
  auto keep = [](std::string_view text) -> Result<std::size_t> { return text.size(); };
  for (auto _ : state) {
    auto frame = sender.seal(inner);
    auto opened = receiver.open(frame->seq, frame->data, keep);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawAesGcm(benchmark::State& state) {
  const std::array<unsigned char, 32> key{1};
  std::array<unsigned char, 12> iv{};
  std::array<unsigned char, 16> tag{};
  const std::vector<unsigned char> plain(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<unsigned char> sealed(plain.size()), opened(plain.size());
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (std::size_t i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
    int n = 0;
    bool ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data()) == 1 &&
              EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(enc, sealed.data() + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    ok = ok && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(),
                           static_cast<int>(sealed.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(dec, opened.data() + n, &n) == 1;
    if (!ok) state.SkipWithError("AES-256-GCM failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<vyr_bench::RatioPair> pairs;
  for (std::int64_t size : kSizes) {
    benchmark::RegisterBenchmark("BM_SealAndOpen", BM_SealAndOpen)->Arg(size);
    benchmark::RegisterBenchmark("BM_RawAesGcm", BM_RawAesGcm)->Arg(size);
    pairs.push_back(
        {"BM_SealAndOpen/" + std::to_string(size), "BM_RawAesGcm/" + std::to_string(size)});
  }
  return vyr_bench::run_with_ratios(argc, argv, pairs);
}
