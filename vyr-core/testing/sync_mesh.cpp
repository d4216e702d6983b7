/*
 * Runs sync devices inside one process, each with its own folder, server, client and listener, and
 * joins them by links whose traffic passes through a proxy. A link stores a pairing slot on the
 * receiving device and a matching peer record on the dialling one; connecting then starts a client
 * session from that record. Pairings, peers and events live in the device's folder, so a stop
 * followed by a start resumes from what was saved. Calls that use a device's contexts need it
 * running, while clearing watermarks needs it stopped. Final contents are checked by counting each
 * event in the store.
 */
#include "sync_mesh.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "async_test.h"
#include "client_contexts.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "storage/compaction.h"
#include "storage/eventlog.h"
#include "storage/log_append.h"
#include "storage/tombstones.h"
#include "sync/client/client_session.h"
#include "sync/server/server.h"

namespace vyr_core::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `ready` until it holds; throws (failing the test) after kMeshPatience.
template <class F>
void wait_for(F ready, std::string_view what) {
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping.
  const auto until = std::chrono::steady_clock::now() + kMeshPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error(fmt::format("hung: {}", what));
    std::this_thread::sleep_for(5ms);
  }
}

// Turns a failed Result into an exception whose text starts with `what`. For Result<void> the
// return is compiled out, leaving only the check.
template <class T>
T value_or_throw(Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().render()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The outcome is dropped in both joins: callers need only know that the task has ended, and an
// aborted session is an expected end.
awaitable<void> join_task(runtime::JoinHandle<void> task) { (void)co_await task.join(); }
awaitable<void> join_session(runtime::JoinHandle<Result<>> task) { (void)co_await task.join(); }

// Returns a copy so that the read lock is released when the coroutine ends and the caller can edit
// the list freely.
awaitable<std::vector<Pairing>> copy_pairings(std::shared_ptr<sync::SyncServerContext> ctx) {
  auto list = co_await ctx->pairings->read();
  co_return *list;
}

// Replaces the whole list, so callers pass every pairing they want kept. The file is written while
// the write lock is held, which keeps memory and file in step.
awaitable<void> put_pairings(std::shared_ptr<sync::SyncServerContext> ctx,
                             std::vector<Pairing> list) {
  auto held = co_await ctx->pairings->write();
  *held = std::move(list);
  (void)value_or_throw(save_pairing_file(ctx->pairings_path, *held), "save pairings");
}

awaitable<std::vector<OutboundPeer>> copy_peers(std::shared_ptr<sync::SyncClientContext> ctx) {
  auto list = co_await ctx->peers->read();
  co_return *list;
}

// Replaces the record with `peer`'s id (the sessions' own saves go through the same lock).
awaitable<void> put_peer(std::shared_ptr<sync::SyncClientContext> ctx, OutboundPeer peer) {
  auto held = co_await ctx->peers->write();
  // Erasing before appending keeps one record per id; a replaced record moves to the end of the
  // list.
  std::erase_if(*held, [&](const OutboundPeer& p) { return p.id == peer.id; });
  held->push_back(std::move(peer));
  (void)value_or_throw(save_peer_file(ctx->peers_path, *held), "save peers");
}

// A failed load counts as an empty list only when the file does not exist, as on a device's first
// start. A file that exists but cannot be loaded throws, so damaged state is not mistaken for a
// new device.
template <class T>
std::vector<T> load_or_empty(Result<std::vector<T>> loaded, const fs::path& path) {
  if (loaded) return std::move(*loaded);
  if (!fs::exists(path)) return {};
  throw std::runtime_error(fmt::format("load {}: {}", path.string(), loaded.error().render()));
}

}  // namespace

MeshDevice::MeshDevice(fs::path dir, std::string id, runtime::Runtime& rt, const Clock& time)
    : dir_(std::move(dir)), id_(std::move(id)), rt_(rt), time_(time) {
  // Also creates the device's own folder, the parent of `blobs`.
  fs::create_directories(dir_ / "blobs");
}

// stop() throws when its wait runs out, and an exception leaving a destructor would end the test
// program.
MeshDevice::~MeshDevice() {
  try {
    stop();
  } catch (const std::exception&) {
    // A hung stop has failed the test already; the runtime's end destroys what is left.
  }
}

// Opens the store and compacts it before any context shares it, then builds the server, the client
// and, last, the listener, so a connection finds complete state. Does nothing on a running device.
void MeshDevice::start() {
  if (running()) return;
  auto log = value_or_throw(storage::event_store_open(dir_ / "events"), "open store of " + id_);
  value_or_throw(storage::event_store_open_arrivals(*log, dir_), "open arrivals of " + id_);
  storage::compact_event_logs(*log);
  auto pairings = load_or_empty(load_pairing_file(dir_ / "pairings.json"), dir_ / "pairings.json");
  server_ = std::make_shared<sync::SyncServerContext>(sync::SyncServerContext{
      .local_device_id = id_,
      .local_device_name = id_,
      .pairings_path = dir_ / "pairings.json",
      .pairings = std::make_shared<runtime::RwLock<std::vector<Pairing>>>(std::move(pairings)),
      .event_log = std::move(log),
      .clock = std::make_shared<HlcClock>(id_, std::nullopt),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(256),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(64),
      .blob_dir = dir_ / "blobs",
      .file_download_limit = std::make_shared<std::atomic<std::uint64_t>>(1'000'000),
      .blob_download_requests = runtime::BroadcastSender<sync::BlobDownloadRequest>(16),
      .status = sync::new_server_status("starting"),
      .pending_pair_requests = std::make_shared<sync::PendingPairRequests>(),
      .shared_state = sync::new_sync_shared_state(false),
      .live_registry = std::make_shared<sync::LiveConnectionRegistry>(),
      .time = &time_,
      .timings = {.liveness = kMeshLiveness},
  });
  client_ = client_context_beside(*server_, id_, dir_ / "peers.json");
  client_->timings.liveness = kMeshLiveness;
  auto peers = load_or_empty(load_peer_file(dir_ / "peers.json"), dir_ / "peers.json");
  // Each put also rewrites peers.json with the records added so far; the full list is already in
  // memory by then.
  for (OutboundPeer& p : peers) run_on(rt_, put_peer(client_, std::move(p)));
  // The same port at every start: the proxies in front of the device keep their target.
  asio::ip::tcp::acceptor acceptor(rt_.executor(), {asio::ip::make_address("127.0.0.1"), port_},
                                   true);
  // Binding to port 0 lets the system choose, so the number actually bound is read back and kept
  // for later starts.
  port_ = acceptor.local_endpoint().port();
  // A fresh signal for each start, since stop() has triggered the previous one.
  shutdown_.emplace();
  listener_ = rt_.spawn(sync::serve_listener(std::move(acceptor), server_, shutdown_->subscribe()));
}

// Abort only asks a session to end; the join waits until it has, so none still uses the client
// context afterwards.
void MeshDevice::end_sessions() {
  for (auto& [peer_id, session] : sessions_) {
    session.abort();
    (void)rt_.block_on(join_session(std::move(session)));
  }
  sessions_.clear();
}

// Sessions end first, then the listener, and only then are the contexts released, because both
// kinds of task work on them.
void MeshDevice::stop() {
  if (!running()) return;
  end_sessions();
  shutdown_->trigger();
  (void)rt_.block_on(join_task(std::move(*listener_)));
  listener_.reset();
  shutdown_.reset();
  // Taken while the server still exists. Being weak, it shows when the last owner lets go without
  // being an owner itself.
  std::weak_ptr<storage::EventLog> store = server_->event_log;
  client_.reset();
  server_.reset();
  // An append already handed to the blocking pool runs to its end: the folder is reopened
  // only once it has, so that one store at a time indexes and writes it.
  wait_for([&] { return store.expired(); }, "the store of " + id_ + " released");
}

// Returns the new slot's secret, which the dialling side must store in its peer record. It is
// copied out before the pairing is moved into the list.
std::string MeshDevice::add_slot(const std::string& slot_id) {
  Pairing p = new_pairing_slot(slot_id);
  p.id = slot_id;
  std::string secret = p.secretB64;
  auto list = run_on(rt_, copy_pairings(server_));
  list.push_back(std::move(p));
  run_on(rt_, put_pairings(server_, std::move(list)));
  return secret;
}

// Returns the new secret, or an empty string when no slot has this id.
std::string MeshDevice::reissue_slot(const std::string& slot_id) {
  auto list = run_on(rt_, copy_pairings(server_));
  std::string secret;
  for (Pairing& p : list) {
    if (p.id != slot_id) continue;
    reissue_pairing_secret(p);
    secret = p.secretB64;
  }
  run_on(rt_, put_pairings(server_, std::move(list)));
  return secret;
}

void MeshDevice::set_peer(const OutboundPeer& peer) { run_on(rt_, put_peer(client_, peer)); }

// Works on a copy of the list, so moving the match out leaves the stored record untouched.
std::optional<OutboundPeer> MeshDevice::peer(const std::string& peer_id) {
  for (OutboundPeer& p : run_on(rt_, copy_peers(client_)))
    if (p.id == peer_id) return std::move(p);
  return std::nullopt;
}

// Edits the files directly, which the next start() loads. A running device holds its own lists in
// memory and would write the old cursors back at its next save.
void MeshDevice::clear_watermarks() {
  if (running()) throw std::logic_error("clear_watermarks on a running device");
  auto pairings = load_or_empty(load_pairing_file(dir_ / "pairings.json"), dir_ / "pairings.json");
  auto peers = load_or_empty(load_peer_file(dir_ / "peers.json"), dir_ / "peers.json");
  clear_sync_cursors(pairings, peers);
  value_or_throw(save_pairing_file(dir_ / "pairings.json", pairings), "save pairings");
  value_or_throw(save_peer_file(dir_ / "peers.json", peers), "save peers");
}

// The event is announced on the bus only after the append reports it stored; a false result throws
// just as an error does.
void MeshDevice::record(const ChatEventWire& event) {
  if (!value_or_throw(storage::event_log_append(*server_->event_log, event), "record"))
    throw std::runtime_error("record: not stored: " + event.eventId);
  (void)server_->event_bus.send(event);
}

// The device must be running. A caller that keeps this pointer through stop() holds the store
// open, and stop() throws once its patience runs out.
std::shared_ptr<storage::EventLog> MeshDevice::store() const { return server_->event_log; }

// Leaves an unfinished session alone. A finished one is joined and erased first, because emplace
// would not replace an entry under the same key.
void MeshDevice::dial(const std::string& peer_id) {
  auto it = sessions_.find(peer_id);
  if (it != sessions_.end()) {
    if (!it->second.is_finished()) return;
    (void)rt_.block_on(join_session(std::move(it->second)));
    sessions_.erase(it);
  }
  auto record = peer(peer_id);
  if (!record) throw std::logic_error(id_ + " has no peer " + peer_id);
  // The session starts from the record as stored now: its watermarks are the last ones saved.
  sessions_.emplace(peer_id, rt_.spawn(sync::run_sync_client_session(client_, *record)));
}

void MeshDevice::hang_up(const std::string& peer_id) {
  auto it = sessions_.find(peer_id);
  if (it == sessions_.end()) return;
  it->second.abort();
  (void)rt_.block_on(join_session(std::move(it->second)));
  sessions_.erase(it);
}

// True from dial() until the session's task ends, whether or not the other side has accepted it.
bool MeshDevice::dialling(const std::string& peer_id) {
  auto it = sessions_.find(peer_id);
  return it != sessions_.end() && !it->second.is_finished();
}

Mesh::Mesh() : rt({.worker_threads = 4, .blocking_threads = 4}) {}

// Each device is stopped in its own try block, so one that hangs does not keep the rest from
// stopping. The proxies go last, after the sessions that run through them.
Mesh::~Mesh() {
  for (auto& d : devices) {
    try {
      d->stop();
    } catch (const std::exception&) {
      // Reported by the step that hung.
    }
  }
  links.clear();
}

// The folder path is built before `id` is moved away. The returned reference survives later
// additions, since the vector holds pointers to the devices.
MeshDevice& Mesh::add_device(std::string id) {
  auto dir = dir_ / id;
  devices.push_back(std::make_unique<MeshDevice>(std::move(dir), std::move(id), rt, clock));
  devices.back()->start();
  return *devices.back();
}

// Both devices must be running. Linking device "a" to "b" puts slot "slot-a" on b and peer "b" on
// a, with the same secret; the peer's port is the proxy's, so the link can be disturbed. Nothing
// is dialled until connect().
MeshLink& Mesh::link(MeshDevice& from, MeshDevice& to) {
  auto l = std::make_unique<MeshLink>();
  l->from = &from;
  l->to = &to;
  l->slot_id = "slot-" + from.id();
  l->proxy = std::make_unique<TcpProxy>(to.port());
  OutboundPeer peer;
  peer.id = to.id();
  peer.label = to.id();
  peer.host = "127.0.0.1";
  peer.port = l->proxy->port();
  peer.secretB64 = to.add_slot(l->slot_id);
  peer.createdAt = clock.wall_ms();
  from.set_peer(peer);
  links.push_back(std::move(l));
  return *links.back();
}

void Mesh::connect(MeshLink& l) {
  if (!l.from->running() || !l.to->running()) return;
  l.from->dial(l.to->id());
}

void Mesh::disconnect(MeshLink& l) {
  if (l.from->running()) l.from->hang_up(l.to->id());
}

// Sets no flag, unlike freeze() and refuse(), whose state lasts until thaw().
void Mesh::cut(MeshLink& l) { l.proxy->cut(); }

void Mesh::freeze(MeshLink& l) {
  l.proxy->freeze();
  l.frozen = true;
}

void Mesh::refuse(MeshLink& l) {
  l.proxy->refuse();
  l.refused = true;
}

void Mesh::thaw(MeshLink& l) {
  l.proxy->resume();
  l.frozen = false;
  l.refused = false;
}

// The session is ended even when a stopped device then prevents the new secret. Otherwise both
// ends get it, and the rest of the peer record, watermarks included, is kept.
void Mesh::reissue(MeshLink& l) {
  disconnect(l);
  if (!l.to->running() || !l.from->running()) return;
  const std::string secret = l.to->reissue_slot(l.slot_id);
  auto record = l.from->peer(l.to->id());
  record->secretB64 = secret;
  l.from->set_peer(*record);
}

// The device's outgoing sessions are not dialled again; that takes another connect().
void Mesh::restart(MeshDevice& d) {
  d.stop();
  d.start();
}

// Asks the receiving server, not the dialling session. The running checks come first because a
// stopped device has no server to ask.
bool Mesh::connected(const MeshLink& l) const {
  return l.to->running() && l.from->running() &&
         l.to->server()->live_registry->contains(l.from->id());
}

// Counts above 1 reveal an event stored twice. The message ids form a set, so a message created
// and then edited adds two events but one id. The first read error ends the whole reading.
Result<StoreContents> read_store_contents(storage::EventLog& log) {
  auto chats = storage::event_log_list_chat_ids(log);
  if (!chats) return std::unexpected(std::move(chats.error()));
  StoreContents out;
  for (const std::string& chat : *chats) {
    auto events = storage::event_log_read_chat(log, chat);
    if (!events) return std::unexpected(std::move(events.error()).context("read chat " + chat));
    for (const ChatEventWire& e : *events) {
      ++out.count_by_event[e.eventId];
      if (e.type == "MessageCreated" || e.type == "MessageEdited") {
        const json::Value* id = e.payload.find("id");
        if (id && id->is_string()) out.messages_in_logs.insert(id->as_string());
      }
    }
  }
  // A start's compaction moves a deletion out of its chat's log into the graveyard: held
  // there, it is held once.
  auto graveyard = storage::message_graveyard_read(log.events_dir());
  if (!graveyard) return std::unexpected(std::move(graveyard.error()).context("read graveyard"));
  // try_emplace leaves an existing count alone: an event found twice in the logs stays at 2, and
  // one held only in the graveyard gets 1.
  for (const MessageTombstoneRecord& r : *graveyard) out.count_by_event.try_emplace(r.eventId, 1);
  return out;
}

}  // namespace vyr_core::testing
