#include "pairing_payload.h"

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

}  // namespace vyr_core
