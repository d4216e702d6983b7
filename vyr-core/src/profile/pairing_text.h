#pragma once
// The pairing text: the JSON one device hands another (pasted, saved in a file, or scanned
// as a QR code) so that the other can connect to its sync server with a slot's secret:
//   {"v":1,"deviceId":"...","name":"Desk","host":"192.168.1.20","port":8765,
//    "secret":"<44 characters>","pearPublicKey":"<64 hex digits>"}
//
// Written as PairingPayload: pearPublicKey is left out when there is none. The desktop
// writes the keys in this order; the server writes them sorted.
//
// Read as IncomingPairing, the hand-carried record the receiving side adds as an outbound
// peer: from an object (other keys, such as the version key, skipped) or from the array of
// the seven values in field order, of which the last two may be left off. The reader takes
// every value as it stands; incoming_pairing_check_fields judges their forms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"

namespace vyr_core {

struct PairingPayload {
  std::uint32_t v = 1;
  std::string deviceId;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string secret;
  std::optional<std::string> pearPublicKey;

  friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

constexpr auto json_record(json::Tag<PairingPayload>) {
  using P = PairingPayload;
  return json::record<P>(
      "PairingPayload", json::required("v", &P::v), json::required("deviceId", &P::deviceId),
      json::required("name", &P::name), json::required("host", &P::host),
      json::required("port", &P::port), json::required("secret", &P::secret),
      json::optional("pearPublicKey", &P::pearPublicKey, std::nullopt).omit_when_empty());
}

// Compact (no white space), keys in declaration order.
std::string pairing_payload_to_json(const PairingPayload& payload);
// Two-space indentation, one key a line, keys in declaration order, no final line feed.
std::string pairing_payload_to_json_pretty(const PairingPayload& payload);
// The same two forms with the keys in ascending order (deviceId, host, name,
// pearPublicKey, port, secret, v).
std::string pairing_payload_to_sorted_json(const PairingPayload& payload);
std::string pairing_payload_to_sorted_json_pretty(const PairingPayload& payload);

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
// address or a host name and, unless it has a pearPublicKey, a port from 1 to 65535. A blank secret
// or host is left to the caller's own checks. The error names the first field that fails and what
// it must be, e.g. "pairing JSON has an invalid secret: it must be base64 of at least 32 bytes". A
// record that passes may still be refused by its peer (a wrong secret, say).
Result<> incoming_pairing_check_fields(const IncomingPairing& pairing);

}  // namespace vyr_core
