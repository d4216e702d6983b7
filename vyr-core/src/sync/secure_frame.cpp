/*
 * Sealing checks for nesting before the text is written, so a refused message never reaches the
 * channel; opening passes read_inner to the channel, which runs it on the opened text.
 */
#include "sync/secure_frame.h"

#include <string>
#include <utility>
#include <variant>

namespace vyr_core::sync {
namespace {

constexpr std::size_t kInitialCapacity = 128;

Result<WireMessage> read_inner(std::string_view plaintext) {
  auto inner = wire_message_from_json_slice(as_bytes(plaintext));
  if (inner && std::holds_alternative<wire::Secure>(*inner))
    return fail(std::string(kOpenNestedError));
  return inner;
}

}  // namespace

Result<WireMessage> seal_secure_frame(SecureChannel& channel, const WireMessage& inner) {
  if (std::holds_alternative<wire::Secure>(inner)) return fail(std::string(kSealNestedError));
  std::string text;
  text.reserve(kInitialCapacity);
  serialize_wire_message(inner, text);
  auto sealed = channel.seal(text);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return wire::Secure{sealed->seq, std::move(sealed->data)};
}

Result<WireMessage> open_secure_frame(SecureChannel& channel, WireMessage received) {
  auto* envelope = std::get_if<wire::Secure>(&received);
  if (!envelope) return fail(std::string(kPlaintextAfterHandshakeError));
  // Decoding runs inside open, not after it, so a text that fails to decode is refused before the
  // receive number moves on.
  return channel.open(envelope->seq, envelope->data, read_inner);
}

}  // namespace vyr_core::sync
