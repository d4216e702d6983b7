/*
 * Wraps wire messages into Secure messages through a channel and reads them back. The append
 * functions write the envelope's JSON by hand around data the channel encodes straight into the
 * output, while seal_secure_frame fills a Secure message instead. On receipt, read_received_frame
 * first tries to view the fields in the exact layout of those writers and otherwise falls back to
 * the codec; open_secure_frame then opens either form with read_inner as the parser.
 */
#include "sync/protocol/secure_frame.h"

#include <charconv>
#include <string>
#include <utility>
#include <variant>

#include "json/read_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

constexpr std::string_view kEnvelopeHead = R"({"type":"Secure","seq":)";
constexpr std::string_view kEnvelopeData = R"(,"data":")";
constexpr std::string_view kEnvelopeTail = R"("})";

// The returned callable keeps a reference, so `inner` must live until the seal call has run it.
auto write_message(const WireMessage& inner) {
  return [&inner](std::string& text) { serialize_wire_message(inner, text); };
}

Result<WireMessage> read_inner(std::string_view plaintext) {
  auto inner = wire_message_from_json_slice(as_bytes(plaintext));
  // Returning an error here, inside the channel's open, stops the receive number from advancing.
  if (inner && std::holds_alternative<wire::Secure>(*inner))
    return fail(std::string(kOpenNestedError));
  return inner;
}

// Seals what `write` puts in the channel's buffer and appends the Secure message's text:
// the tag, then seq and data as the record's table writes them.
template <class Write>
Result<> seal_text_append(SecureChannel& channel, Write&& write, std::string& out) {
  const std::size_t start = out.size();
  out += kEnvelopeHead;
  // The number goes into the text before sealing because it precedes the data. It matches the one
  // seal_written then uses, since nothing between the two calls changes the send number.
  json::write(channel.send_seq(), out);
  out += kEnvelopeData;
  auto sealed = channel.seal_written(std::forward<Write>(write), out);
  if (!sealed) {
    // Takes off the envelope head already written, so text the caller had in `out` stays.
    out.resize(start);
    return std::unexpected(std::move(sealed.error()));
  }
  out += kEnvelopeTail;
  return {};
}

// The envelope's fields when the text is exactly the writer's layout, with a number the
// codec reads and data the codec would take as it stands (printable ASCII, no escapes).
std::optional<ReceivedFrame> view_plain_envelope(std::string_view text) {
  if (!text.starts_with(kEnvelopeHead) || !text.ends_with(kEnvelopeTail)) return std::nullopt;
  // The head's last character does not occur in the tail, so the two cannot overlap and a text
  // that passed both tests is long enough for both cuts.
  text.remove_prefix(kEnvelopeHead.size());
  text.remove_suffix(kEnvelopeTail.size());
  ReceivedFrame frame;
  const char* end = text.data() + text.size();
  // Only plain digits that fit 64 bits pass: 007, -1 and 18446744073709551616 all go to the codec,
  // whose verdict and error text then stand.
  auto [digits_end, ec] = std::from_chars(text.data(), end, frame.seq);
  if (ec != std::errc() || digits_end == text.data() ||
      (text[0] == '0' && digits_end - text.data() > 1))
    return std::nullopt;
  std::string_view rest(digits_end, static_cast<std::size_t>(end - digits_end));
  if (!rest.starts_with(kEnvelopeData)) return std::nullopt;
  rest.remove_prefix(kEnvelopeData.size());
  // Content the codec reads as it stands, so that viewing it gives what reading it would.
  if (json::plain_string_prefix(rest) != rest.size()) return std::nullopt;
  frame.data = rest;
  return frame;
}

}  // namespace

Result<WireMessage> seal_secure_frame(SecureChannel& channel, const WireMessage& inner) {
  if (std::holds_alternative<wire::Secure>(inner)) return fail(std::string(kSealNestedError));
  wire::Secure envelope;
  auto seq = channel.seal_written(write_message(inner), envelope.data);
  if (!seq) return std::unexpected(std::move(seq.error()));
  envelope.seq = *seq;
  return envelope;
}

Result<> seal_secure_frame_append(SecureChannel& channel, const WireMessage& inner,
                                  std::string& out) {
  if (std::holds_alternative<wire::Secure>(inner)) return fail(std::string(kSealNestedError));
  return seal_text_append(channel, write_message(inner), out);
}

Result<> seal_event_frame_append(SecureChannel& channel, const ChatEventWire& event,
                                 std::string& out) {
  return seal_text_append(
      channel, [&event](std::string& text) { serialize_event_message(event, text); }, out);
}

Result<WireMessage> open_secure_frame(SecureChannel& channel, WireMessage received) {
  auto* envelope = std::get_if<wire::Secure>(&received);
  if (!envelope) return fail(std::string(kPlaintextAfterHandshakeError));
  return channel.open(envelope->seq, envelope->data, read_inner);
}

Result<ReceivedFrame> read_received_frame(std::string_view text) {
  if (auto frame = view_plain_envelope(text)) return std::move(*frame);
  auto message = wire_message_from_json_str(text);
  if (!message) return std::unexpected(std::move(message.error()));
  return ReceivedFrame{.message = std::move(*message)};
}

Result<WireMessage> open_secure_frame(SecureChannel& channel, ReceivedFrame received) {
  // An engaged `message` means the codec read the text, so seq and data hold only their defaults
  // there.
  if (received.message) return open_secure_frame(channel, std::move(*received.message));
  return channel.open(received.seq, received.data, read_inner);
}

}  // namespace vyr_core::sync
