#pragma once
// One outbound sync session with one paired peer: transport choice, the handshake up to
// the sealed Welcome, the record of what it proved in peers.json, the first catch-up and
// the live loop, which ends with success when the peer leaves and with an error the
// peer supervisor records.
//
// Transports by mode: localOnly LAN; pearOnly Pear; localPreferred LAN then Pear;
// pearPreferred Pear then LAN. LAN needs a non-blank host and a port; Pear a public key
// and a running hub, whose loopback URL the session dials like any other. Once a
// connection opens, no other transport is tried in that session.
//
// Everything from the name resolution to the accepted Welcome has one time limit
// (ClientTimings::handshake_timeout, "handshake timed out"). Texts of the peer are limited
// to 1,433,600 bytes before they are read. The session owns its connection; dropping it
// (its supervisor's task aborted) closes the connection and discards unfinished downloads.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/peers.h"
#include "sync/client/client_context.h"

namespace vyr_core::sync {

// Runs one session to its end. The error's outermost message is the supervisor's text.
boost::asio::awaitable<Result<>> run_sync_client_session(std::shared_ptr<SyncClientContext> ctx,
                                                         OutboundPeer peer);

// Applies the name a peer announced in its Welcome to its stored record: sets
// authenticatedName, and the label too when the label was the old announced name (a name
// the user chose stays). Whether the record changed.
bool outbound_peer_apply_welcome_name(OutboundPeer& record, std::string name);

// One session for an independent peer without the desktop's state: the data directory's
// events, blobs and peers.json (the peer is added to it when missing), its own channels.
struct IndependentPeerSession {
  std::string host;
  std::uint16_t port = 0;
  std::string secret_b64;
  std::string device_id;    // this device
  std::string device_name;  // this device
  std::string peer_id;
  std::filesystem::path data_dir;
};
boost::asio::awaitable<Result<>> run_independent_peer_session(IndependentPeerSession session);

}  // namespace vyr_core::sync
