#pragma once
// The pairing records that interface commands hand back: a slot as the page shows it, the
// slot with its invitation, and this device's identity. Written once as compact text, keys
// in table order, absent values as null, and never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "profile/identity.h"
#include "profile/pairings.h"

namespace vyr_core {

// A pairing slot without its secret or its acknowledged stamp.
struct PairingView {
  std::string id;
  std::string label;
  std::optional<std::string> phoneId;  // none while no device has used the slot
  std::optional<std::string> phoneName;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastSeenAt;

  friend bool operator==(const PairingView&, const PairingView&) = default;
};

// A slot with what hands it out: the compact pairing payload and its QR picture, both
// empty for a slot a device has already claimed.
struct PairingInvite {
  PairingView pairing;
  std::string payloadJson;
  std::string qrSvg;

  friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

constexpr auto json_record(json::Tag<PairingView>) {
  using V = PairingView;
  return json::record<V>(
      "PairingView", json::required("id", &V::id), json::required("label", &V::label),
      json::optional("phoneId", &V::phoneId), json::optional("phoneName", &V::phoneName),
      json::required("createdAt", &V::createdAt), json::optional("lastSeenAt", &V::lastSeenAt));
}

constexpr auto json_record(json::Tag<PairingInvite>) {
  using I = PairingInvite;
  return json::record<I>("PairingInvite", json::required("pairing", &I::pairing),
                         json::required("payloadJson", &I::payloadJson),
                         json::required("qrSvg", &I::qrSvg));
}

PairingView pairing_view_from_pairing(const Pairing& slot);

// The replies, each a fresh one-line JSON text.
std::string pairing_invite_reply(const PairingInvite& invite);
std::string pairing_invites_reply(const std::vector<PairingInvite>& invites);
// {"deviceId":...,"name":...}
std::string device_identity_reply(const DesktopIdentity& identity);

}  // namespace vyr_core
