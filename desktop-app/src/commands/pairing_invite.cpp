/*
 * Copies a slot into the view without its secret, and turns invitations and the device identity
 * into JSON text.
 */
#include "commands/pairing_invite.h"

#include "json/codec.h"

namespace vyr_core {

PairingView pairing_view_from_pairing(const Pairing& slot) {
  // Filled by position: swapping phoneId and phoneName would still compile, since both are
  // optional strings.
  return PairingView{slot.id,        slot.label,     slot.phoneId,
                     slot.phoneName, slot.createdAt, slot.lastSeenAt};
}

std::string pairing_invite_reply(const PairingInvite& invite) {
  std::string out;
  json::write(invite, out);
  return out;
}

std::string pairing_invites_reply(const std::vector<PairingInvite>& invites) {
  std::string out;
  json::write(invites, out);
  return out;
}

std::string device_identity_reply(const DesktopIdentity& identity) {
  std::string out;
  json::write(identity, out);
  return out;
}

}  // namespace vyr_core
