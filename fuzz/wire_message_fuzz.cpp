// Arbitrary bytes as one sync frame: what reads as a WireMessage writes a text that reads
// back as the same message and writes the same text again; the reader over bytes agrees
// with the reader over text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/wire.h"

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
  if (!m) {
    check(m.error() == from_bytes.error());
    return 0;
  }
  check(*m == *from_bytes);
  const std::string written = sync::wire_message_to_json_string(*m);
  auto again = sync::wire_message_from_json_str(written);
  check(again.has_value() && *again == *m);
  check(sync::wire_message_to_json_string(*again) == written);
  return 0;
}
