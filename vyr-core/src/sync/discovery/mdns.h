#pragma once
// The mDNS responder: announcing one service on one interface, withdrawing it, and
// browsing a service type. One header; the platform's source (mdns_linux.cpp) runs an
// embedded responder on a thread of its own, so no system daemon is needed.
//
// Every method is thread-safe and returns at once: work is handed to the responder's
// thread. Results heard on the network are untrusted input; the browser passes them on
// as heard and callers judge them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "errors.h"
#include "runtime/queue.h"

namespace vyr_core::sync {

inline constexpr std::string_view kMdnsLogTarget = "vyr_core::sync::mdns";
// The service type that sync servers announce and the discovery supervisor browses.
inline constexpr std::string_view kSyncServiceType = "_vyr-sync._tcp.local.";

// What one announcement publishes: SRV and A/AAAA records for `host_name` (120 s), PTR and
// TXT records (4500 s), on the one allowed interface.
struct MdnsServiceDescription {
  std::string service_type;   // "_vyr-sync._tcp.local."
  std::string instance_name;  // "Vyr 3f2a9c1e"
  std::string host_name;      // "vyr-3f2a9c1e.local."
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

struct MdnsServiceFound {
  std::string fullname;
};
// A service's records as heard: every address heard for its host (both families, the
// interface's zone dropped), the SRV port and the TXT pairs as raw bytes.
struct MdnsServiceResolved {
  std::string fullname;
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
  std::map<std::string, std::string> txt;
};
struct MdnsServiceRemoved {
  std::string fullname;
};
// The browse ended (the responder stopped); nothing follows.
struct MdnsBrowseEnded {};
using MdnsBrowseEvent =
    std::variant<MdnsServiceFound, MdnsServiceResolved, MdnsServiceRemoved, MdnsBrowseEnded>;

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Sends and answers on no interface until one is allowed.
  virtual Result<> disable_all_interfaces() = 0;
  // Allows the one interface that carries `address`; "no interface carries <address>".
  virtual Result<> enable_interface_of(const boost::asio::ip::address& address) = 0;
  // Publishes the service; its full name is "<instance>.<type>".
  virtual Result<> register_service(const MdnsServiceDescription& service) = 0;
  // Withdraws the service (goodbye records go out) and stops the responder; no effect
  // after the first call. Waits for nothing.
  virtual void release() = 0;
  // After release: waits at most `limit` for the responder's thread to end.
  virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
  // Browses `service_type` on every allowed interface; events arrive in the queue until
  // the responder stops, MdnsBrowseEnded last. Deliveries complete on `ex`.
  virtual Result<runtime::QueueReceiver<MdnsBrowseEvent>> browse(
      std::string service_type, boost::asio::any_io_executor ex) = 0;
};

// A responder with default settings (the standard port and groups, every interface); its
// thread starts with the first registration or browse. The system's error when it cannot
// be made.
Result<std::shared_ptr<MdnsResponder>> create_mdns_responder();

// Makes responders; the discovery supervisor takes one so that tests can pass a fake.
using MdnsResponderFactory = std::function<Result<std::shared_ptr<MdnsResponder>>()>;

// The text of TXT property `key`: none when it is missing or not UTF-8.
std::optional<std::string> mdns_txt_text(const MdnsServiceResolved& service, std::string_view key);

}  // namespace vyr_core::sync
