/*
 * Judges a pairing record from another device and turns it into a peer entry, without keeping
 * state. The check returns at its first failure, so a later step can rely on the earlier ones. The
 * conversion checks nothing itself and expects a record that has passed.
 */
#include "profile/peer_checks.h"

#include "text/utf8.h"

namespace vyr_core {

bool is_valid_pear_public_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::string> check_incoming_pairing(const IncomingPairing& p,
                                                        std::string_view own_device_id,
                                                        std::string_view own_device_message) {
  if (p.deviceId == own_device_id) return std::unexpected(std::string(own_device_message));
  if (trim_white_space(p.secret).empty()) {
    return std::unexpected(std::string("pairing JSON is missing its secret"));
  }
  if (p.pearPublicKey && !is_valid_pear_public_key(*p.pearPublicKey)) {
    return std::unexpected(std::string("pairing JSON contains an invalid Pear public key"));
  }
  // A key that is present here has already passed the form check, so its presence alone stands in
  // for a host.
  if (trim_white_space(p.host).empty() && !p.pearPublicKey) {
    return std::unexpected(
        std::string("pairing JSON has neither a LAN endpoint nor a Pear public key"));
  }
  if (auto fields = incoming_pairing_check_fields(p); !fields) {
    return std::unexpected(fields.error().message());
  }
  return {};
}

OutboundPeer outbound_peer_from_pairing(const IncomingPairing& p, std::int64_t now_ms) {
  OutboundPeer peer;
  peer.id = p.deviceId;
  // A blank name makes the device identifier the label and leaves authenticatedName empty.
  // Trimming only decides this: a name that counts is stored with its spaces.
  const bool named = !trim_white_space(p.name).empty();
  peer.label = named ? p.name : p.deviceId;
  if (named) peer.authenticatedName = p.name;
  peer.host = p.host;
  peer.port = p.port;
  peer.pearPublicKey = p.pearPublicKey;
  peer.availability = p.availability;
  peer.disabled = false;
  peer.secretB64 = p.secret;
  peer.createdAt = now_ms;
  return peer;
}

}  // namespace vyr_core
