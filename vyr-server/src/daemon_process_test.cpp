// The daemon as the operator runs it: a child process on port 0 over a temporary data
// folder, paired from another process, synced with a test peer, driven by its console and
// stopped by Ctrl+C.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "bytes.h"
#include "chat_events.h"
#include "file_modes.h"
#include "json/read.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "records/message.h"
#include "speech/whisper_platform.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/discovery/mdns.h"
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
  auto revoked =
      run_on(rt,
             [](unsigned short port, std::string secret, Child& daemon,
                std::vector<std::string> revoke_args, stdfs::path app) -> awaitable<std::string> {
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
                   if (attempt == 20 || !std::string_view(e.what()).contains("identity_collision"))
                     throw;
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

// The phone acknowledges a new stamp again and again, so the daemon saves pairings.json
// over and over; meanwhile other processes revoke slots and add one. The daemon's saves
// must land on top of those changes, never put the old list back.
struct Acknowledged {
  int count = 0;
  std::optional<vyr_core::HlcTimestamp> last;
};

awaitable<Acknowledged> acknowledge_until(unsigned short port, std::string secret,
                                          const std::atomic<bool>& admin_done) {
  TestPeer b(co_await boost::asio::this_coro::executor);
  co_await b.join(port, secret, "phone-b");
  Acknowledged r;
  // Past the last admin command by more than a watcher tick, so that a save made before
  // the watcher adopted the file would be caught.
  std::optional<std::chrono::steady_clock::time_point> until;
  for (int i = 0; !until || std::chrono::steady_clock::now() < *until; ++i) {
    if (!until && admin_done) until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto upto = vyr_core::testing::stamp(now_unix_ms(), i, "server-node");
    {
      const sync::WireMessage ack = wire::Ack{upto};
      co_await b.send_sealed(ack);
    }
    // Frames are handled in order: the reply to this event means the acknowledgement
    // before it was handled (and saved).
    const ChatEventWire e = event_now("r" + std::to_string(i), "phone-b");
    {
      const sync::WireMessage sent = vyr_core::testing::event_message_of(e);
      co_await b.send_sealed(sent);
    }
    (void)co_await b.read_sealed_as<wire::Ack>();
    ++r.count;
    r.last = upto;
  }
  co_await b.close();
  co_return r;
}

TEST_F(DaemonTest, ARevokeRacingAcknowledgementSavesIsNeverUndone) {
  auto daemon = start();
  pair("Phone A");
  const std::string secret_b = pair("Phone B");
  for (int i = 0; i < 4; ++i) pair("Spare " + std::to_string(i));
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (6 pairing(s))"))
      << daemon->err();
  std::vector<std::string> spares;
  const auto made = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
  for (const auto& p : made) {
    if (p.label.starts_with("Spare")) spares.push_back(p.id);
  }
  ASSERT_EQ(spares.size(), 4u);

  std::atomic<bool> admin_done = false;
  std::thread admin([&] {
    for (const auto& id : spares) {
      auto r = run_server_cli(args({"revoke", "--id", id}), dir.path());
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    auto r = run_server_cli(args({"pair", "-n", "Late"}), dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    admin_done = true;
  });
  Acknowledged acked;
  try {
    acked = run_on(rt, acknowledge_until(port, secret_b, admin_done));
  } catch (...) {
    admin.join();
    throw;
  }
  admin.join();
  EXPECT_GT(acked.count, 20) << "too few saves to race with";

  // The last acknowledgement's save lands after the test's send: wait for it.
  std::vector<vyr_core::Pairing> left;
  const auto until = std::chrono::steady_clock::now() + testing::kChildLimit;
  do {
    left = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
    if (left.size() == 3 && left[1].lastSentToPhoneHlc == acked.last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  std::vector<std::string> labels;
  for (const auto& p : left) labels.push_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Phone A", "Phone B", "Late"}));
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[1].lastSentToPhoneHlc, acked.last);  // and the daemon's saves went on

  daemon->write_stdin("stop\n");
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->err();
}

awaitable<std::vector<std::string>> stream_events(unsigned short port, std::string secret, int n) {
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
  // Files the daemon keeps beside the logs, there before it starts.
  stdfs::create_directories(data());
  write_text(data() / "pear-seed.txt", std::string(64, '7') + "\n");
  write_text(data() / "peers.json", "{\"peers\":[]}");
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
  EXPECT_TRUE(vyr_core::peer_file_from_json_str(read_text(data() / "peers.json")));
  EXPECT_EQ(read_text(data() / "pear-seed.txt"), std::string(64, '7') + "\n");
  EXPECT_EQ(read_text(data() / "identity.json"), identity);
  again->signal(SIGTERM);
  EXPECT_TRUE(again->wait_exit());
}

// Whatever the umask and the mode the data folder had, what the daemon and its admin
// commands make there is the owner's alone; the start clears the temporary files a save
// killed long ago left, and only those.
TEST_F(DaemonTest, EveryFileAndFolderOfTheDataFolderIsOwnerOnly) {
  vyr_core::testing::UmaskGuard mask(0);
  stdfs::create_directories(data());
  stdfs::permissions(data(), stdfs::perms(0755));
  const std::string stale = "pairings.json.tmp-0123456789abcdef";
  const std::string fresh = "identity.json.tmp-fedcba9876543210";
  for (const std::string& name : {stale, fresh}) {
    write_text(data() / name, "x");
    stdfs::permissions(data() / name, stdfs::perms(0600));
  }
  vyr_core::testing::set_modified_unix_ms(data() / stale, now_unix_ms() - 3'600'000);
  auto daemon = start();
  EXPECT_FALSE(stdfs::exists(data() / stale));
  const std::string secret = pair("Phone A");
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (1 pairing(s))"));
  ASSERT_EQ(run_on(rt, stream_events(port, secret, 3)).size(), 3u);
  daemon->signal(SIGINT);
  ASSERT_TRUE(daemon->wait_exit());

  EXPECT_TRUE(stdfs::exists(data() / fresh));
  for (const char* made : {"identity.json", "pairings.json", "events", "blobs"})
    EXPECT_TRUE(stdfs::exists(data() / made)) << made;
  EXPECT_EQ(vyr_core::testing::entries_not_owner_only(data()), std::vector<std::string>{});
}

// A closed terminal (SIGHUP) and a service manager (SIGTERM) stop the daemon the way Ctrl+C
// does.
TEST_F(DaemonTest, StopSignalsTakeTheCtrlCWayOut) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    auto daemon = start();
    daemon->signal(sig);
    auto status = daemon->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n"
                                                                 << daemon->err();
    EXPECT_TRUE(daemon->wait_stderr_contains("shutting down")) << daemon->err();
  }
}

// A slot that `server pair` made in another process is good at once: a client that syncs
// before the daemon's watcher has looked again is not refused (a refusal it takes as final).
// Every mode that writes refuses a data folder another process works on, naming the folder
// and its holder: a second daemon, the headless client's run, sync and pairing, the window
// (before it shows anything). What is made to run beside the daemon still works, and a
// holder killed outright leaves the folder free for the next.
TEST_F(DaemonTest, OneDataFolderHasOneWriterAtATime) {
  const stdfs::path app = dir / "app";
  const stdfs::path folder = app / "com.vyr.desktop" / "vyr";
  write_text(dir / "config.toml", "data_dir = \"" + folder.string() + "\"\nport = 0\n");
  auto daemon = start();
  const std::string refusal = "data folder " + folder.string() +
                              " is in use by another Vyr process (pid " +
                              std::to_string(daemon->pid()) + ")";
  auto second = run_server_cli(args(), dir.path());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("error: " + refusal + "\n"), std::string::npos) << second.err;

  const std::vector<std::string> env = {"VYR_DATA_DIR=" + folder.string(),
                                        "APPDATA=" + app.string()};
  using Words = std::vector<std::string>;
  for (const Words& words : {Words{"client", "run"}, Words{"client", "sync", "--seconds", "1"},
                             Words{"client", "pair", "create"}, Words{}}) {
    SCOPED_TRACE(words.empty() ? std::string("window") : words[1]);
    Child refused(Child::Exact{}, words, env);
    auto r = testing::finish(refused);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(refusal + "\n"), std::string::npos) << r.err;
  }
  for (const Words& words : {Words{"client", "status"}, Words{"client", "peers"}}) {
    Child beside(Child::Exact{}, words, env);
    auto r = testing::finish(beside);
    EXPECT_EQ(r.exit_code, 0) << words[1] << ": " << r.err;
  }
  pair("Beside the daemon");
  for (const Words& words : {Words{"pairings"}, Words{"peers"}}) {
    auto r = run_server_cli(args(words), dir.path());
    EXPECT_EQ(r.exit_code, 0) << words[0] << ": " << r.err;
  }

  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit());
  auto next = start();
  next->write_stdin("stop\n");
  EXPECT_TRUE(next->wait_exit());
}

class DaemonFreshPairing : public DaemonTest {};

TEST_F(DaemonFreshPairing, AClientSyncingRightAfterServerPairIsNeverRefused) {
  auto daemon = start();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto made = run_server_cli(args({"pair", "-n", "Client " + std::to_string(i)}), dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string payload =
        std::regex_replace(made.out, std::regex("\"host\": \"[^\"]*\""), "\"host\": \"127.0.0.1\"");
    payload = std::regex_replace(payload, std::regex("\"port\": \\d+"),
                                 "\"port\": " + std::to_string(port));
    TempDir client;
    const stdfs::path profile = client / "profile";
    stdfs::create_directories(profile);
    write_text(profile / "settings.json", "{\"port\": 0, \"deviceName\": \"Client\"}");
    const std::vector<std::string> env = {"VYR_DATA_DIR=" + profile.string(),
                                          "HOME=" + (client / "home").string(),
                                          "XDG_DATA_HOME=" + (client / "xdg-data").string(),
                                          "XDG_CONFIG_HOME=" + (client / "xdg-config").string()};
    Child add(Child::Exact{}, {"client", "pair", "add", "--json", payload}, env);
    auto added = testing::finish(add);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // Until the first attempt's outcome is kept: authenticated, or an error.
    Child synced(Child::Exact{}, {"client", "sync", "--seconds", "600"}, env);
    auto [settled, r] = testing::interrupt_when(synced, [&] {
      auto peers = vyr_core::load_peer_file(profile / "peers.json");
      return peers && peers->size() == 1u &&
             ((*peers)[0].lastAuthenticatedAt || (*peers)[0].lastError);
    });
    EXPECT_TRUE(settled) << r.err;
    // Stopped as soon as it authenticated: in, though maybe before its catch-up ended.
    EXPECT_TRUE(r.exit_code == 0 || r.out.find("): not fully synced: ") != std::string::npos)
        << r.out << r.err;
    auto peers = vyr_core::load_peer_file(profile / "peers.json");
    ASSERT_TRUE(peers && peers->size() == 1u);
    EXPECT_TRUE((*peers)[0].lastAuthenticatedAt.has_value()) << r.err << "\n" << daemon->err();
    EXPECT_FALSE((*peers)[0].lastError.has_value()) << *(*peers)[0].lastError;
  }
  daemon->write_stdin("stop\n");
  EXPECT_TRUE(daemon->wait_exit());
}

TEST_F(DaemonTest, ConsoleScript) {
  auto daemon = start();
  daemon->write_stdin(
      "\n   \nHELP extra\nPAIR Kitchen  Big Tablet\npair\nFrobnicate\ndownload\n"
      "download " +
      std::string(63, 'a') + "\ndownload " + std::string(63, 'a') +
      "A\n"
      "download " +
      std::string(64, 'a') + "\nreplace\nrevoke\npeers\n");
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
       {"error: unknown command 'Frobnicate'; type 'help'\n",
        "error: usage: download <file-hash>\n",
        "error: usage: download <64-character-lowercase-hash>\n",
        "error: no connected device can provide the file\n", "error: usage: replace <pairing-id>\n",
        "error: usage: revoke <pairing-id>\n"}) {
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

// The console as the operator meets it: in a terminal, the logs on the same screen.
TEST_F(DaemonTest, ConsoleInATerminal) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  using testing::sh_quoted;
  const stdfs::path status_file = dir / "status";
  std::string command = "env APPDATA=" + sh_quoted(dir.path().string()) + " " +
                        sh_quoted(VYR_DESKTOP_EXE) + " server";
  for (const auto& a : args()) command += " " + sh_quoted(a);
  command += "; echo $? >" + sh_quoted(status_file.string());
  testing::TmuxSession term("vyr-server-" + std::to_string(::getpid()), command);
  ASSERT_TRUE(term.wait_pane_contains("vyr-server up. Type 'help'")) << term.pane();

  term.send_keys("help Enter");
  ASSERT_TRUE(term.wait_pane_contains("  stop              Shut down the server")) << term.pane();
  term.send_keys("'pair Kitchen tablet' Enter");
  ASSERT_TRUE(term.wait_pane_contains("pairing registry reloaded (1 pairing(s))")) << term.pane();
  const std::string shown = term.pane();
  const auto payload = shown.find("\"name\": ");
  EXPECT_NE(payload, std::string::npos) << shown;
  EXPECT_NE(shown.find("\u2580"), std::string::npos) << shown;  // its half-block QR
  // The warning says "below" and the slot's line "above": each where it is on the screen.
  const auto warning = shown.find("WARNING: the JSON and QR below");
  const auto above = shown.find("paste the JSON above");
  EXPECT_LT(warning, payload) << shown;
  EXPECT_TRUE(payload < above && above != std::string::npos) << shown;
  term.send_keys("stop Enter");
  const auto until = std::chrono::steady_clock::now() + testing::kChildLimit;
  while (!stdfs::exists(status_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(status_file)) << term.pane();
  EXPECT_EQ(read_text(status_file), "0\n") << term.pane();
  auto slots = *vyr_core::pairing_file_from_json_str(read_text(data() / "pairings.json"));
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].label, "Kitchen tablet");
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

// A plain 16 kHz mono WAV of a short tone: a recording the built-in decoder reads.
std::string tone_wav() {
  const std::uint32_t samples = 3200;
  std::string w;
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&w](std::uint16_t v) {
    w += static_cast<char>(v & 0xff);
    w += static_cast<char>(v >> 8);
  };
  w += "RIFF";
  u32(36 + 2 * samples);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(2 * samples);
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(i % 40 < 20 ? 6000 : -6000));
  return w;
}

// The stand-in transcriber with placeholders for its libraries in `dir`, and (unless
// told otherwise) a model that makes it write `transcript`.
void install_standin(const stdfs::path& dir, bool with_model = true) {
  stdfs::create_directories(dir);
  const auto files = vyr_core::speech::whisper_runtime_files();
  stdfs::copy_file(VYR_WHISPER_STANDIN, dir / files[0], stdfs::copy_options::overwrite_existing);
  for (std::size_t i = 1; i < files.size(); ++i) write_text(dir / files[i], "lib");
  if (with_model) write_text(dir / "ggml-tiny.bin", "lmgg\ntranscript=  hello voice \n");
}

// A voice message of another device arrives through sync; its blob came earlier. The
// daemon transcribes it and the transcript comes back to the device as an edit.
awaitable<std::optional<std::string>> send_voice_and_await_transcript(unsigned short port,
                                                                      std::string secret,
                                                                      std::string hash) {
  TestPeer a(co_await boost::asio::this_coro::executor);
  co_await a.join(port, secret, "phone-a");
  auto from_phone = [](ChatEventWire e) {
    e.originDevice = "phone-a";
    e.hlc = vyr_core::testing::stamp(now_unix_ms(), 0, "phone-a");
    return e;
  };
  vyr_core::Message m;
  m.id = "m1";
  m.chatId = std::string(vyr_core::testing::kTestChat);
  m.type = vyr_core::MessageType::Voice;
  m.voiceFile = "voice/" + hash + ".m4a";
  m.createdAt = now_unix_ms();
  for (const ChatEventWire& e :
       {from_phone(
            vyr_core::testing::metadata_event("v0", 0, vyr_core::testing::test_metadata("Voice"))),
        from_phone(vyr_core::testing::message_event("MessageCreated", "v1", 0, m))}) {
    const sync::WireMessage sent = vyr_core::testing::event_message_of(e);
    co_await a.send_sealed(sent);
    (void)co_await a.read_sealed_as<wire::Ack>();
  }
  for (;;) {
    auto got = co_await a.read_sealed();
    auto* e = std::get_if<wire::Event>(&got);
    if (e == nullptr) continue;
    auto edit = vyr_core::chat_event_wire_from_json_value(e->event);
    if (!edit || edit->type != "MessageEdited") continue;
    auto edited = vyr_core::message_from_json_value(edit->payload);
    co_await a.close();
    if (!edited || edited->id != "m1") co_return std::nullopt;
    co_return edited->transcript;
  }
}

TEST_F(DaemonTest, AVoiceMessageIsTranscribedAndTheTranscriptSyncedBack) {
  write_text(dir / "config.toml",
             "data_dir = \"" + data().string() + "\"\nport = 0\ntranscription_enabled = true\n");
  install_standin(data() / "whisper");
  const std::string audio = tone_wav();
  const std::string hash = *sync::sha256_hex(vyr_core::as_bytes(audio));
  ASSERT_TRUE(
      sync::blob_store_put_bytes(data() / "blobs", hash, "voice", vyr_core::as_bytes(audio)));
  auto daemon = start();
  EXPECT_TRUE(daemon->wait_stderr_contains("auto-transcription enabled (whisper dir " +
                                           (data() / "whisper").string() + ")"));
  const std::string secret = pair("Phone A");
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (1 pairing(s))"));
  EXPECT_EQ(run_on(rt, send_voice_and_await_transcript(port, secret, hash)), "hello voice")
      << daemon->err();
  daemon->write_stdin("stop\n");
  EXPECT_TRUE(daemon->wait_exit());
}

// Without the switch, or with the transcriber or its model missing, the daemon is a pure
// relay and says which.
TEST_F(DaemonTest, TranscriptionOffOrNotInstalledIsSaid) {
  const std::string missing = "transcription_enabled = true but whisper-cli/model missing in ";
  struct Case {
    std::string name, toml;
    bool runtime, model;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"off", "transcription_enabled = false\n", true, true,
            "auto-transcription disabled (transcription_enabled = false)"},
           {"no model", "transcription_enabled = true\n", true, false, missing},
           {"no runtime", "transcription_enabled = true\n", false, true, missing},
       }) {
    const stdfs::path whisper =
        dir / ("whisper-" + std::to_string(c.runtime) + std::to_string(c.model));
    if (c.runtime) install_standin(whisper, c.model);
    if (!c.runtime && c.model) {
      stdfs::create_directories(whisper);
      write_text(whisper / "ggml-tiny.bin", "lmgg\n");
    }
    write_text(dir / "config.toml", "data_dir = \"" + data().string() + "\"\nport = 0\n" + c.toml +
                                        "whisper_dir = \"" + whisper.string() + "\"\n");
    auto daemon = start();
    const std::string err = daemon->err();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("auto-transcription enabled"), std::string::npos) << c.name;
    daemon->write_stdin("stop\n");
    auto status = daemon->wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name << ":\n"
                                                                           << daemon->err();
  }
}

// mDNS on a real network: only inside a network namespace of its own with just the
// loopback interface (run_in_netns.sh sets VYR_MDNS_NETNS), so that nothing reaches the
// machine's networks and any port is free. Elsewhere these skip.
class DaemonMdns : public DaemonTest {
 protected:
  static constexpr unsigned short kPort = 47321;
  void SetUp() override {
    const char* v = std::getenv("VYR_MDNS_NETNS");
    if (v == nullptr || std::string_view(v) != "1")
      GTEST_SKIP() << "needs its own network namespace (run_in_netns.sh)";
    write_text(dir / "config.toml", "data_dir = \"" + data().string() + "\"\nport = " +
                                        std::to_string(kPort) + "\ndiscoverable = true\n");
  }
};

awaitable<sync::MdnsServiceResolved> resolve_first_sync_service() {
  auto browser = sync::create_mdns_responder();
  if (!browser) throw std::runtime_error(browser.error().render());
  auto rx = (*browser)->browse(std::string(sync::kSyncServiceType),
                               co_await boost::asio::this_coro::executor);
  if (!rx) throw std::runtime_error(rx.error().render());
  for (;;) {
    auto got = co_await vyr_core::testing::soon(rx->recv());
    if (!got || std::holds_alternative<sync::MdnsBrowseEnded>(*got))
      throw std::runtime_error("browse ended");
    if (auto* r = std::get_if<sync::MdnsServiceResolved>(&*got)) {
      sync::MdnsServiceResolved found = std::move(*r);
      (*browser)->release();
      (void)(*browser)->wait_ended(std::chrono::seconds(2));
      co_return found;
    }
  }
}

TEST_F(DaemonMdns, TheAnnouncementCarriesTheDeviceAndPairingMode) {
  auto daemon = start();
  EXPECT_EQ(port, kPort);
  const auto identity = vyr_core::json::parse_json(read_text(data() / "identity.json"));
  const std::string device_id = identity->find("deviceId")->as_string();
  auto found = run_on(rt, resolve_first_sync_service());
  EXPECT_EQ(found.fullname, "Vyr " + device_id.substr(0, 8) + "._vyr-sync._tcp.local.");
  EXPECT_EQ(found.port, kPort);
  EXPECT_EQ(sync::mdns_txt_text(found, "deviceId"), device_id);
  EXPECT_EQ(sync::mdns_txt_text(found, "pairingMode"), "qr");
  EXPECT_EQ(found.txt.size(), 2u);
  daemon->signal(SIGINT);
  auto status = daemon->wait_exit();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->err();
}

// Another program holds the mDNS port without sharing it: the announcement fails, the
// daemon says so and serves on.
TEST_F(DaemonMdns, AFailedAnnouncementLeavesTheDaemonUp) {
  const int held = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  const int off = 0;
  ASSERT_EQ(::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(5353);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  auto daemon = start();
  ::close(held);
  EXPECT_NE(daemon->err().find("mDNS announce failed: "), std::string::npos) << daemon->err();
  const std::string secret = pair("Phone A");
  ASSERT_TRUE(daemon->wait_stderr_contains("pairing registry reloaded (1 pairing(s))"));
  auto acked = run_on(rt, stream_events(port, secret, 1));
  EXPECT_EQ(acked.size(), 1u);
  daemon->write_stdin("stop\n");
  auto status = daemon->wait_exit();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->err();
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
  EXPECT_NE(r.err.find("error: start Pear runtime /nonexistent/bare with bundle /"),
            std::string::npos)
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

// What an operator meets first, each a row: the exit status and the text. A failure ends
// the process with its cause; a help request does nothing else.
TEST_F(DaemonTest, FailuresAndHelpRequestsGiveTheirStatusAndText) {
  // A port another program holds.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::address_v4::any(), 0});
  const auto busy = std::to_string(held.local_endpoint().port());
  write_text(dir / "file", "");
  const std::string file = (dir / "file").string();
  const std::string data_line = "data_dir = \"" + data().string() + "\"\n";
  struct Row {
    std::optional<std::string> config;  // the text of config.toml; none: no such file
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err_holds;  // standard error, log lines included
    std::string err_lacks;
  };
  const std::vector<Row> rows = {
      {data_line, {"run", "--help"}, 1, {"error: Run the sync daemon"}, "vyr-server up"},
      {data_line,
       {"pair", "--help"},
       1,
       {"error: Generate + register a pairing payload", "--name"},
       "Registered"},
      {data_line + "port = " + busy + "\n",
       {"run"},
       1,
       {"sync server fatal: bind ", "error: start sync server: bind ",
        ":" + busy + ": Address already in use; choose another \"port\" in " +
            (dir / "config.toml").string() + "\n"},
       "vyr-server up"},
      {"data_dir = \"" + file + "\"\nport = 0\n",
       {"run"},
       1,
       {"error: create data dir " + file + ": Not a directory\n"},
       "vyr-server up"},
      {"data_dir = \"" + file + "\"\n",
       {"pair"},
       1,
       {"error: create data dir " + file + ": Not a directory\n"},
       "Registered"},
      {data_line + "prot = 18812\n[extras]\nx = 1\n",
       {"pairings"},
       0,
       {"config " + (dir / "config.toml").string() + ": unknown key `prot` at line 2 is ignored",
        "unknown key `extras` at line 3 is ignored"},
       "error: "},
      {std::nullopt,
       {"pairings"},
       1,
       {"error: read config " + (dir / "config.toml").string() + ": No such file or directory\n"},
       "no config at"},
  };
  for (const Row& row : rows) {
    const std::string label =
        ::testing::PrintToString(row.args) + " " + row.config.value_or("(none)");
    stdfs::remove(dir / "config.toml");
    if (row.config) write_text(dir / "config.toml", *row.config);
    auto r = run_server_cli(args(row.args), dir.path());
    EXPECT_EQ(r.exit_code, row.status) << label << "\n" << r.err;
    for (const std::string& text : row.err_holds)
      EXPECT_NE(r.err.find(text), std::string::npos) << label << " lacks " << text << ":\n"
                                                     << r.err;
    EXPECT_EQ(r.err.find(row.err_lacks), std::string::npos) << label << ":\n" << r.err;
    EXPECT_FALSE(stdfs::exists(data() / "pairings.json")) << label;
  }
}

}  // namespace
}  // namespace vyr_server
