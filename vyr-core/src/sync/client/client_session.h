#pragma once
// One outbound sync session with one paired peer: the connection (client_transport.h),
// the handshake up to the sealed Welcome, the record of what it proved in peers.json, the
// first catch-up and the live loop, which ends with success when the peer leaves and with
// an error the peer supervisor records.
//
// Everything from the name resolution to the accepted Welcome has one time limit
// (ClientTimings::handshake_timeout, "handshake timed out"). Texts of the peer are limited
// to 1,433,600 bytes before they are read. The session owns its connection; dropping it
// (its supervisor's task aborted) closes the connection and discards unfinished downloads.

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

}  // namespace vyr_core::sync
