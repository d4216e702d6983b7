#pragma once
// Phone pairing on a sync connection: a phone without a pairing secret sends PairRequest
// as its first frame, and the exchange rate-limits it per address, refuses it unless the
// device is discoverable, agrees a key and a six-digit safety code with it (PairChallenge),
// shows the request to the user ("pair-requested") and waits for the user's decision, then
// answers PairAccept (the new slot's pairing payload, sealed with the agreed key) or
// PairReject, closes the connection and records the attempt. All frames are plain.
//
// Outcomes recorded: "accepted", "rejected", "timeout", "cancelled", "server-error",
// "bad-pubkey", "discovery-off" and "rate-limited" (no reply, the connection closed).
// Limits: more than 4 passed requests from one address within 60 s are refused; the user
// has ServerTimings::pair_decision_wait (60 s) to decide. No lock is held across a
// network write or the wait.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/wire.h"
#include "sync/server/server_context.h"
#include "sync/server/server_log.h"
#include "sync/session/pair_attempt.h"

namespace vyr_core::sync {

// Runs the whole exchange on the connection and ends it; never fails.
boost::asio::awaitable<void> handle_pair_request(wire::PairRequest request, WebSocket& ws,
                                                 std::shared_ptr<SyncServerContext> ctx,
                                                 std::string peer, std::string peer_ip);

// Appends the record, first dropping the oldest while 100 or more are kept.
boost::asio::awaitable<void> record_pair_attempt(SyncSharedState& state, PairAttempt attempt);

}  // namespace vyr_core::sync
