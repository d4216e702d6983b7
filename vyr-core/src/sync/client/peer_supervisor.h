#pragma once
// The peer supervisor: one long-running task per enabled outbound peer that runs client
// sessions to it one after another and decides what happens between two of them: the
// back-off (2 s doubling to 30 s, ClientTimings; a live session lost to a failed read,
// write or ping, or to silence, is followed by the short retry delay instead), what peers.json
// records of each attempt (lastError, nextRetryAt), suspension after a broken pairing, a turn for a
// candidate endpoint heard by mDNS, and clearing stored watermarks that lie in the future.
//
// Started and aborted by the discovery supervisor, never awaited. It ends by itself only
// when its peer has left `peers`. It holds no lock while a session, timer or wake runs, and
// never two at once; every save of peers.json happens under the write lock of `peers`, its
// errors dropped (the in-memory list keeps the change).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/peers.h"
#include "runtime/locks.h"
#include "runtime/signals.h"
#include "sync/client/client_context.h"
#include "sync/discovery/mdns_endpoint_cache.h"

namespace vyr_core::sync {

// Runs one session to the peer (its host, port and watermarks taken from the record) and
// yields how it ended. The real one is run_sync_client_session; tests pass their own.
using ClientSessionRunner = std::function<boost::asio::awaitable<Result<>>(
    std::shared_ptr<SyncClientContext>, OutboundPeer)>;

// Shared by the discovery supervisor and every peer supervisor; one operation per lock.
using SharedEndpointCache = std::shared_ptr<runtime::Mutex<MdnsEndpointCache>>;

// The task body for the peer `peer_id`. `wake` (notify-one) ends the current or next wait
// at once with a fresh 2 s back-off; the discovery supervisor signals it when it hears the
// peer. After each session it publishes "peer-disconnected" or "peer-error". A permanent
// pairing failure clears nextRetryAt and then waits, idle, for the abort.
boost::asio::awaitable<void> run_peer_supervisor_loop(std::shared_ptr<SyncClientContext> context,
                                                      std::shared_ptr<runtime::Notify> wake,
                                                      SharedEndpointCache endpoint_cache,
                                                      std::string peer_id,
                                                      ClientSessionRunner run_session);
// The same with the real client session.
boost::asio::awaitable<void> run_peer_supervisor_loop(std::shared_ptr<SyncClientContext> context,
                                                      std::shared_ptr<runtime::Notify> wake,
                                                      SharedEndpointCache endpoint_cache,
                                                      std::string peer_id);

}  // namespace vyr_core::sync
