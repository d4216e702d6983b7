/*
 * Publishes the sync server by mDNS and takes the announcement back. Announcing makes a responder,
 * narrows it to one interface, registers the service and returns an object that owns the
 * responder. That object withdraws the service when it is released, overwritten or destroyed,
 * whichever comes first. Reannouncing does both in turn, old before new, in the caller's slot.
 */
#include "sync/discovery/mdns_announcement.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "log.h"

namespace vyr_core::sync {
namespace {

// Upper limit for how long reannouncing blocks its caller on the old responder.
constexpr std::chrono::milliseconds kOldResponderWait{2000};

}  // namespace

Result<> check_mdns_txt_key(std::string_view key) {
  // Read as unsigned char because plain char may be signed; bytes from 0x80 up would then be
  // negative and pass the comparison.
  for (unsigned char c : key)
    if (c > 0x7f) return fail("TXT property key {} is not ASCII", key);
  if (key.find('=') != std::string_view::npos) return fail("TXT property key {} contains '='", key);
  return {};
}

MdnsAnnouncement& MdnsAnnouncement::operator=(MdnsAnnouncement&& other) noexcept {
  // Without this check, moving an announcement onto itself would withdraw the service it holds.
  // Otherwise the current service is released before its responder pointer is overwritten.
  if (this != &other) {
    release_mdns_announcement(*this);
    fullname = std::move(other.fullname);
    daemon = std::move(other.daemon);
  }
  return *this;
}

// Also runs for objects that were moved from; their responder pointer is empty, so nothing is
// withdrawn twice.
MdnsAnnouncement::~MdnsAnnouncement() { release_mdns_announcement(*this); }

std::string build_mdns_instance_name(std::string_view device_id) {
  std::string short_id;
  for (char c : device_id) {
    // Counts the characters kept, not those read: "3F2A-9c1e-77" skips the hyphen and gives "Vyr
    // 3f2a9c1e".
    if (short_id.size() == 8) break;
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper) c = static_cast<char>(c - 'A' + 'a');
    if (digit || upper || lower) short_id.push_back(c);
  }
  return fmt::format("Vyr {}", short_id.empty() ? "device" : short_id);
}

std::string build_mdns_host_name(std::string_view device_id) {
  // Unlike the instance name, this takes the bytes as they are: "3F2A-9c1e-77" gives
  // "vyr-3F2A-9c1.local.". A shorter id is used whole.
  return fmt::format("vyr-{}.local.", device_id.substr(0, 8));
}

Result<MdnsAnnouncement> announce_sync_service_mdns(std::string_view host, std::uint16_t port,
                                                    std::string_view device_id,
                                                    std::string_view pairing_mode,
                                                    const MdnsResponderFactory& make_responder) {
  auto responder = make_responder();
  if (!responder)
    return std::unexpected(std::move(responder.error()).context("create mDNS daemon"));
  auto& daemon = *responder;

  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  // A zone names an interface of this machine only; peers could not use the address.
  if (ec || host.find('%') != std::string_view::npos)
    return std::unexpected(
        Error(fmt::format("invalid IP address {}", host)).context("parse advertised mDNS address"));
  // Everything is switched off first and the one interface switched on after it. In the reverse
  // order the wanted interface would be disabled too.
  if (auto r = daemon->disable_all_interfaces(); !r)
    return std::unexpected(std::move(r.error()).context("disable unrelated mDNS interfaces"));
  if (auto r = daemon->enable_interface_of(address); !r)
    return std::unexpected(std::move(r.error()).context("enable advertised mDNS interface"));

  MdnsServiceDescription service{.service_type = std::string(kSyncServiceType),
                                 .instance_name = build_mdns_instance_name(device_id),
                                 .host_name = build_mdns_host_name(device_id),
                                 .address = address,
                                 .port = port};
  service.txt.emplace("deviceId", device_id);
  service.txt.emplace("pairingMode", pairing_mode);
  for (const auto& [key, value] : service.txt)
    if (auto r = check_mdns_txt_key(key); !r)
      return std::unexpected(std::move(r.error()).context("build ServiceInfo"));

  if (auto r = daemon->register_service(service); !r)
    return std::unexpected(std::move(r.error()).context("register mDNS service"));
  // The service type already ends in a dot, so the full name does as well.
  std::string fullname = fmt::format("{}.{}", service.instance_name, service.service_type);
  log::logger(kMdnsLogTarget).info("mDNS announced as {} on {}:{}", fullname, host, port);
  return MdnsAnnouncement(std::move(fullname), std::move(daemon));
}

Result<MdnsAnnouncement> announce_sync_service_mdns(std::string_view host, std::uint16_t port,
                                                    std::string_view device_id,
                                                    std::string_view pairing_mode) {
  return announce_sync_service_mdns(host, port, device_id, pairing_mode, create_mdns_responder);
}

void release_mdns_announcement(MdnsAnnouncement& announcement) {
  // Moving the pointer out empties the announcement before the responder is told to stop, which
  // makes a second release do nothing.
  if (auto daemon = std::move(announcement.daemon)) daemon->release();
}

Result<> reannounce_sync_service_mdns(std::optional<MdnsAnnouncement>& slot, std::string_view host,
                                      std::uint16_t port, std::string_view device_id,
                                      std::string_view pairing_mode,
                                      const MdnsResponderFactory& make_responder) {
  if (slot && slot->daemon) {
    // A second reference is kept because releasing empties the slot's own pointer, and the wait
    // still needs the responder.
    auto old = slot->daemon;
    release_mdns_announcement(*slot);
    (void)old->wait_ended(kOldResponderWait);
  }
  // Cleared before the new attempt, so a failure below leaves no released announcement behind in
  // the slot.
  slot.reset();
  auto fresh = announce_sync_service_mdns(host, port, device_id, pairing_mode, make_responder);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  slot.emplace(std::move(*fresh));
  return {};
}

}  // namespace vyr_core::sync
