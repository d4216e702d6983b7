// A line-driven driver of the sync service announcement and the discovery supervisor, for
// the two-namespace mDNS script. Commands on stdin, one reply line each on stdout:
//   announce <host> <port> <deviceId>   -> "announced <fullname>" | "error <text>"
//   reannounce <host> <port>            -> "reannounced" | "error <text>"
//   release                             -> "released"
//   supervise <peerId> <host> <port>    -> "supervising"; later "session <id> <host>:<port>"
//                                          for every session the supervisor starts
//   discovered <peerId>                 -> "discovered yes" | "discovered no"
//   quit
// Sessions are not run: each attempt is printed and ends with an error, and back-offs are
// long, so every attempt after the first is a wake.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "log.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "supervisor_fixture.h"
#include "sync/client/discovery_supervisor.h"
#include "sync/discovery/mdns_announcement.h"

namespace {

using namespace vyr_core;
using namespace std::chrono_literals;
namespace vt = vyr_core::testing;

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

boost::asio::awaitable<Result<>> print_session(std::shared_ptr<sync::SyncClientContext>,
                                               OutboundPeer peer) {
  say("session " + peer.id + " " + peer.host + ":" + std::to_string(peer.port));
  co_return fail("not run by the probe");
}

boost::asio::awaitable<bool> was_discovered(vt::SupervisorWorld& w, std::string id) {
  auto p = co_await w.peer(std::move(id));
  co_return p && p->lastDiscoveredAt.has_value();
}

}  // namespace

int main() {
  // SPDLOG_LEVEL=vyr_core::sync::mdns=debug shows the responder's own log when a check fails.
  log::init_from_env();
  runtime::Runtime rt{{.worker_threads = 2}};
  std::optional<sync::MdnsAnnouncement> slot;
  std::string device_id;
  std::optional<vt::SupervisorWorld> world;
  runtime::ShutdownSignal signal;
  std::optional<runtime::JoinHandle<void>> supervisor;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b, c;
    in >> cmd >> a >> b >> c;
    if (cmd == "announce" || cmd == "reannounce") {
      if (cmd == "announce") device_id = c;
      auto port = static_cast<std::uint16_t>(std::stoi(b));
      auto r = sync::reannounce_sync_service_mdns(slot, a, port, device_id, "request");
      if (!r)
        say("error " + r.error().render());
      else
        say(cmd == "announce" ? "announced " + slot->fullname : "reannounced");
    } else if (cmd == "release") {
      if (slot) {
        auto daemon = slot->daemon;
        sync::release_mdns_announcement(*slot);
        if (daemon) daemon->wait_ended(2s);
        slot.reset();
      }
      say("released");
    } else if (cmd == "supervise" && !world) {
      world.emplace(std::vector<OutboundPeer>{vt::test_outbound_peer(
                        a, b, static_cast<std::uint16_t>(std::stoi(c)))},
                    1000s);
      sync::DiscoveryDeps deps;
      deps.run_session = print_session;
      supervisor = rt.spawn(sync::run_discovery_supervisor(
          world->ctx, std::make_shared<runtime::Notify>(), signal.subscribe(), std::move(deps)));
      say("supervising");
    } else if (cmd == "discovered" && world) {
      auto r = rt.block_on(was_discovered(*world, a));
      say(std::string("discovered ") + (r && *r ? "yes" : "no"));
    } else if (cmd == "quit") {
      break;
    } else {
      say("error unknown command");
    }
  }
  if (slot) sync::release_mdns_announcement(*slot);
  if (supervisor) {
    signal.trigger();
    (void)rt.block_on(supervisor->join());
  }
  return 0;
}
