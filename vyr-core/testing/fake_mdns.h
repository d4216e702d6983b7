#pragma once
// An mDNS responder that touches no network: browse events come from the test, and
// what it was told to do is recorded.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/discovery/mdns.h"

namespace vyr_core::testing {

class FakeMdnsResponder final : public sync::MdnsResponder {
 public:
  Result<> disable_all_interfaces() override { return {}; }
  Result<> enable_interface_of(const boost::asio::ip::address& address) override {
    std::lock_guard lock(mutex_);
    enabled_.push_back(address.to_string());
    return {};
  }
  Result<> register_service(const sync::MdnsServiceDescription& service) override {
    std::lock_guard lock(mutex_);
    registered_.push_back(service);
    return {};
  }
  void release() override {
    std::lock_guard lock(mutex_);
    released_ = true;
    browse_tx_.reset();  // the browse ends
  }
  bool wait_ended(std::chrono::milliseconds) override { return true; }
  Result<runtime::QueueReceiver<sync::MdnsBrowseEvent>> browse(
      std::string, boost::asio::any_io_executor) override {
    auto [tx, rx] = runtime::make_queue<sync::MdnsBrowseEvent>(64);
    std::lock_guard lock(mutex_);
    browse_tx_.emplace(std::move(tx));
    return std::move(rx);
  }

  // Hands an event to the browser (waits for room).
  boost::asio::awaitable<void> hear(sync::MdnsBrowseEvent event) {
    std::optional<runtime::QueueSender<sync::MdnsBrowseEvent>> tx;
    {
      std::lock_guard lock(mutex_);
      if (browse_tx_) tx.emplace(*browse_tx_);
    }
    if (!tx) co_return;
    auto send = tx->send(std::move(event));
    (void)co_await std::move(send);
  }

  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  std::vector<sync::MdnsServiceDescription> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<runtime::QueueSender<sync::MdnsBrowseEvent>> browse_tx_;
  std::vector<std::string> enabled_;
  std::vector<sync::MdnsServiceDescription> registered_;
  bool released_ = false;
};

// A resolved sighting of `device_id` at the comma-separated `addresses`, as the browser
// reports it. (Texts, not lists: g++ 12 cannot build initializer lists of strings inside
// coroutines.)
inline sync::MdnsServiceResolved heard(std::string device_id, std::string_view addresses,
                                       std::uint16_t port = 8765) {
  sync::MdnsServiceResolved r;
  r.fullname = "Vyr x._vyr-sync._tcp.local.";
  r.host_name = "vyr-x.local.";
  r.port = port;
  while (!addresses.empty()) {
    auto comma = addresses.find(',');
    r.addresses.push_back(boost::asio::ip::make_address(addresses.substr(0, comma)));
    addresses.remove_prefix(comma == std::string_view::npos ? addresses.size() : comma + 1);
  }
  r.txt["deviceId"] = std::move(device_id);
  r.txt["pairingMode"] = "request";
  return r;
}

}  // namespace vyr_core::testing
