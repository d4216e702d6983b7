#pragma once
// The invitation of a pairing slot: the compact pairing payload another device pastes or
// scans, and its QR picture. Built anew on every call from the current device name, port
// and advertised host; never stored.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/pairing_invite.h"
#include "profile/pairings.h"

namespace vyr_desktop {

struct AppState;

// What every payload of this device names besides the slot's secret and the Pear key.
struct InviteEndpoint {
  std::string device_id;
  std::string name;  // the deviceName setting, not identity.json's name
  std::string host;  // the advertised host
  std::uint16_t port = 0;
};

// Reads the settings, then the advertised host (each under its read lock, one after the
// other).
boost::asio::awaitable<InviteEndpoint> read_invite_endpoint(AppState& state);

// The slot's compact payload; `pear_public_key` is left out when none.
std::string pairing_payload_json(const InviteEndpoint& endpoint, const vyr_core::Pairing& slot,
                                 const std::optional<std::string>& pear_public_key);

// The slot's view with its payload and QR picture.
vyr_core::PairingInvite pairing_invite(const InviteEndpoint& endpoint,
                                       const vyr_core::Pairing& slot,
                                       const std::optional<std::string>& pear_public_key);

}  // namespace vyr_desktop
