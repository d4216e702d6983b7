#pragma once
// The discovery supervisor: one task per process that keeps exactly one peer supervisor
// running for every enabled outbound peer, and browses mDNS for paired devices.
//
// Reconciles at start and after every wake-up (a peers_changed signal, a browse event):
// a peer whose host, port or secret changed, or that was disabled or deleted, has its
// supervisor aborted (not awaited) and, when still enabled, a new one started. A paired
// device heard on the network gets lastDiscoveredAt (at most once a minute) and a wake of
// its supervisor; heard elsewhere than its configured endpoint, it becomes a candidate in
// the endpoint cache, which this task owns. What mDNS reports is untrusted: a service
// without a UTF-8 deviceId of a known peer, with port 0 or without an address is ignored
// without a log, and a candidate becomes the configured endpoint only after the session's
// Welcome. Without a responder or browse the task supervises peers alone, silently.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/shutdown.h"
#include "runtime/signals.h"
#include "sync/client/client_context.h"
#include "sync/client/peer_supervisor.h"
#include "sync/discovery/mdns.h"

namespace vyr_core::sync {

struct DiscoveryDeps {
  MdnsResponderFactory make_responder = create_mdns_responder;
  ClientSessionRunner run_session;     // empty: the real client session
  SharedEndpointCache endpoint_cache;  // empty: a new one
};

// The desktop's and command line's task: ends on `shutdown`, aborting every peer
// supervisor and logging "peer supervisor stopped". `peers_changed` means: reconcile now.
boost::asio::awaitable<void> run_mdns_peer_supervisor(
    std::shared_ptr<SyncClientContext> ctx, std::shared_ptr<runtime::Notify> peers_changed,
    runtime::Shutdown shutdown);

// The daemon's task: the same supervisor for the life of the process.
boost::asio::awaitable<void> run_server_peer_discovery(
    std::shared_ptr<SyncClientContext> ctx, std::shared_ptr<runtime::Notify> peers_changed);

// run_mdns_peer_supervisor with its collaborators given.
boost::asio::awaitable<void> run_discovery_supervisor(
    std::shared_ptr<SyncClientContext> ctx, std::shared_ptr<runtime::Notify> peers_changed,
    runtime::Shutdown shutdown, DiscoveryDeps deps);

}  // namespace vyr_core::sync
