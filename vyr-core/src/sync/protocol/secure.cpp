/*
 * Derives one AES-256-GCM key per direction from the pairing secret and both nonces, then seals
 * and opens numbered frames with them. Sealing encrypts the inner text over itself in the
 * channel's buffer and appends the result as base64. Opening is split into open_plaintext and
 * advance_recv_seq because the caller's parser runs between them and its failure must leave the
 * receive number alone. The send number feeds the nonce, so it must not repeat under the same
 * keys.
 */
#include "sync/protocol/secure.h"

#include <array>
#include <limits>

#include "crypto/digest.h"
#include "sync/protocol/secure_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

using crypto::SecretBytes;

constexpr std::size_t kSecretMinBytes = 32;
constexpr std::size_t kServerNonceBytes = 16;
constexpr std::size_t kClientNonceBytes = 32;
constexpr std::size_t kTransportKeyBytes = 64;
constexpr std::uint64_t kLastSeq = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kInnerTooLarge = kInnerFrameTooLargeError;

std::string_view transport_key_error_text(std::size_t which) {
  static constexpr std::string_view kTexts[] = {"invalid pairing secret", "invalid server nonce",
                                                "invalid client nonce"};
  return kTexts[which];
}

// Decodes one key-derivation input into a wiped buffer; the decoder's own words are not
// passed on, since the three fixed texts are what callers match.
Result<SecretBytes> decode_input(std::string_view b64, std::size_t which) {
  // The size computed from the text is an upper bound, so the buffer is cut to the bytes really
  // decoded: 44 characters have room for 33 bytes, but with one '=' at the end they carry 32. The
  // length checks in derive_transport_keys rely on the exact size.
  SecretBytes out(base64_decoded_size_max(b64.size()));
  auto n = base64_decode_to(b64, out);
  if (!n) return fail(std::string(transport_key_error_text(which)));
  out.resize(*n);
  return out;
}

std::span<std::uint8_t> writable_bytes(std::string& buffer) {
  return {reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()};
}

// Writes the lowest byte last: for v = 258 (0x0102), out[7] becomes 2, out[6] becomes 1 and the
// other six become 0.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The nonce and associated data of one frame, both computed from its number, so sender and
// receiver build the same bytes on their own. The nonce's first four bytes keep their zero
// initialisation; the associated data is 18 + 1 + 8 = 27 bytes.
struct FrameParams {
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
  std::array<std::uint8_t, kFrameLabel.size() + 1 + 8> aad{};

  explicit FrameParams(std::uint64_t seq) {
    put_be64(nonce.data() + 4, seq);
    std::copy(kFrameLabel.begin(), kFrameLabel.end(), aad.begin());
    aad[kFrameLabel.size()] = 0x00;
    put_be64(aad.data() + kFrameLabel.size() + 1, seq);
  }
};

}  // namespace

Result<SecretBytes> derive_transport_keys(std::string_view pairing_secret_b64,
                                          std::string_view server_nonce_b64,
                                          std::string_view client_nonce_b64) {
  auto secret = decode_input(pairing_secret_b64, 0);
  if (!secret) return secret;
  auto server_nonce = decode_input(server_nonce_b64, 1);
  if (!server_nonce) return server_nonce;
  auto client_nonce = decode_input(client_nonce_b64, 2);
  if (!client_nonce) return client_nonce;
  // Lengths are checked once all three inputs have decoded, so a badly encoded nonce is reported
  // ahead of a short secret. The client nonce must be exactly 32 bytes for the copy below to fit
  // `info`, which has 21 + 1 + 32 = 54 bytes.
  if (secret->size() < kSecretMinBytes || server_nonce->size() != kServerNonceBytes ||
      client_nonce->size() != kClientNonceBytes)
    return fail("invalid transport key material length");

  std::array<std::uint8_t, kTransportKeyLabel.size() + 1 + kClientNonceBytes> info{};
  std::copy(kTransportKeyLabel.begin(), kTransportKeyLabel.end(), info.begin());
  info[kTransportKeyLabel.size()] = 0x00;
  std::copy(client_nonce->begin(), client_nonce->end(),
            info.begin() + kTransportKeyLabel.size() + 1);
  auto keys = crypto::hkdf_sha256(*server_nonce, *secret, info, kTransportKeyBytes);
  if (!keys) return fail("transport key derivation failed");
  return keys;
}

Result<SecureChannel> SecureChannel::derive(std::string_view pairing_secret_b64,
                                            std::string_view server_nonce_b64,
                                            std::string_view client_nonce_b64, bool client_side) {
  auto keys = derive_transport_keys(pairing_secret_b64, server_nonce_b64, client_nonce_b64);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ByteView client_to_server = ByteView(*keys).first(32);
  const ByteView server_to_client = ByteView(*keys).subspan(32);
  // The two ends swap the halves, so the key one sends with is the key the other receives with.
  // Separate keys are needed because both directions count from 0: under one shared key, frame 0
  // each way would use the same nonce.
  auto send = crypto::Aes256Gcm::create(client_side ? client_to_server : server_to_client);
  if (!send) return std::unexpected(std::move(send.error()));
  auto recv = crypto::Aes256Gcm::create(client_side ? server_to_client : client_to_server);
  if (!recv) return std::unexpected(std::move(recv.error()));
  return SecureChannel(std::move(*send), std::move(*recv));
}

Result<SecureChannel> secure_channel_client(std::string_view pairing_secret_b64,
                                            std::string_view server_nonce_b64,
                                            std::string_view client_nonce_b64) {
  return SecureChannel::derive(pairing_secret_b64, server_nonce_b64, client_nonce_b64, true);
}

Result<SecureChannel> secure_channel_server(std::string_view pairing_secret_b64,
                                            std::string_view server_nonce_b64,
                                            std::string_view client_nonce_b64) {
  return SecureChannel::derive(pairing_secret_b64, server_nonce_b64, client_nonce_b64, false);
}

Result<SealedFrame> SecureChannel::seal(std::string_view inner_json) {
  std::string data;
  auto seq = seal_append(inner_json, data);
  if (!seq) return std::unexpected(std::move(seq.error()));
  return SealedFrame{.seq = *seq, .data = std::move(data)};
}

Result<std::uint64_t> SecureChannel::seal_append(std::string_view inner_json,
                                                 std::string& data_out) {
  if (inner_json.size() > kMaxInnerFrameBytes)
    return fail(ErrorKind::kTooLarge, std::string(kInnerTooLarge));
  return seal_written([inner_json](std::string& buffer) { buffer.append(inner_json); }, data_out);
}

Result<std::uint64_t> SecureChannel::seal_buffer_append(std::string& data_out) {
  const std::size_t n = seal_buffer_.size();
  if (n > kMaxInnerFrameBytes) {
    // Only a refused text grows the buffer past the limit: give that memory back.
    seal_buffer_ = std::string();
    return fail(ErrorKind::kTooLarge, std::string(kInnerTooLarge));
  }
  const std::uint64_t seq = send_seq_;
  const FrameParams params(seq);
  // Room for the tag is added before the span is taken, since resizing may move the text. The
  // cipher reads the first n bytes and writes ciphertext and tag over the same memory.
  seal_buffer_.resize(n + crypto::kAesGcmTagBytes);
  const std::span<std::uint8_t> sealed = writable_bytes(seal_buffer_);
  if (!send_cipher_.seal_into(params.nonce, params.aad, sealed.first(n), sealed))
    return fail("could not encrypt secure frame");
  // The largest number is never sent: past it the nonce would repeat.
  if (seq == kLastSeq) return fail("secure send sequence exhausted");
  // The number moves on and `data_out` is touched only past the last error return, so a refused
  // seal changes neither.
  send_seq_ = seq + 1;
  base64_encode_append(sealed, data_out);
  return seq;
}

Result<std::string_view> SecureChannel::open_plaintext(std::uint64_t seq, std::string_view data) {
  // Frames must arrive in order without gaps: with recv_seq_ at 5, both a repeated 4 and an early
  // 6 are refused before any decoding.
  if (seq != recv_seq_) return fail("unexpected secure sequence {}; expected {}", seq, recv_seq_);
  // This reuses the memory of the previous open, so a view handed out earlier is dead from here
  // on.
  open_buffer_.resize(base64_decoded_size_max(data.size()));
  const std::span<std::uint8_t> buffer = writable_bytes(open_buffer_);
  auto decoded = base64_decode_to(data, buffer);
  if (!decoded) return fail("invalid secure-frame base64");
  const FrameParams params(seq);
  auto n = recv_cipher_.open_in_place(params.nonce, params.aad, buffer.first(*decoded));
  if (!n) return fail("secure-frame authentication failed");
  if (*n > kMaxInnerFrameBytes) return fail(ErrorKind::kTooLarge, std::string(kInnerTooLarge));
  return std::string_view(open_buffer_.data(), *n);
}

Result<> SecureChannel::advance_recv_seq() {
  if (recv_seq_ == kLastSeq) return fail("secure receive sequence exhausted");
  ++recv_seq_;
  return {};
}

// Do not set the send number back to one already used with the same keys, since the nonce would
// repeat.
void set_secure_channel_counters(SecureChannel& channel, std::uint64_t send_seq,
                                 std::uint64_t recv_seq) {
  channel.send_seq_ = send_seq;
  channel.recv_seq_ = recv_seq;
}

std::string random_client_nonce_b64() { return crypto::random_base64(kClientNonceBytes); }

}  // namespace vyr_core::sync
