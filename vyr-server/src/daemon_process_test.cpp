// The daemon as the operator runs it: a child process on port 0 over a temporary data
// folder, paired from another process, synced with a test peer, driven by its console and
// stopped by Ctrl+C.
#include <csignal>
#include <optional>
#include <regex>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "json/read.h"
#include "pairings.h"
#include "peers.h"
#include "storage/eventlog.h"
#include "sync_test_peer.h"
#include "temp_dir.h"
#include "test_process.h"

namespace vyr_server {
namespace {

using testing::Child;
using testing::run_server_cli;
using vyr_core::ChatEventWire;
using vyr_core::now_unix_ms;
using vyr_core::testing::awaitable;
using vyr_core::testing::read_text;
using vyr_core::testing::run_on;
using vyr_core::testing::TempDir;
using vyr_core::testing::TestPeer;
using vyr_core::testing::write_text;
namespace stdfs = std::filesystem;
namespace sync = vyr_core::sync;
namespace wire = vyr_core::sync::wire;

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    write_text(dir / "config.toml", "data_dir = \"" + data().string() + "\"\nport = 0\n");
  }
  stdfs::path data() const { return dir / "data"; }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--config", (dir / "config.toml").string()});
    return more;
  }
  std::unique_ptr<Child> start() {
    auto child = std::make_unique<Child>(args(), dir.path());
    EXPECT_TRUE(child->wait_stderr_contains("vyr-server up. Type 'help'")) << child->err();
    EXPECT_TRUE(child->wait_stderr_contains("sync server listening on ")) << child->err();
    std::smatch m;
    const std::string err = child->err();
    EXPECT_TRUE(std::regex_search(err, m, std::regex("sync server listening on [^\\n]*:(\\d+)\\n")))
        << err;
    port = static_cast<unsigned short>(std::stoi(m[1]));
    return child;
  }
  // A new slot made by the admin command in its own process; its secret.
  std::string pair(const std::string& name) {
    auto r = run_server_cli(args({"pair", "-n", name}), dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return vyr_core::json::parse_json(r.out)->find("secret")->as_string();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  TempDir dir;
  unsigned short port = 0;
  vyr_core::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

awaitable<std::string> next_event_id(TestPeer& peer) {
  for (;;) {
    auto m = co_await peer.read_sealed();
    if (auto* e = std::get_if<wire::Event>(&m)) co_return e->event.find("eventId")->as_string();
  }
}

ChatEventWire event_now(std::string id, std::string origin) {
  return vyr_core::testing::test_event("chat-1", std::move(id),
                                       vyr_core::testing::stamp(now_unix_ms(), 0, origin), origin);
}

awaitable<void> sync_both_ways(unsigned short port, std::string secret_a, std::string secret_b) {
  auto ex = co_await boost::asio::this_coro::executor;
  TestPeer a(ex);
  co_await a.join(port, secret_a, "phone-a");
  const ChatEventWire e1 = event_now("e1", "phone-a");
  {
    const sync::WireMessage sent = vyr_core::testing::event_message_of(e1);
    co_await a.send_sealed(sent);
  }
  auto ack = co_await a.read_sealed_as<wire::Ack>();
  EXPECT_EQ(ack.upToHlc, e1.hlc);

  TestPeer b(ex);
  co_await b.join(port, secret_b, "phone-b");
  EXPECT_EQ(co_await next_event_id(b), "e1");  // what a sent reaches b
  co_await b.close();
  // Closed, not dropped: a later join as phone-a must not meet this session still live.
  co_await a.close();
}

TEST_F(DaemonTest, PairedPeersSyncAndARevokeEndsTheSession) {
  auto daemon = start();
  const std::string secret_a = pair("Phone A");
  const std::string secret_b = pair("Phone B");
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (2 pairing(s))"))
      << daemon->err();
  run_on(rt, sync_both_ways(port, secret_a, secret_b));

  // Revoke a, while connected, from another process: its session ends with the reason.
  auto slots = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
  EXPECT_EQ(slots[0].phoneId, "phone-a");  // the session's binding was saved
  auto revoked = run_on(rt, [](unsigned short port, std::string secret, Child& daemon,
                               std::vector<std::string> revoke_args, stdfs::path app)
                                -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The server drops the first session's identity just after that session's close
    // completes; a join in that moment is refused as a duplicate, so it is tried again.
    std::optional<TestPeer> joined;
    for (int attempt = 0; !joined; ++attempt) {
      joined.emplace(ex);
      bool collided = false;
      try {
        co_await joined->join(port, secret, "phone-a");
      } catch (const std::exception& e) {
        if (attempt == 20 || !std::string_view(e.what()).contains("identity_collision")) throw;
        collided = true;
      }
      if (collided) {
        joined.reset();
        boost::asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    }
    TestPeer& a = *joined;
    auto r = run_server_cli(revoke_args, app);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    (void)daemon;
    for (;;) {
      auto m = co_await a.read_sealed();
      if (auto* e = std::get_if<wire::Error>(&m)) co_return e->code;
    }
  }(port, secret_a, *daemon, args({"revoke", "--id", slots[0].id}), dir.path()));
  EXPECT_EQ(revoked, "pairing_revoked");

  // The revoke survived every save the sessions made meanwhile.
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (1 pairing(s))"));
  auto left = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].label, "Phone B");

  daemon->signal(SIGINT);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->err();
  EXPECT_TRUE(daemon->wait_stderr_contains("shutting down"));
}

awaitable<std::vector<std::string>> stream_events(unsigned short port, std::string secret,
                                                  int n) {
  TestPeer a(co_await boost::asio::this_coro::executor);
  co_await a.join(port, secret, "phone-a");
  std::vector<std::string> acked;
  for (int i = 0; i < n; ++i) {
    const ChatEventWire e = event_now("s" + std::to_string(i), "phone-a");
    {
      const sync::WireMessage sent = vyr_core::testing::event_message_of(e);
      co_await a.send_sealed(sent);
    }
    auto ack = co_await a.read_sealed_as<wire::Ack>();
    if (ack.upToHlc == e.hlc) acked.push_back(e.eventId);
  }
  co_return acked;
}

TEST_F(DaemonTest, CtrlCLosesNothing) {
  auto daemon = start();
  const std::string secret = pair("Phone A");
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (1 pairing(s))"));
  const std::string identity = read_text(data() / "identity.json");
  auto acked = run_on(rt, stream_events(port, secret, 40));
  ASSERT_EQ(acked.size(), 40u);
  daemon->signal(SIGINT);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // After a restart every acknowledged event is there, and the files read.
  auto again = start();
  auto store = vyr_core::storage::event_store_open(data() / "events");
  ASSERT_TRUE(store);
  auto events = vyr_core::storage::event_log_read_chat(**store, "chat-1");
  ASSERT_TRUE(events);
  std::set<std::string> stored;
  for (const auto& e : *events) stored.insert(e.eventId);
  for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << id;
  EXPECT_TRUE(vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json")));
  EXPECT_EQ(read_text(data() / "identity.json"), identity);
  again->signal(SIGTERM);
  EXPECT_TRUE(again->wait_exit());
}

TEST_F(DaemonTest, ConsoleScript) {
  auto daemon = start();
  daemon->write_stdin(
      "\n   \nHELP extra\nPAIR Kitchen  Big Tablet\npair\nFrobnicate\ndownload\n"
      "download " + std::string(63, 'a') + "\ndownload " + std::string(63, 'a') + "A\n"
      "download " + std::string(64, 'a') + "\nreplace\nrevoke\npeers\n");
  ASSERT_TRUE(daemon->wait_stdout_contains("No outbound peers.")) << daemon->err();
  // Standard error is its own pipe: the last error line may arrive after the last output.
  ASSERT_TRUE(daemon->wait_stderr_contains("error: usage: revoke <pairing-id>\n")) << daemon->err();
  auto slots = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].label, "Kitchen  Big Tablet");
  EXPECT_EQ(slots[1].label, "Phone");
  const std::string err = daemon->err();
  // Each pair reloads at once; the watcher may add its own line for the same text later.
  EXPECT_GE(count(err, "pairing registry reloaded"), 2u);
  for (const std::string line :
       {"error: unknown command 'Frobnicate'; type 'help'\n", "error: usage: download <file-hash>\n",
        "error: usage: download <64-character-lowercase-hash>\n",
        "error: no connected device can provide the file\n",
        "error: usage: replace <pairing-id>\n", "error: usage: revoke <pairing-id>\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(count(err, "error: usage: download <64-character-lowercase-hash>\n"), 2u);
  const std::string out = daemon->out();
  EXPECT_TRUE(out.starts_with("Server commands:\n  pair [name]       Create and activate")) << out;

  daemon->write_stdin("stop\n");
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DaemonTest, ClosedStdinKeepsRunningUntilCtrlC) {
  auto daemon = start();
  daemon->close_stdin();
  EXPECT_FALSE(daemon->wait_exit(std::chrono::milliseconds(300)));
  daemon->signal(SIGINT);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << daemon->err();
}

TEST_F(DaemonTest, StartUpFailures) {
  write_text(dir / "file", "");
  write_text(dir / "config.toml", "data_dir = \"" + (dir / "file" / "data").string() + "\"\n");
  auto r = run_server_cli(args(), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: create data dir " + (dir / "file" / "data").string() + ": "),
            std::string::npos)
      << r.err;

  // A Pear mode with no paths in the file takes the executable's worker paths: here the
  // runtime is named (missing) and the bundle comes from the default.
  write_text(dir / "config.toml", "data_dir = \"" + data().string() +
                                      "\"\nport = 0\nsync_transport_mode = \"pearPreferred\"\n"
                                      "pear_runtime_path = \"/nonexistent/bare\"\n");
  r = run_server_cli(args(), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: start Pear runtime /nonexistent/bare with bundle /"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("/pear-sidecar/vyr-pear-sidecar.bundle: "), std::string::npos) << r.err;
}

// The stand-in worker fails before it is ready: start-up ends with its outcome, the worker
// was told to stop, and no key file is left.
TEST_F(DaemonTest, AFailingWorkerEndsStartUp) {
  write_text(dir / "config.toml", "data_dir = \"" + data().string() +
                                      "\"\nport = 0\nsync_transport_mode = \"pearOnly\"\n"
                                      "pear_runtime_path = \"node\"\n"
                                      "pear_bundle_path = \"" VYR_FAKE_PEAR_WORKER "\"\n");
  struct Case {
    std::string mode, line;
  };
  for (const Case& c : std::vector<Case>{
           {"error", "error: fake worker failed\n"},
           {"stopped", "error: Pear worker stopped during startup\n"},
       }) {
    const stdfs::path record = dir / ("stdin-" + c.mode);
    Child child(args(), dir.path(),
                {"FAKE_PEAR_MODE=" + c.mode, "FAKE_PEAR_RECORD=" + record.string()});
    auto r = testing::finish(child);
    EXPECT_EQ(r.exit_code, 1) << c.mode;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.mode << ": " << r.err;
    EXPECT_FALSE(stdfs::exists(data() / "pear-public-key.txt")) << c.mode;
    EXPECT_NE(read_text(record).find("{\"type\":\"stop\"}"), std::string::npos) << c.mode;
  }
}

}  // namespace
}  // namespace vyr_server
