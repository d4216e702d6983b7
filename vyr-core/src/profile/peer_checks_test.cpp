/*
 * Checks which message a faulty pairing record gets and what peer a good one becomes. Both tests
 * start from one valid record and change a copy of it, so a result can be traced to the members
 * changed.
 */
#include "profile/peer_checks.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

const std::string kOwnDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDeskDevice = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
const std::string kDeskSecret = std::string(43, 'A') + "=";  // 32 bytes
// 64 characters, made of the lowest and the highest one allowed.
const std::string kDeskPearKey = std::string(32, '0') + std::string(32, 'f');

// Passes the checks as it stands, over LAN alone, with no Pear key set.
IncomingPairing desk_pairing() {
  return IncomingPairing{.deviceId = kDeskDevice,
                         .name = "Desk",
                         .host = "192.168.1.20",
                         .port = 8765,
                         .secret = kDeskSecret};
}

// The checks run in a fixed order and the first that fails answers; a record over Pear
// alone needs no LAN endpoint.
TEST(PeerChecks, TheFirstFailingCheckAnswers) {
  const std::string own = "own pairing";
  struct Case {
    const char* name;
    IncomingPairing p;
    std::string want;  // "ok" or the message
  };
  // Changes a fresh record each time, so no case sees another's change.
  auto with = [](auto change) {
    IncomingPairing p = desk_pairing();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"LAN", desk_pairing(), "ok"},
      {"Pear only", with([](auto& p) {
         p.host = "";
         p.port = 0;
         p.pearPublicKey = kDeskPearKey;
       }),
       "ok"},
      {"own device, blank secret", with([](auto& p) {
         // Two faults at once: the device's own identifier must answer before the blank secret.
         p.deviceId = kOwnDevice;
         p.secret = " ";
       }),
       own},
      {"blank secret", with([](auto& p) { p.secret = " \t"; }),
       "pairing JSON is missing its secret"},
      {"upper-case key", with([](auto& p) { p.pearPublicKey = std::string(64, 'F'); }),
       "pairing JSON contains an invalid Pear public key"},
      {"short key, no host", with([](auto& p) {
         // The 63-character key is at fault and the host is missing as well. The key's message
         // must win, or the user would be told that no key was given.
         p.host = "";
         p.pearPublicKey = kDeskPearKey.substr(1);
       }),
       "pairing JSON contains an invalid Pear public key"},
      {"no endpoint", with([](auto& p) { p.host = "  "; }),
       "pairing JSON has neither a LAN endpoint nor a Pear public key"},
      {"bad port", with([](auto& p) { p.port = 0; }),
       "pairing JSON has an invalid port: it must be from 1 to 65535"},
  };
  for (const Case& c : cases) {
    auto checked = check_incoming_pairing(c.p, kOwnDevice, own);
    EXPECT_EQ(checked ? "ok" : checked.error(), c.want) << c.name;
  }
}

TEST(PeerChecks, TheNewPeerIsNamedByTheRecordOrItsDevice) {
  OutboundPeer named = outbound_peer_from_pairing(desk_pairing(), 1700);
  EXPECT_EQ(named.id, kDeskDevice);
  EXPECT_EQ(named.label, "Desk");
  EXPECT_EQ(named.authenticatedName, "Desk");
  EXPECT_EQ(named.secretB64, kDeskSecret);
  EXPECT_EQ(named.createdAt, 1700);
  EXPECT_FALSE(named.disabled);

  IncomingPairing blank = desk_pairing();
  // A single space counts as no name, so the label falls back to the device identifier.
  blank.name = " ";
  OutboundPeer unnamed = outbound_peer_from_pairing(blank, 1700);
  EXPECT_EQ(unnamed.label, kDeskDevice);
  EXPECT_FALSE(unnamed.authenticatedName);
}

}  // namespace
}  // namespace vyr_core
