#pragma once
// Handshake authentication: the proof, in a connecting device's Hello, that it holds the
// pairing secret the two devices share.
//
// `Hello.auth` is the standard base64 of HMAC-SHA-256, keyed with the decoded pairing
// secret, over these bytes one after another, without lengths or padding:
//   kHelloAuthLabel (16) | 0x00 | challenge nonce, decoded (16 in a well-formed handshake)
//   | client nonce, decoded (32) | device id, its UTF-8 bytes | 0x00 | transport name
// The nonces are taken at whatever length they decode to, and a secret of any length
// keys the HMAC: only the transport key derivation enforces lengths. The same two nonces
// later feed the transport keys. Both functions are pure: no state, I/O or logging, and
// safe on any thread.

#include <string>
#include <string_view>

#include "errors.h"

namespace vyr_core::sync {

// The only encrypted transport there is, named in Challenge and Hello.
inline constexpr std::string_view kTransportName = "psk-aead-v1";

// Opens every MAC input; both ends must use the same bytes.
inline constexpr std::string_view kHelloAuthLabel = "vyr-hello-auth-2";
static_assert(kHelloAuthLabel.size() == 16);

// The 44-character tag. Fails only when an input is not strict base64, with the
// decoder's error for the first one that fails, in the order secret, challenge nonce,
// client nonce. An empty client nonce (a Hello without one) decodes to no bytes.
Result<std::string> hello_auth_v2_mac(std::string_view pairing_secret_b64,
                                      std::string_view challenge_nonce_b64,
                                      std::string_view client_nonce_b64, std::string_view device_id,
                                      std::string_view transport);

// True when `received_auth` is the tag of the first five arguments. Never fails: any
// problem gives false. A received tag that is not strict base64 or not 32 bytes is
// refused without comparing; otherwise the comparison takes the same time wherever the
// tags differ.
bool verify_hello_auth_v2(std::string_view pairing_secret_b64, std::string_view challenge_nonce_b64,
                          std::string_view client_nonce_b64, std::string_view device_id,
                          std::string_view transport, std::string_view received_auth);

}  // namespace vyr_core::sync
