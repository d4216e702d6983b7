#pragma once
// The hand-carried pairing record: the JSON text one device hands out (pasted, saved in a
// file or shown as a QR code) so that another can add it as an outbound peer:
//   {"deviceId":"...","name":"Desk","host":"192.168.1.20","port":8765,"secret":"...",
//    "pearPublicKey":"<64 hex digits>"}
// Read from an object (other keys, such as a version key, skipped) or from the array of
// the seven values in field order, of which the last two may be left off. The reader takes
// every value as it stands; incoming_pairing_check_fields judges their forms.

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

// The transport keys are derived from the secret and need at least this many bytes of it.
inline constexpr std::size_t kMinPairingSecretBytes = 32;

// The forms of the fields, for every command that adds a peer from a record, so that a
// record no session could ever use is refused before it is saved: a deviceId of the
// device-ID form (8-4-4-4-12 hexadecimal digits), a secret that is the base64 text of at
// least kMinPairingSecretBytes, and, when the host is not blank, a host that is an IP
// address or a host name and a port from 1 to 65535. A blank secret or host is left to the
// caller's own checks. The error names the first field that fails and what it must be,
// e.g. "pairing JSON has an invalid secret: it must be base64 of at least 32 bytes". A
// record that passes may still be refused by its peer (a wrong secret, say).
Result<> incoming_pairing_check_fields(const IncomingPairing& pairing);

}  // namespace vyr_core
