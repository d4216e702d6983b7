#pragma once
// The pairing payload: the JSON text one device hands another (pasted, or scanned as a QR
// code) so that it can connect to this device's sync server with a slot's secret:
//   {"v":1,"deviceId":"...","name":"Desk","host":"192.168.1.20","port":8765,
//    "secret":"<44 characters>","pearPublicKey":"<64 hex digits>"}
// pearPublicKey is left out when there is none. The desktop writes the keys in this order;
// the server writes them sorted. The receiving side reads it as IncomingPairing.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace vyr_core
