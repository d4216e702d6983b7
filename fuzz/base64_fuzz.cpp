// Strict base64: a text decodes only when it is the one encoding of its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = vyr_core::base64_decode(text);
  if (bytes && vyr_core::base64_encode(*bytes) != text) std::abort();
  return 0;
}
