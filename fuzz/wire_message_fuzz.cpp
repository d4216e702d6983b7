// Arbitrary bytes as one sync frame: what reads as a WireMessage writes a text that reads
// back as the same message and writes the same text again; the reader over bytes agrees
// with the reader over text; the shortcuts for the common layouts (Events, and Secure
// envelopes read in place) agree with the general reader, errors included.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/read.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr_core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = sync::wire_message_from_json_str(text);
  auto from_bytes = sync::wire_message_from_json_slice(ByteView(data, size));
  check(m.has_value() == from_bytes.has_value());

  json::TextReader r(text);
  auto general = sync::read_wire_message_json(r);
  if (general && !r.finish()) general = std::unexpected(r.error());
  check(general.has_value() == m.has_value());

  auto received = sync::read_received_frame(text);
  check(received.has_value() == m.has_value());
  if (!m) {
    check(m.error() == from_bytes.error());
    check(m.error() == general.error());
    check(m.error() == received.error());
    return 0;
  }
  check(*m == *from_bytes);
  check(*m == *general);
  if (received->message) {
    check(*received->message == *m);
  } else {
    check(*m == sync::WireMessage(sync::wire::Secure{received->seq, std::string(received->data)}));
  }
  const std::string written = sync::wire_message_to_json_string(*m);
  auto again = sync::wire_message_from_json_str(written);
  check(again.has_value() && *again == *m);
  check(sync::wire_message_to_json_string(*again) == written);
  return 0;
}
