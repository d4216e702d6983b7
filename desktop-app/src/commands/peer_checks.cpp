#include "peer_checks.h"

#include <algorithm>

#include "app_state.h"
#include "sync/pear/hub.h"
#include "text/utf8.h"

namespace vyr_desktop {

std::expected<void, std::string> check_incoming_pairing(const vc::IncomingPairing& p,
                                                        std::string_view own_device_id,
                                                        std::string_view own_device_message) {
  if (p.deviceId == own_device_id) return std::unexpected(std::string(own_device_message));
  if (vc::trim_white_space(p.secret).empty()) {
    return std::unexpected(std::string("pairing JSON is missing its secret"));
  }
  if (p.pearPublicKey && !vc::sync::pear::is_valid_pear_public_key(*p.pearPublicKey)) {
    return std::unexpected(std::string("pairing JSON contains an invalid Pear public key"));
  }
  if (vc::trim_white_space(p.host).empty() && !p.pearPublicKey) {
    return std::unexpected(
        std::string("pairing JSON has neither a LAN endpoint nor a Pear public key"));
  }
  if (auto fields = vc::incoming_pairing_check_fields(p); !fields) {
    return std::unexpected(fields.error().message());
  }
  return {};
}

vc::OutboundPeer outbound_peer_from_pairing(const vc::IncomingPairing& p, std::int64_t now_ms) {
  vc::OutboundPeer peer;
  peer.id = p.deviceId;
  const bool named = !vc::trim_white_space(p.name).empty();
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

boost::asio::awaitable<std::expected<void, std::string>> add_checked_peer(AppState& state,
                                                                          vc::OutboundPeer peer) {
  auto list = co_await state.peers->write();
  const bool known = std::ranges::any_of(
      *list, [&](const vc::OutboundPeer& existing) { return existing.id == peer.id; });
  if (known) co_return std::unexpected(std::string("already syncing with that device"));
  list->push_back(std::move(peer));
  auto saved = vc::save_peer_file(state.paths.peers, *list);
  if (!saved) co_return std::unexpected(saved.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace vyr_desktop
