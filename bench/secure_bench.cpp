// Sealing and opening of secure frames, the per-frame cost of every synced event, beside
// raw AES-256-GCM (OpenSSL, one context per direction, reused) encrypting and decrypting
// the same bytes: the floor any sealed frame stands on. Three levels: the channel alone (a
// text in, the text out), the whole Event frame as the sessions send and take it (a stored
// event in, the frame's text, the opened inner message out), and the same on to the event
// record the receiving session stores (BM_EventFrameRecord).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "records/chat_event.h"
#include "records/message.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/secure_frame.h"
#include "text/base64.h"

namespace {

using namespace vyr_core;

// 958 B: one Event frame's inner message; 1 MiB: a blob chunk's, or the largest event's.
constexpr std::int64_t kSizes[] = {256, 958, 4096, 65536, 1 << 20};
constexpr std::int64_t kEventSizes[] = {958, 1 << 20};

void BM_SealAndOpen(benchmark::State& state) {
  const std::string secret = base64_encode(Bytes(32, 1)), server = base64_encode(Bytes(16, 2));
  const std::string client = base64_encode(Bytes(32, 3));
  auto sender = *sync::secure_channel_client(secret, server, client);
  auto receiver = *sync::secure_channel_server(secret, server, client);
  const std::string inner(static_cast<std::size_t>(state.range(0)), 'x');
  auto keep = [](std::string_view text) -> Result<std::size_t> { return text.size(); };
  std::string data;
  for (auto _ : state) {
    data.clear();
    auto seq = sender.seal_append(inner, data);
    auto opened = receiver.open(*seq, data, keep);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A message creation of a typical kind, its text grown so that the Event's inner text is
// exactly `inner_size` bytes, as the store hands it out: read from its log line.
ChatEventWire event_of_inner_size(std::size_t inner_size) {
  Message m;
  m.id = "m-1";
  m.chatId = "7f1c2a9e-4b1d-4c8e-9a51-000000000001";
  m.createdAt = 1'718'000'000'000;
  m.authorDeviceId = "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";
  ChatEventWire e;
  e.type = "MessageCreated";
  e.eventId = "00000001-0000-4000-8000-000000000001";
  e.originDevice = e.hlc.nodeId = *m.authorDeviceId;
  e.hlc.physicalMs = m.createdAt;
  e.chatId = m.chatId;
  std::string text = "see you at 8";
  for (;;) {
    m.content = {RichTextBlock{.spans = {RichTextSpan{.text = text}}}};
    e.payload = message_to_json_value(m);
    std::string inner;
    sync::serialize_event_message(e, inner);
    if (inner.size() >= inner_size) {
      if (inner.size() != inner_size) std::abort();
      std::string line;
      chat_event_wire_write_json(e, line);
      return *chat_event_wire_parse_line(line);
    }
    text.append(inner_size - inner.size(), 'x');
  }
}

// Seals the event, reads the frame, opens it and, with `to_record`, reads the record out of
// the opened Event as the receiving sessions do.
void run_event_frame(benchmark::State& state, bool to_record) {
  const std::string secret = base64_encode(Bytes(32, 1)), server = base64_encode(Bytes(16, 2));
  const std::string client = base64_encode(Bytes(32, 3));
  auto sender = *sync::secure_channel_client(secret, server, client);
  auto receiver = *sync::secure_channel_server(secret, server, client);
  const ChatEventWire event = event_of_inner_size(static_cast<std::size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    auto sealed = sync::seal_event_frame_append(sender, event, frame);
    auto received = sync::read_received_frame(frame);
    auto opened = received ? sync::open_secure_frame(receiver, std::move(*received))
                           : Result<sync::WireMessage>(std::unexpected(received.error()));
    auto* got = opened ? std::get_if<sync::wire::Event>(&*opened) : nullptr;
    if (!sealed || got == nullptr) state.SkipWithError("the frame did not travel");
    if (to_record && got != nullptr) {
      auto record = chat_event_wire_from_json_value(std::move(got->event));
      if (!record || record->eventId != event.eventId) state.SkipWithError("no record");
      benchmark::DoNotOptimize(record);
    }
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EventFrame(benchmark::State& state) { run_event_frame(state, false); }
void BM_EventFrameRecord(benchmark::State& state) { run_event_frame(state, true); }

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
  for (std::int64_t size : kEventSizes) {
    benchmark::RegisterBenchmark("BM_EventFrame", BM_EventFrame)->Arg(size);
    benchmark::RegisterBenchmark("BM_EventFrameRecord", BM_EventFrameRecord)->Arg(size);
    for (std::string name : {"BM_EventFrame/", "BM_EventFrameRecord/"})
      pairs.push_back({name + std::to_string(size), "BM_RawAesGcm/" + std::to_string(size)});
  }
  return vyr_bench::run_with_ratios(argc, argv, pairs);
}
