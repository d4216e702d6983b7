#pragma once
// One client session for an independent peer without the desktop's state, for tests that
// sync a second data folder against a server: the folder's events, blobs and peers.json
// (the peer is added to it when missing), and channels of its own.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"

namespace vyr_core::testing {

struct IndependentPeerSession {
  std::string host;
  std::uint16_t port = 0;
  std::string secret_b64;
  std::string device_id;    // this device
  std::string device_name;  // this device
  std::string peer_id;
  std::filesystem::path data_dir;
};

// Points the folder's entry for the peer at `host`:`port` with the secret, then runs one
// session (run_sync_client_session) to its end.
boost::asio::awaitable<Result<>> run_independent_peer_session(IndependentPeerSession session);

}  // namespace vyr_core::testing
