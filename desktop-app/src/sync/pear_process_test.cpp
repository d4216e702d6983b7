// The daemon and the command-line client as users run them, over pearOnly with the real
// worker: a daemon and client profiles, each with its own data folder, sync worker and
// router. Only meaningful inside the loopback-only namespace that tests/pear_namespace.sh
// makes (it exports VYR_PEAR_BOOTSTRAP); elsewhere they skip.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "os/files.h"
#include "profile/identity.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "profile_events.h"
#include "temp_dir.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::log_holds;
using testing::record_event;
using testing::record_voice_note;
using testing::voice_blob;
using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;
using vyr_server::testing::Child;
using vyr_server::testing::finish;
using vyr_server::testing::Finished;

const std::string kHostEnv = "VYR_PEAR_HOST=127.0.0.1";
// The sessions' and the blob transfers' own records, so that a failure shows how far each
// transfer got (and whether a session ended and came back).
const std::string kSyncLogEnv =
    "SPDLOG_LEVEL=info,vyr_core::sync::server=debug,vyr_core::sync::client=debug,"
    "vyr_core::sync::blob=debug";

class PearProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VYR_PEAR_BOOTSTRAP") == nullptr)
      GTEST_SKIP() << "needs the Pear namespace fixture (tests/pear_namespace.sh)";
  }

  // The daemon's data folder; its configuration is dir/config.toml.
  stdfs::path server_data() const { return dir / "server"; }
  std::vector<std::string> server_args(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--config", (dir / "config.toml").string()});
    return more;
  }
  void write_server_config() const {
    write_text(dir / "config.toml", "data_dir = \"" + server_data().string() +
                                        "\"\nport = 0\nsync_transport_mode = \"pearOnly\"\n");
  }

  // A client profile in dir/<name>, pearOnly, with HOME and the XDG folders beside it.
  stdfs::path profile(const std::string& name) const { return dir / name / "profile"; }
  std::vector<std::string> client_env(const std::string& name) const {
    return {"VYR_DATA_DIR=" + profile(name).string(),
            "HOME=" + (dir / name / "home").string(),
            "XDG_DATA_HOME=" + (dir / name / "xdg-data").string(),
            "XDG_CONFIG_HOME=" + (dir / name / "xdg-config").string(),
            kHostEnv,
            kSyncLogEnv};
  }
  void write_client_settings(const std::string& name) const {
    stdfs::create_directories(profile(name));
    write_text(profile(name) / "settings.json", "{\"port\": 0, \"deviceName\": \"" + name +
                                                    "\", \"syncTransportMode\": \"pearOnly\"}");
  }
  Finished client(const std::string& name, std::vector<std::string> args) const {
    args.insert(args.begin(), "client");
    Child child(Child::Exact{}, std::move(args), client_env(name));
    return finish(child);
  }
  // `client sync` until `done` holds, then stopped as a user stops it.
  vyr_server::testing::Interrupted sync_until(const std::string& name,
                                              const std::function<bool()>& done) const {
    Child child(Child::Exact{}, {"client", "sync", "--seconds", "600"}, client_env(name));
    return vyr_server::testing::interrupt_when(child, done);
  }

  TempDir dir;
};

std::string device_id_of(const stdfs::path& identity) {
  auto id = vyr_core::load_or_create_identity(identity, "x");
  return id ? id->deviceId : std::string();
}

// The daemon's worker identity, its pairing payload, and a client that syncs with it both
// ways through the two workers, a voice note's recording each way included (the second
// larger than one blob chunk); a client holding a wrong secret reaches the daemon over the
// same loopback bridge and is refused like any other peer.
TEST_F(PearProcess, ClientAndDaemonSyncBothWaysAndAWrongSecretIsRefused) {
  write_server_config();
  const std::string server_id = device_id_of(server_data() / "identity.json");
  const std::string chat = vyr_core::new_uuid_v4();
  const auto from_server = record_event(server_data() / "events", server_id, chat);
  const auto server_voice = record_voice_note(server_data() / "events", server_data() / "blobs",
                                              server_id, chat, "daemon's recording");

  Child daemon(server_args(), dir.path(), {kHostEnv, kSyncLogEnv});
  ASSERT_TRUE(daemon.wait_stderr_contains("vyr-server up. Type 'help'")) << daemon.err();
  std::smatch m;
  const std::string err = daemon.err();
  ASSERT_TRUE(
      std::regex_search(err, m, std::regex("Pear transport ready public_key=([0-9a-f]{64})\n")))
      << err;
  const std::string key = m[1];
  EXPECT_EQ(read_text(server_data() / "pear-public-key.txt"), key);
  struct stat seed {};
  ASSERT_EQ(::stat((server_data() / "pear-seed.txt").c_str(), &seed), 0);
  EXPECT_EQ(seed.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(server_data() / "pear-seed.txt").size(), 44u);
  EXPECT_EQ(err.find(read_text(server_data() / "pear-seed.txt")), std::string::npos);

  Finished paired =
      vyr_server::testing::run_server_cli(server_args({"pair", "-n", "b"}), dir.path());
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  auto payload = vyr_core::json::parse_json(paired.out);
  ASSERT_TRUE(payload) << paired.out;
  EXPECT_EQ(payload->find("pearPublicKey")->as_string(), key);

  // The wrong secret first: nothing crosses, and the slot stays unbound.
  write_client_settings("c");
  const std::string wrong = std::regex_replace(paired.out, std::regex("\"secret\": \"[^\"]*\""),
                                               "\"secret\": \"" + std::string(42, 'B') + "A=\"");
  const auto wrong_added = client("c", {"pair", "add", "--json", wrong});
  ASSERT_EQ(wrong_added.exit_code, 0) << wrong_added.err;
  // Until an attempt has failed and its error is kept.
  const auto failed = [&] {
    auto peers = vyr_core::load_peer_file(profile("c") / "peers.json");
    return peers && peers->size() == 1u && (*peers)[0].lastError.has_value();
  };
  auto [was_refused, refused] = sync_until("c", failed);
  EXPECT_TRUE(was_refused) << refused.err;
  // A window in which no peer synced is a failed sync.
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_FALSE(log_holds(profile("c") / "events", chat, from_server.eventId)) << refused.err;
  {
    auto slots = vyr_core::load_pairing_file(server_data() / "pairings.json");
    ASSERT_TRUE(slots && slots->size() == 1u);
    EXPECT_FALSE((*slots)[0].phoneId.has_value()) << read_text(server_data() / "pairings.json");
  }

  write_client_settings("b");
  const auto from_client =
      record_event(profile("b") / "events", device_id_of(profile("b") / "identity.json"), chat);
  const auto client_voice = record_voice_note(profile("b") / "events", profile("b") / "blobs",
                                              device_id_of(profile("b") / "identity.json"), chat,
                                              std::string(100'000, 'v'));
  Finished added = client("b", {"pair", "add", "--json", paired.out});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Both ways, both recordings: the daemon's store is read while it runs.
  const auto crossings = [&] {
    return std::vector<bool>{log_holds(profile("b") / "events", chat, from_server.eventId),
                             log_holds(profile("b") / "events", chat, server_voice.event.eventId),
                             !voice_blob(profile("b") / "blobs", server_voice.hash).empty(),
                             log_holds(server_data() / "events", chat, from_client.eventId),
                             !voice_blob(server_data() / "blobs", client_voice.hash).empty()};
  };
  const auto crossed = [&] { return crossings() == std::vector<bool>(5, true); };
  auto [both_ways, synced] = sync_until("b", crossed);
  EXPECT_TRUE(both_ways) << "crossed (event, voice event, recording to b; event, recording "
                            "to the daemon): "
                         << ::testing::PrintToString(crossings()) << "\n"
                         << synced.err << daemon.err();
  // Stopped as soon as all arrived: in, though maybe before the daemon fell quiet.
  EXPECT_TRUE(synced.exit_code == 0 ||
              synced.out.find("): not fully synced: ") != std::string::npos)
      << synced.out << synced.err;
  EXPECT_TRUE(log_holds(profile("b") / "events", chat, from_server.eventId)) << synced.err;
  EXPECT_TRUE(log_holds(profile("b") / "events", chat, server_voice.event.eventId)) << synced.err;
  EXPECT_EQ(voice_blob(profile("b") / "blobs", server_voice.hash), "daemon's recording")
      << synced.err;

  daemon.signal(SIGINT);
  auto status = daemon.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.err();
  EXPECT_TRUE(log_holds(server_data() / "events", chat, from_client.eventId)) << daemon.err();
  EXPECT_EQ(voice_blob(server_data() / "blobs", client_voice.hash), std::string(100'000, 'v'))
      << daemon.err();
  auto slots = vyr_core::load_pairing_file(server_data() / "pairings.json");
  ASSERT_TRUE(slots && slots->size() == 1u);
  EXPECT_EQ((*slots)[0].phoneId, device_id_of(profile("b") / "identity.json"));

  // The client's own invitation in a Pear mode carries its worker's key and leaves the
  // settings as they were.
  const std::string settings = read_text(profile("b") / "settings.json");
  Finished invite = client("b", {"pair", "create", "--name", "phone"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  auto invitation = vyr_core::json::parse_json(invite.out);
  ASSERT_TRUE(invitation) << invite.out;
  EXPECT_TRUE(
      std::regex_match(invitation->find("pearPublicKey")->as_string(), std::regex("[0-9a-f]{64}")))
      << invite.out;
  EXPECT_NE(invitation->find("pearPublicKey")->as_string(), key);
  EXPECT_EQ(read_text(profile("b") / "settings.json"), settings);
}

// The processes whose command line names `needle`.
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    std::string cmdline;
    if (auto text = vyr_core::files::read_file(entry.path() / "cmdline")) cmdline = *text;
    if (cmdline.find(needle) != std::string::npos)
      found.push_back(entry.path().filename().string());
  }
  return found;
}

// The executable as a build without the development folder makes it finds the real worker
// in the "pear-sidecar" folder beside it (the build tree has the installed layout), and
// `pair create` leaves no worker behind.
TEST_F(PearProcess, AnInstalledExecutableRunsTheWorkerBesideIt) {
  write_client_settings("d");
  const std::string settings = read_text(profile("d") / "settings.json");
  const stdfs::path bundle = stdfs::path(VYR_PACKAGED_DESKTOP_EXE).parent_path() / "pear-sidecar" /
                             "vyr-pear-sidecar.bundle";
  ASSERT_TRUE(stdfs::exists(bundle));
  Child child(Child::Exact{VYR_PACKAGED_DESKTOP_EXE}, {"client", "pair", "create"},
              client_env("d"));
  Finished invite = finish(child);
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  auto invitation = vyr_core::json::parse_json(invite.out);
  ASSERT_TRUE(invitation) << invite.out;
  EXPECT_TRUE(
      std::regex_match(invitation->find("pearPublicKey")->as_string(), std::regex("[0-9a-f]{64}")))
      << invite.out;
  EXPECT_EQ(read_text(profile("d") / "settings.json"), settings);
  EXPECT_EQ(processes_naming(bundle.string()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vyr_desktop
