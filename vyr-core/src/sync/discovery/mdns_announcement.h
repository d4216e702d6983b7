#pragma once
// Advertising this device's sync server by mDNS: one service of type
// "_vyr-sync._tcp.local." named "Vyr <short id>", host "vyr-<first 8 bytes of the id>.local."
// with exactly one address (the advertised host), the server's port and the TXT properties
// deviceId and pairingMode ("request" from the desktop and command line, "qr" from the
// daemon). The responder sends and answers only on the interface carrying that address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "sync/discovery/mdns.h"

namespace vyr_core::sync {

// A registered service. Dropping it releases it. Not copyable: one owner withdraws it.
struct MdnsAnnouncement {
  MdnsAnnouncement(std::string name, std::shared_ptr<MdnsResponder> responder)
      : fullname(std::move(name)), daemon(std::move(responder)) {}
  MdnsAnnouncement(MdnsAnnouncement&&) noexcept = default;
  MdnsAnnouncement& operator=(MdnsAnnouncement&& other) noexcept;
  ~MdnsAnnouncement();

  std::string fullname;                   // "Vyr 3f2a9c1e._vyr-sync._tcp.local."
  std::shared_ptr<MdnsResponder> daemon;  // empty once released
};

// "Vyr " and the first eight ASCII letters and digits of the id, lower-cased ("device"
// when it has none).
std::string build_mdns_instance_name(std::string_view device_id);
// "vyr-<first eight bytes of the id, case kept>.local.".
std::string build_mdns_host_name(std::string_view device_id);

// A TXT key as DNS-SD allows it: ASCII without '='. Errors "TXT property key <key> is not
// ASCII" and "TXT property key <key> contains '='".
Result<> check_mdns_txt_key(std::string_view key);

// Hands the registration to a new responder and returns; waits for no network. Errors,
// each with the responder's cause: "create mDNS daemon", "parse advertised mDNS address",
// "disable unrelated mDNS interfaces", "enable advertised mDNS interface", "build
// ServiceInfo" (a TXT key that is not ASCII or contains '='), "register mDNS service".
// On success logs "mDNS announced as <fullname> on <host>:<port>".
Result<MdnsAnnouncement> announce_sync_service_mdns(std::string_view host, std::uint16_t port,
                                                    std::string_view device_id,
                                                    std::string_view pairing_mode);
Result<MdnsAnnouncement> announce_sync_service_mdns(std::string_view host, std::uint16_t port,
                                                    std::string_view device_id,
                                                    std::string_view pairing_mode,
                                                    const MdnsResponderFactory& make_responder);

// Withdraws the service (goodbye records) and stops its responder; returns at once. No
// effect on a released announcement.
void release_mdns_announcement(MdnsAnnouncement& announcement);

// Replaces `slot`'s announcement: releases the old one first and waits up to 2 s for its
// responder to end (a responder still holding the old records would make the new one see
// its own name as taken), then announces anew. On failure the slot is left empty.
Result<> reannounce_sync_service_mdns(
    std::optional<MdnsAnnouncement>& slot, std::string_view host, std::uint16_t port,
    std::string_view device_id, std::string_view pairing_mode,
    const MdnsResponderFactory& make_responder = create_mdns_responder);

}  // namespace vyr_core::sync
