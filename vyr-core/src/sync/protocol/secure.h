#pragma once
// The encrypted transport "psk-aead-v1" that every sync connection switches to once its
// Hello is authenticated.
//
// Keys: HKDF-SHA-256 with salt = the 16 challenge-nonce bytes, input = every byte of the
// pairing secret (at least 32), info = kTransportKeyLabel (21) | 0x00 | the 32 client-nonce
// bytes, expanded to 64 bytes: bytes 0-31 key client-to-server, bytes 32-63 server-to-client.
// Frames: each direction counts its frames from 0 and a frame must carry exactly the next
// number. Frame `seq` is sealed with AES-256-GCM under the nonce 0x00000000 | seq (8 bytes,
// big-endian) and the associated data kFrameLabel (18) | 0x00 | seq (big-endian); `data` is
// the standard base64 of ciphertext and tag. Inner texts are at most 1 MiB both ways.
//
// This module works on the inner message's JSON text and the envelope's two fields; the
// wire layer turns them into and out of Secure messages and refuses nesting with the
// texts below. A channel belongs to one connection's session: seal and open need
// exclusive use of it. Every error carries one message text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.h"
#include "crypto/aes_gcm.h"
#include "crypto/secret.h"
#include "errors.h"

namespace vyr_core::sync {

inline constexpr std::string_view kTransportKeyLabel = "vyr-transport-keys-v1";
inline constexpr std::string_view kFrameLabel = "vyr-secureframe-v1";
static_assert(kTransportKeyLabel.size() == 21 && kFrameLabel.size() == 18);

// The largest inner JSON text, both ways: this size passes, one byte more is refused.
inline constexpr std::size_t kMaxInnerFrameBytes = 1'048'576;

// The wire layer's refusals, worded here so that both ends of the code agree.
inline constexpr std::string_view kSealNestedError = "secure envelopes cannot be nested";
inline constexpr std::string_view kOpenNestedError = "nested secure envelope rejected";
inline constexpr std::string_view kPlaintextAfterHandshakeError =
    "plaintext frame received after encrypted handshake";
// A seal (or an opening) of an inner text past kMaxInnerFrameBytes, of kind kTooLarge: a
// catch-up skips an event that no frame can hold.
inline constexpr std::string_view kInnerFrameTooLargeError = "inner frame exceeds 1 MiB";

// The 64 bytes of transport key material. Errors, checked in this order: "invalid pairing
// secret", "invalid server nonce", "invalid client nonce" (not strict base64), "invalid
// transport key material length" (secret under 32 bytes, server nonce not 16, client
// nonce not 32), "transport key derivation failed".
Result<crypto::SecretBytes> derive_transport_keys(std::string_view pairing_secret_b64,
                                                  std::string_view server_nonce_b64,
                                                  std::string_view client_nonce_b64);

class SecureChannel;
Result<SecureChannel> secure_channel_client(std::string_view pairing_secret_b64,
                                            std::string_view server_nonce_b64,
                                            std::string_view client_nonce_b64);
Result<SecureChannel> secure_channel_server(std::string_view pairing_secret_b64,
                                            std::string_view server_nonce_b64,
                                            std::string_view client_nonce_b64);

// The two fields of a Secure envelope.
struct SealedFrame {
  std::uint64_t seq = 0;
  std::string data;
};

// The state of one connection's transport: a cipher per direction, keyed once, the two
// counters, and a working buffer per direction that grows to the largest frame seen and is
// reused for every later one, so that frames cost no fresh allocations. Movable, not
// copyable; never stored.
class SecureChannel {
 public:
  std::uint64_t send_seq() const { return send_seq_; }
  std::uint64_t recv_seq() const { return recv_seq_; }

  // Seals one inner JSON text under the next send number. Errors: "inner frame exceeds
  // 1 MiB", "could not encrypt secure frame", "secure send sequence exhausted". Only
  // success advances the send number.
  Result<SealedFrame> seal(std::string_view inner_json);
  // The same, appending the envelope's `data` to `data_out` and returning the number used;
  // on failure `data_out` is as it was.
  Result<std::uint64_t> seal_append(std::string_view inner_json, std::string& data_out);
  // The same for the inner text that `write` (a callable taking a std::string&) appends to
  // an empty buffer of the channel's: sealed where it was written, never copied.
  template <class Write>
  Result<std::uint64_t> seal_written(Write&& write, std::string& data_out) {
    seal_buffer_.clear();
    write(seal_buffer_);
    return seal_buffer_append(data_out);
  }

  // Opens an envelope and hands its plaintext to `parse` (a callable taking the text as a
  // std::string_view, valid until the channel's next open, and returning a Result); the
  // receive number advances only when opening and parsing succeed. Errors, checked in this
  // order: "unexpected secure sequence {seq}; expected {next}" (before any decryption),
  // "invalid secure-frame base64", "secure-frame authentication failed", "inner frame
  // exceeds 1 MiB", the parser's error as it is, "secure receive sequence exhausted".
  template <class Parse>
  auto open(std::uint64_t seq, std::string_view data, Parse&& parse)
      -> decltype(parse(std::string_view{})) {
    auto plaintext = open_plaintext(seq, data);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto inner = parse(*plaintext);
    if (!inner) return inner;
    if (auto advanced = advance_recv_seq(); !advanced)
      return std::unexpected(std::move(advanced.error()));
    return inner;
  }

 private:
  SecureChannel(crypto::Aes256Gcm send, crypto::Aes256Gcm recv)
      : send_cipher_(std::move(send)), recv_cipher_(std::move(recv)) {}
  friend Result<SecureChannel> secure_channel_client(std::string_view, std::string_view,
                                                     std::string_view);
  friend Result<SecureChannel> secure_channel_server(std::string_view, std::string_view,
                                                     std::string_view);
  friend void set_secure_channel_counters(SecureChannel&, std::uint64_t, std::uint64_t);

  static Result<SecureChannel> derive(std::string_view pairing_secret_b64,
                                      std::string_view server_nonce_b64,
                                      std::string_view client_nonce_b64, bool client_side);

  // Seals seal_buffer_ in place and appends its base64 to `data_out`.
  Result<std::uint64_t> seal_buffer_append(std::string& data_out);
  Result<std::string_view> open_plaintext(std::uint64_t seq, std::string_view data);
  Result<> advance_recv_seq();

  crypto::Aes256Gcm send_cipher_;
  crypto::Aes256Gcm recv_cipher_;
  std::uint64_t send_seq_ = 0;
  std::uint64_t recv_seq_ = 0;
  std::string seal_buffer_;  // an inner text, then its ciphertext and tag
  std::string open_buffer_;  // a received ciphertext and tag, then its inner text
};

// 32 fresh random bytes in standard base64: 44 characters, ending in one '='.
std::string random_client_nonce_b64();

}  // namespace vyr_core::sync
