#pragma once
// Devices synced over loopback in one process, for tests of what reaches whom whatever the
// network and the users do. Each device is a data folder of its own (events/, pairings.json,
// peers.json) with a store, clock, bus, sync server and client of its own, as the desktop is
// one; a restart drops them all and reopens the folder from disk (its arrival journal too),
// compacting as a start-up does. Each link (one device dialling another through one pairing slot)
// runs through a TcpProxy of its own, which cuts, freezes and refuses it.
//
// All devices share one runtime and one wall clock (the stamps' `now`; a test moves it or
// stamps events earlier). Control calls come from the test's thread, one at a time; each
// returns once its effect is in place, or fails the calling test after kMeshPatience.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "sync/client/client_context.h"
#include "sync/server/server_context.h"
#include "sync/session/liveness.h"
#include "tcp_proxy.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::testing {

// How long a step of the mesh (a start, a stop, a connection) may take before it counts as
// hung; far beyond what any takes on a loaded machine.
inline constexpr std::chrono::seconds kMeshPatience{60};
// Each side pings every half second and ends a session silent for two seconds: a frozen
// link's sessions end as a sleeping laptop's would, only sooner.
inline constexpr sync::LivenessTimings kMeshLiveness{
    .tick = std::chrono::milliseconds(500),
    .silent_ticks = 4,
    .probe_deadline = std::chrono::milliseconds(500),
    .retry_delay = std::chrono::milliseconds(100)};

class MeshDevice {
 public:
  MeshDevice(std::filesystem::path dir, std::string id, runtime::Runtime& rt, const Clock& time);
  ~MeshDevice();
  MeshDevice(const MeshDevice&) = delete;
  MeshDevice& operator=(const MeshDevice&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }
  bool running() const { return server_ != nullptr; }
  // Its listening port, the same across restarts (0 before the first start).
  unsigned short port() const { return port_; }

  // Opens the folder (compacting its logs), builds the contexts and listens. Nothing of
  // the device's runs before this.
  void start();
  // Ends every session of the device (both ways) and its listener, and waits until nothing
  // holds its store any more, so that the next start is the only opener of the folder.
  void stop();

  // Adds a pairing slot for a device that will dial this one; its secret.
  std::string add_slot(const std::string& slot_id);
  // A new secret for the slot (its claim dropped), saved; the new secret.
  std::string reissue_slot(const std::string& slot_id);
  // Sets (adding when new) the record of the peer it dials, saved to peers.json.
  void set_peer(const OutboundPeer& peer);
  std::optional<OutboundPeer> peer(const std::string& peer_id);
  // Clears every watermark of its pairings and peers, as a restore does first. Stopped only.
  void clear_watermarks();

  // Stores the event as this device's recording does (appended durably, then published).
  void record(const ChatEventWire& event);
  std::shared_ptr<storage::EventLog> store() const;
  std::shared_ptr<sync::SyncServerContext> server() const { return server_; }
  std::shared_ptr<sync::SyncClientContext> client() const { return client_; }

  // Its outbound sessions, by the peer dialled.
  void dial(const std::string& peer_id);
  void hang_up(const std::string& peer_id);
  bool dialling(const std::string& peer_id);

 private:
  void end_sessions();

  std::filesystem::path dir_;
  std::string id_;
  runtime::Runtime& rt_;
  const Clock& time_;
  unsigned short port_ = 0;
  std::shared_ptr<sync::SyncServerContext> server_;
  std::shared_ptr<sync::SyncClientContext> client_;
  std::optional<runtime::ShutdownSignal> shutdown_;
  std::optional<runtime::JoinHandle<void>> listener_;
  std::map<std::string, runtime::JoinHandle<Result<>>> sessions_;
};

// One device dialling another through a pairing slot of the dialled one, over a proxy.
struct MeshLink {
  MeshDevice* from = nullptr;
  MeshDevice* to = nullptr;
  std::string slot_id;
  std::unique_ptr<TcpProxy> proxy;
  bool frozen = false;
  bool refused = false;
};

class Mesh {
 public:
  Mesh();
  ~Mesh();

  MeshDevice& add_device(std::string id);
  // Pairs `from` with `to` (a slot on `to`, a peer record on `from`) through a new proxy.
  MeshLink& link(MeshDevice& from, MeshDevice& to);

  void connect(MeshLink& l);
  void disconnect(MeshLink& l);
  void cut(MeshLink& l);
  // Stops forwarding both ways, or refuses new connections; thaw() lifts both. A frozen
  // link's sessions end by their own silence bound (kMeshLiveness), or go on when the thaw
  // comes first.
  void freeze(MeshLink& l);
  void refuse(MeshLink& l);
  void thaw(MeshLink& l);
  void reissue(MeshLink& l);
  void restart(MeshDevice& d);
  // Whether `to` holds a live session with `from` over this link.
  bool connected(const MeshLink& l) const;

  ManualClock clock;
  runtime::Runtime rt;
  std::vector<std::unique_ptr<MeshDevice>> devices;
  std::vector<std::unique_ptr<MeshLink>> links;

 private:
  TempDir dir_;
};

// What a store holds, read through its own readers: every log's events and the message
// graveyard's records, by event id, with how many times each occurs.
struct StoreContents {
  std::map<std::string, std::size_t> count_by_event;
  // Message ids named by an event of a chat log (tombstones of the graveyard not counted).
  std::set<std::string> messages_in_logs;
};
Result<StoreContents> read_store_contents(storage::EventLog& log);

}  // namespace vyr_core::testing
