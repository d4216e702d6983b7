/*
 * Turns commands into JSON lines and event lines back into values, and carries message text to and
 * from base64. Each alternative of the two variants has a json_record that lists its members for
 * the tagged JSON reader and writer. Frames have a shortcut: find_plain_frame cuts the two texts
 * out of a line, and both event readers fall back to the general reader when it declines. The
 * owned functions work in the buffer they are given, and both decoders end in the same UTF-8
 * check.
 */
#include "sync/pear/protocol.h"

#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "json/record.h"
#include "json/tagged.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace vyr_core::sync::pear {

namespace command {
constexpr auto json_record(json::Tag<Start>) {
  return json::variant_record<Start>("PearCommand::start", json::required("seed", &Start::seed));
}
constexpr auto json_record(json::Tag<Allow>) {
  return json::variant_record<Allow>("PearCommand::allow",
                                     json::required("publicKeys", &Allow::publicKeys));
}
constexpr auto json_record(json::Tag<Connect>) {
  return json::variant_record<Connect>("PearCommand::connect",
                                       json::required("publicKey", &Connect::publicKey));
}
constexpr auto json_record(json::Tag<CancelConnect>) {
  // The text after the colons is the `type` on the wire, so it keeps the hyphen that the C++ type
  // name cannot have.
  return json::variant_record<CancelConnect>(
      "PearCommand::cancel-connect", json::required("publicKey", &CancelConnect::publicKey));
}
constexpr auto json_record(json::Tag<Send>) {
  // The order of the members here is the order they are written in, so id comes before data in the
  // line.
  return json::variant_record<Send>("PearCommand::send", json::required("id", &Send::id),
                                    json::required("data", &Send::data));
}
constexpr auto json_record(json::Tag<Close>) {
  return json::variant_record<Close>("PearCommand::close", json::required("id", &Close::id));
}
constexpr auto json_record(json::Tag<Stop>) {
  return json::variant_record<Stop>("PearCommand::stop");
}
}  // namespace command

namespace event {
constexpr auto json_record(json::Tag<Booted>) {
  return json::variant_record<Booted>("PearEvent::booted");
}
constexpr auto json_record(json::Tag<Ready>) {
  return json::variant_record<Ready>("PearEvent::ready",
                                     json::required("publicKey", &Ready::publicKey));
}
constexpr auto json_record(json::Tag<Connected>) {
  return json::variant_record<Connected>("PearEvent::connected",
                                         json::required("id", &Connected::id),
                                         json::required("publicKey", &Connected::publicKey),
                                         json::required("client", &Connected::client));
}
constexpr auto json_record(json::Tag<Frame>) {
  // Serves frame lines that find_plain_frame declines. In the array form the order counts:
  // ["frame","1","ZGF0YQ=="] gives id 1, then data.
  return json::variant_record<Frame>("PearEvent::frame", json::required("id", &Frame::id),
                                     json::required("data", &Frame::data));
}
constexpr auto json_record(json::Tag<Disconnected>) {
  return json::variant_record<Disconnected>("PearEvent::disconnected",
                                            json::required("id", &Disconnected::id),
                                            json::required("publicKey", &Disconnected::publicKey));
}
constexpr auto json_record(json::Tag<ConnectionError>) {
  // Optional members still hold their place in the array form, as in
  // ["connection-error",null,null,"m"].
  return json::variant_record<ConnectionError>(
      "PearEvent::connection-error", json::optional("id", &ConnectionError::id),
      json::optional("publicKey", &ConnectionError::publicKey),
      json::required("message", &ConnectionError::message));
}
constexpr auto json_record(json::Tag<Error>) {
  return json::variant_record<Error>("PearEvent::error",
                                     json::required("message", &Error::message));
}
constexpr auto json_record(json::Tag<Stopped>) {
  return json::variant_record<Stopped>("PearEvent::stopped");
}
}  // namespace event

void serialize_pear_command_to(const PearCommand& command, std::string& out) {
  json::write_tagged(command, out);
}

std::string serialize_pear_command(const PearCommand& command) {
  std::string out;
  serialize_pear_command_to(command, out);
  return out;
}

namespace {

// Whether every byte stands for itself inside a JSON string: printable ASCII other than the
// quote and the backslash. Sixteen bytes at a time (the compiler's vector types), since a
// frame's data runs to megabytes.
bool is_plain_json_text(std::string_view s) {
  using Lanes = unsigned char __attribute__((vector_size(16)));
  // Outside 0x20..0x7F: one unsigned compare after the shift.
  auto bad = [](Lanes v) { return (v - 0x20 >= 0x60) | (v == '"') | (v == '\\'); };
  std::size_t i = 0;
  // In the test above, the subtraction wraps within a byte: 0x1F becomes 0xFF and is bad, 0x7F
  // becomes 0x5F and passes, 0x80 becomes 0x60 and is bad. Four lanes are joined before one
  // branch, so a text is given up at the end of the block that holds the bad byte.
  for (; i + 64 <= s.size(); i += 64) {
    Lanes v[4];
    // Copied because the text may start at any address, while a vector load through a pointer
    // would need alignment.
    std::memcpy(v, s.data() + i, 64);
    auto any = bad(v[0]) | bad(v[1]) | bad(v[2]) | bad(v[3]);
    std::uint64_t halves[2];
    std::memcpy(halves, &any, 16);
    if ((halves[0] | halves[1]) != 0) return false;
  }
  // The last 0 to 63 bytes, by the same rule: a text of 300 bytes has four blocks and 44 bytes
  // left for here.
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Where the two texts lie in the caller's line, with nothing copied. The id view is good only
// while that line is unchanged; data is an offset, so that the owned reader can erase everything
// before it.
struct PlainFrame {
  std::string_view id;
  std::size_t data_begin = 0;  // in the line
  std::size_t data_size = 0;
};

// A frame line in exactly the form the worker writes, {"type":"frame","id":I,"data":D}
// with no white space and no escapes: its two texts are cut out of the line without
// building any value. The general reader gives the same event for such a line; every
// other line goes to it.
std::optional<PlainFrame> find_plain_frame(std::string_view line) {
  constexpr std::string_view kHead = R"({"type":"frame","id":")";
  constexpr std::string_view kMiddle = R"(","data":")";
  constexpr std::string_view kTail = R"("})";
  // The length check keeps head and tail from sharing a quote. {"type":"frame","id":"} has 23
  // bytes and passes both other tests, yet head and tail take 24, so the subtraction below would
  // wrap.
  if (!line.starts_with(kHead) || !line.ends_with(kTail) ||
      line.size() < kHead.size() + kMiddle.size() + kTail.size()) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
  const std::size_t id_end = rest.find('"');
  if (id_end == std::string_view::npos || !rest.substr(id_end).starts_with(kMiddle)) {
    return std::nullopt;
  }
  std::string_view id = rest.substr(0, id_end);
  std::string_view data = rest.substr(id_end + kMiddle.size());
  // A backslash in the id means that the quote found above was an escaped one, and a quote in the
  // data means that more members follow, as in "a","x":"b". Bytes from 0x80 up also go to the
  // general reader, which checks their UTF-8.
  if (!is_plain_json_text(id) || !is_plain_json_text(data)) return std::nullopt;
  return PlainFrame{id, static_cast<std::size_t>(data.data() - line.data()), data.size()};
}

Result<std::string> checked_text(std::string text) {
  if (!utf8_is_valid(text)) return fail("frame data is not UTF-8 text");
  return text;
}

}  // namespace

Result<PearEvent> pear_event_from_json_line(std::string_view line) {
  if (auto frame = find_plain_frame(line)) {
    return PearEvent(event::Frame{std::string(frame->id),
                                  std::string(line.substr(frame->data_begin, frame->data_size))});
  }
  return json::tagged_from_text<PearEvent>(line);
}

Result<PearEvent> pear_event_from_owned_json_line(std::string line) {
  auto frame = find_plain_frame(line);
  if (!frame) return json::tagged_from_text<PearEvent>(line);
  // Copied before the line changes, since frame->id points into it.
  std::string id(frame->id);
  // The data moves to the front of the line's own buffer: a frame costs no allocation here.
  line.erase(0, frame->data_begin);
  // Cuts off the closing quote and brace, which moved forward along with the data.
  line.resize(frame->data_size);
  return PearEvent(event::Frame{std::move(id), std::move(line)});
}

std::string encode_pear_data(std::string_view text) { return base64_encode(as_bytes(text)); }

Result<std::string> decode_pear_data(std::string_view data) {
  // Straight into the text's own buffer: no byte vector to copy out of.
  std::string text;
  Result<std::size_t> decoded = 0;
  // The string is sized for the largest possible result, and the count returned by the lambda
  // becomes its length. A failure returns 0 and leaves through `decoded`, as the lambda itself can
  // only give a size.
  text.resize_and_overwrite(
      base64_decoded_size_max(data.size()), [&](char* out, std::size_t room) -> std::size_t {
        decoded = base64_decode_to(data, std::span(reinterpret_cast<std::uint8_t*>(out), room));
        return decoded ? *decoded : 0;
      });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return checked_text(std::move(text));
}

Result<std::string> decode_owned_pear_data(std::string data) {
  // Source and target are the same bytes. Four characters make at most three bytes, so the output
  // does not overtake the input, but base64_decode_to has to read a group before it writes over
  // it.
  auto decoded = base64_decode_to(data, std::span(reinterpret_cast<std::uint8_t*>(data.data()),
                                                  base64_decoded_size_max(data.size())));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Drops the leftover characters behind the text: "aGk=" is four long and ends as the two bytes
  // of "hi".
  data.resize(*decoded);
  return checked_text(std::move(data));
}

}  // namespace vyr_core::sync::pear
