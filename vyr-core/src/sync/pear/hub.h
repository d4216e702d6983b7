#pragma once
// The hub of one running worker: it routes the worker's connection events to waiting
// outbound connects and to live connections, and bridges connections that remote peers
// open to the local sync server. One hub per started worker, shared by its router, the
// client sessions and the bridge tasks.
//
// Tables, each behind its own lock, each taken for one change and never two at once:
//   pending_connects  key -> the waiting connect's reply slot and its frame queue
//   connections       connection id -> the sending end of its frame queue (256 texts)
//   allowed_keys      keys of every outbound connect so far, sent whole in "allow"
//
// The router reads the worker's events through a bounded queue and handles one at a time:
//   connected, client  the waiting connect for the key gets the id, and its frame queue is
//                      registered under the id before the next event, so no frame is lost;
//                      no waiting connect (or one that gave up): "close" for the id
//   connected, remote  a frame queue is registered and an inbound bridge started
//   frame              decoded (canonical base64 of UTF-8) into the id's queue, waiting for
//                      room; undecodable or unknown ids are dropped
//   disconnected       the id's entry is removed; its queue ends after the queued texts
// A run of frames of one id is queued together (up to 32 texts or 64 KiB), before the
// router waits for its next event or routes an event of another kind or id.
// It ends when the worker's output ends, releasing its share of the hub.
//
// Inbound connections are accepted whatever the key: the sync server's pairing handshake
// authenticates them as it does a LAN peer. "allow" limits only outbound connects.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "profile/peer_checks.h"
#include "runtime/locks.h"
#include "runtime/queue.h"
#include "runtime/signals.h"
#include "sync/pear/connector.h"
#include "sync/pear/worker.h"

namespace vyr_core::sync::pear {

inline constexpr std::size_t kFrameQueueCapacity = 256;

struct PendingConnect {
  std::uint64_t attempt = 0;  // tells a connect's own entry from a later one's
  runtime::OneshotSender<std::string> reply;
  runtime::QueueSender<std::string> frames;
};

class PearHub final : public PearConnector, public std::enable_shared_from_this<PearHub> {
 public:
  PearHub(std::shared_ptr<PearWorker> w, std::string url, PearTimings t)
      : worker(std::move(w)), local_sync_url(std::move(url)), timings(t) {}

  const std::shared_ptr<PearWorker> worker;
  const std::string local_sync_url;  // "ws://127.0.0.1:{port}/sync"
  const PearTimings timings;
  runtime::Mutex<std::map<std::string, PendingConnect>> pending_connects;
  runtime::Mutex<std::map<std::string, runtime::QueueSender<std::string>>> connections;
  runtime::Mutex<std::set<std::string>> allowed_keys;
  std::atomic<std::uint64_t> next_attempt{1};

  boost::asio::awaitable<Result<std::string>> connect_via_pear(std::string key) override;
};

// Builds the hub, attaches its router to the worker's output and starts the router.
std::shared_ptr<PearHub> spawn_pear_event_router(std::shared_ptr<PearWorker> worker,
                                                 std::string local_sync_url,
                                                 PearTimings timings = {});

// The key form lives with the pairing checks, which sit below the transport.
using vyr_core::is_valid_pear_public_key;

// "ws://127.0.0.1:{port}/sync" with the port of the sync server's bound address
// ("a.b.c.d:port" or "[v6]:port"), or `fallback_port` when there is none or it holds no
// port other than 0.
std::string local_sync_url(const std::optional<std::string>& server_addr,
                           std::uint16_t fallback_port);

}  // namespace vyr_core::sync::pear
