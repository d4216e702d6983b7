#pragma once
// The seam between client sessions and the Pear transport: a session that wants to reach
// a peer through the worker asks the running hub for a loopback WebSocket URL.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"

namespace vyr_core::sync {

// Implemented by the running Pear hub. Thread-safe: every live session may call it.
class PearConnector {
 public:
  virtual ~PearConnector() = default;
  // A "ws://127.0.0.1:<port>/sync" URL on which exactly one WebSocket connection is bridged
  // to the peer whose Pear public key (64 hex digits) is `key`, or why none could be made.
  virtual boost::asio::awaitable<Result<std::string>> connect_via_pear(std::string key) = 0;
};

}  // namespace vyr_core::sync
