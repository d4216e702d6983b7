#include "profile/pairing_text.h"

#include "json/codec.h"
#include "json/write.h"

namespace vyr_core {

std::string pairing_payload_to_json(const PairingPayload& payload) {
  std::string out;
  out.reserve(128);
  json::write(payload, out);
  return out;
}

std::string pairing_payload_to_json_pretty(const PairingPayload& payload) {
  std::string out;
  out.reserve(128);
  json::write_pretty(payload, out);
  return out;
}

// A tree value keeps its keys sorted, which is the whole point here.
std::string pairing_payload_to_sorted_json(const PairingPayload& payload) {
  return json::to_json_text(json::to_value(payload));
}

std::string pairing_payload_to_sorted_json_pretty(const PairingPayload& payload) {
  std::string out;
  out.reserve(128);
  json::write_json_pretty(json::to_value(payload), out);
  return out;
}

namespace {

// The same record with a missing `host` read as "": a type of its own, as a record has
// one field table.
struct IncomingPairingHostOptional : IncomingPairing {};

constexpr auto json_record(json::Tag<IncomingPairingHostOptional>) {
  using P = IncomingPairing;
  return json::record<IncomingPairingHostOptional>(
      "IncomingPairing", json::required("deviceId", &P::deviceId),
      json::defaulted("name", &P::name), json::defaulted("host", &P::host),
      json::required("port", &P::port), json::required("secret", &P::secret),
      json::optional("pearPublicKey", &P::pearPublicKey, std::nullopt),
      json::optional("availability", &P::availability, std::nullopt));
}

}  // namespace

Result<IncomingPairing> incoming_pairing_from_json_str(std::string_view text, bool host_required) {
  if (host_required) return json::from_text<IncomingPairing>(text);
  auto lenient = json::from_text<IncomingPairingHostOptional>(text);
  if (!lenient) return std::unexpected(std::move(lenient.error()));
  return static_cast<IncomingPairing&&>(std::move(*lenient));
}

}  // namespace vyr_core
