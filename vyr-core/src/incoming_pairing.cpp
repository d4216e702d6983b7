#include "incoming_pairing.h"

namespace vyr_core {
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
