#include "profile/pairing_text.h"

#include "json/codec.h"
#include "json/write.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "text/base64.h"
#include "text/hex.h"
#include "text/utf8.h"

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

bool is_device_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_at ? id[i] != '-' : !is_hex_digit(id[i])) return false;
  }
  return true;
}

bool is_ip_address(std::string_view host) {
  const std::string text(host);
  unsigned char out[16];
  return ::inet_pton(AF_INET, text.c_str(), out) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Letters, digits and inner hyphens in labels of 1 to 63 characters, at most 253 in all; a
// name whose last label is all digits would be an IPv4 address and is judged as one.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    const bool allowed = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!allowed) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_usable_secret(std::string_view secret) {
  std::vector<std::uint8_t> bytes(base64_decoded_size_max(secret.size()));
  auto decoded = base64_decode_to(secret, bytes);
  ::explicit_bzero(bytes.data(), bytes.size());  // a secret is not left in freed memory
  return decoded && *decoded >= kMinPairingSecretBytes;
}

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

Result<> incoming_pairing_check_fields(const IncomingPairing& p) {
  if (!is_device_id(p.deviceId)) {
    return fail(
        "pairing JSON has an invalid deviceId: it must be a device ID "
        "(8-4-4-4-12 hexadecimal digits)");
  }
  if (!trim_white_space(p.secret).empty() && !is_usable_secret(p.secret)) {
    return fail("pairing JSON has an invalid secret: it must be base64 of at least {} bytes",
                kMinPairingSecretBytes);
  }
  if (trim_white_space(p.host).empty()) return {};
  if (!is_ip_address(p.host) && !is_host_name(p.host)) {
    return fail("pairing JSON has an invalid host: it must be an IP address or a host name");
  }
  // A record that reaches its device peer to peer needs no port of its own (a daemon on
  // any free port hands out 0).
  if (p.port == 0 && !p.pearPublicKey)
    return fail("pairing JSON has an invalid port: it must be from 1 to 65535");
  return {};
}

}  // namespace vyr_core
