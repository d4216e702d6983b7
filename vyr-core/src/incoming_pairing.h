#pragma once
// The hand-carried pairing record: the JSON text one device hands out (pasted, saved in a
// file or shown as a QR code) so that another can add it as an outbound peer:
//   {"deviceId":"...","name":"Desk","host":"192.168.1.20","port":8765,"secret":"...",
//    "pearPublicKey":"<64 hex digits>"}
// Read from an object (other keys, such as a version key, skipped) or from the array of
// the seven values in field order, of which the last two may be left off. The reader takes
// every value as it stands; the adding commands judge them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"

namespace vyr_core {

struct IncomingPairing {
  std::string deviceId;    // required
  std::string name;        // "" when missing
  std::string host;        // required when the caller says so, else "" when missing
  std::uint16_t port = 0;  // required
  std::string secret;      // required
  std::optional<std::string> pearPublicKey;  // missing or null: none
  std::optional<std::string> availability;   // missing or null: none

  friend bool operator==(const IncomingPairing&, const IncomingPairing&) = default;
};

constexpr auto json_record(json::Tag<IncomingPairing>) {
  using P = IncomingPairing;
  return json::record<P>("IncomingPairing", json::required("deviceId", &P::deviceId),
                         json::defaulted("name", &P::name), json::required("host", &P::host),
                         json::required("port", &P::port), json::required("secret", &P::secret),
                         json::optional("pearPublicKey", &P::pearPublicKey, std::nullopt),
                         json::optional("availability", &P::availability, std::nullopt));
}

// Reads the record from text with white space around it. `host_required` (the interface's
// add-peer command) makes a missing `host` an error; without it (the command line) a
// missing `host` reads as "". Errors are the JSON reader's, ending " at line L column C",
// e.g. "missing field `host`", "invalid value: integer `65536`, expected u16".
Result<IncomingPairing> incoming_pairing_from_json_str(std::string_view text, bool host_required);

}  // namespace vyr_core
