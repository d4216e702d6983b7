// The command-line client as a user runs it: the built executable as a child process with
// its own environment (the profile, HOME and the XDG folders in a temporary folder), its
// exact output streams and the files it leaves.
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "chat_log_events.h"
#include "cli/cli.h"
#include "file_modes.h"
#include "json/read.h"
#include "json/value.h"
#include "process_left.h"
#include "profile/data_dir.h"
#include "profile/data_dir_lock.h"
#include "profile/identity.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "profile_events.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"
#include "test_process.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;
using vyr_server::testing::Child;
using vyr_server::testing::Finished;

const std::string kUsage = std::string(kCliUsage) + "\n";

// A profile in a temporary folder, and the environment that points everything into it.
struct Profile {
  TempDir dir;
  stdfs::path root() const { return dir / "profile"; }
  std::vector<std::string> env() const {
    return {"VYR_DATA_DIR=" + root().string(), "HOME=" + (dir / "home").string(),
            "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
            "XDG_CONFIG_HOME=" + (dir / "xdg-config").string()};
  }
  std::unique_ptr<Child> start(std::vector<std::string> args) const {
    args.insert(args.begin(), "client");
    return std::make_unique<Child>(Child::Exact{}, std::move(args), env());
  }
  Finished run(std::vector<std::string> args) const {
    auto child = start(std::move(args));
    return vyr_server::testing::finish(*child);
  }
  void write_settings(const std::string& extra) const {
    stdfs::create_directories(root());
    write_text(root() / "settings.json", "{\"port\": 0, \"deviceName\": \"" +
                                             dir.path().filename().string() + "\"" + extra + "}");
  }
  std::string device_id() const {
    auto id = vyr_core::load_or_create_identity(root() / "identity.json", "x");
    return id ? id->deviceId : std::string();
  }
};

using vyr_server::testing::interrupt_when;
using vyr_server::testing::without_log;

// Device ids and a secret of the forms a pairing must have: the transport keys need 32
// bytes of secret.
const std::string kFirst = "00000000-0000-4000-8000-00000000f157";
const std::string kBlank = "00000000-0000-4000-8000-00000000b1a2";
const std::string kPear = "00000000-0000-4000-8000-00000000bea2";
const std::string kOther = "00000000-0000-4000-8000-00000000000b";
const std::string kSecret = std::string(43, 'A') + "=";

std::string payload_json(std::string_view device_id, std::string_view extra) {
  return "{\"deviceId\": \"" + std::string(device_id) +
         "\", \"host\": \"127.0.0.1\", \"port\": 9, \"secret\": \"" + kSecret + "\"" +
         std::string(extra) + "}";
}

TEST(CliTexts, EachCommandLineGivesItsExactOutputAndStatus) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool creates_profile;
  };
  const std::string big = "18446744073709551616";
  const std::vector<Row> rows = {
      {{"help"}, 0, kUsage, "", false},
      {{"-h"}, 0, kUsage, "", false},
      {{"--help", "extra"}, 0, kUsage, "", false},
      {{"bogus"}, 1, "", "error: unknown client command 'bogus'\n\n" + kUsage, true},
      {{"sync", "--seconds"}, 1, "", "error: --seconds requires a value\n", true},
      {{"sync", "--seconds", "-5"},
       1,
       "",
       "error: --seconds must be a positive integer: invalid digit found in string\n",
       true},
      {{"sync", "--seconds", ""},
       1,
       "",
       "error: --seconds must be a positive integer: cannot parse integer from empty string\n",
       true},
      {{"sync", "--seconds", "+"},
       1,
       "",
       "error: --seconds must be a positive integer: invalid digit found in string\n",
       true},
      {{"sync", "--seconds", " 1"},
       1,
       "",
       "error: --seconds must be a positive integer: invalid digit found in string\n",
       true},
      {{"sync", "--seconds", big},
       1,
       "",
       "error: --seconds must be a positive integer: number too large to fit in target type\n",
       true},
      {{"sync", "--seconds", "+0"}, 1, "", "error: --seconds must be greater than zero\n", true},
      {{"pair"}, 1, "", "error: usage: vyr-desktop client pair <create|add> [options]\n", true},
      {{"pair", "list"},
       1,
       "",
       "error: usage: vyr-desktop client pair <create|add> [options]\n",
       true},
      {{"pair", "add", "--json"},
       1,
       "",
       "error: pair add requires --file <path> or --json <pairing-json>\n",
       true},
      {{"peers"}, 0, "No outbound peers configured.\n", "", true},
      // A help request anywhere does nothing else: no listener, no sync, no credential.
      {{"run", "--help"}, 0, kUsage, "", false},
      {{"sync", "--seconds", "600", "-h"}, 0, kUsage, "", false},
      {{"pair", "create", "--help"}, 0, kUsage, "", false},
      {{"pair", "add", "--json", payload_json(kOther, ""), "-h"}, 0, kUsage, "", false},
      {{"status", "--help"}, 0, kUsage, "", false},
  };
  // Every row in a profile of its own, all at once.
  std::vector<std::unique_ptr<Profile>> profiles;
  std::vector<std::unique_ptr<Child>> children;
  for (const Row& row : rows) {
    profiles.push_back(std::make_unique<Profile>());
    children.push_back(profiles.back()->start(row.args));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Profile& p = *profiles[i];
    Finished r = vyr_server::testing::finish(*children[i]);
    const std::string label = ::testing::PrintToString(row.args);
    EXPECT_EQ(r.exit_code, row.status) << label;
    EXPECT_EQ(r.out, row.out) << label;
    EXPECT_EQ(without_log(r.err), row.err) << label;
    EXPECT_EQ(stdfs::exists(p.root() / "identity.json"), row.creates_profile) << label;
    EXPECT_FALSE(stdfs::exists(p.root() / "pairings.json")) << label;
    EXPECT_FALSE(stdfs::exists(p.root() / "peers.json")) << label;
  }
}

TEST(CliTexts, ProfileLocationAndItsFailures) {
  // Without VYR_DATA_DIR the desktop's own folder is used.
  Profile p;
  auto env = p.env();
  env.erase(env.begin());
  Child child(Child::Exact{}, {"--no-gui", "status"}, env);
  Finished r = vyr_server::testing::finish(child);
  const stdfs::path desktop = p.dir / "xdg-data" / "com.vyr.desktop" / "vyr";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Profile: " + desktop.string() + "\n")) << r.out;
  EXPECT_TRUE(stdfs::exists(desktop / "identity.json"));

  // A profile that is a file, or below one, cannot be created: the error names the path.
  write_text(p.dir / "file", "x");
  for (const stdfs::path& root : {p.dir / "file" / "profile", p.dir / "file"}) {
    Child blocked(Child::Exact{}, {"client", "status"},
                  {"VYR_DATA_DIR=" + root.string(), "HOME=" + (p.dir / "home").string()});
    r = vyr_server::testing::finish(blocked);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_log(r.err),
              "error: create data dir " + root.string() + ": Not a directory\n");
  }
}

TEST(CliStatus, FreshProfileAndPairCreateMatchTheFiles) {
  Profile p;
  ::umask(0);  // the owner-only modes must not depend on the caller's umask
  Finished status = p.run({"status"});
  ::umask(022);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto identity = vyr_core::load_or_create_identity(p.root() / "identity.json", "unused");
  ASSERT_TRUE(identity);
  EXPECT_EQ(status.out, "Profile: " + p.root().string() + "\nDevice: " + identity->name + " (" +
                            identity->deviceId +
                            ")\nTransport: LocalOnly\nPort: 8765\nPeers: 0 (0 enabled)\n"
                            "Inbound pairings: 0\nChats: 0\n");
  EXPECT_TRUE(stdfs::is_directory(p.root() / "events"));
  EXPECT_TRUE(stdfs::is_directory(p.root() / "blobs"));

  // "--name" as the last argument has no value: the default label.
  ::umask(0);
  Finished created = p.run({"pair", "create", "--name"});
  ::umask(022);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  auto slots = vyr_core::load_pairing_file(p.root() / "pairings.json");
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0].label, "CLI pairing");
  EXPECT_EQ((*slots)[0].secretB64.size(), 44u);
  const std::string expected_start = "{\n  \"v\": 1,\n  \"deviceId\": \"" + identity->deviceId +
                                     "\",\n  \"name\": \"" + identity->name + "\",\n  \"host\": \"";
  EXPECT_TRUE(created.out.starts_with(expected_start)) << created.out;
  EXPECT_TRUE(created.out.ends_with("\",\n  \"port\": 8765,\n  \"secret\": \"" +
                                    (*slots)[0].secretB64 + "\"\n}\n"))
      << created.out;  // no Pear key in the local-only mode
  // The local-only mode never starts the worker, which would have made the seed.
  EXPECT_FALSE(stdfs::exists(p.root() / "pear-seed.txt"));
  auto mode = [](const stdfs::path& f) {
    return stdfs::status(f).permissions() & stdfs::perms::all;
  };
  EXPECT_EQ(mode(p.root()), stdfs::perms::owner_all);
  EXPECT_EQ(mode(p.root() / "pairings.json"), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_FALSE(stdfs::exists(p.root() / "settings.json"));  // never written

  Finished named = p.run({"pair", "create", "--name", "", "--name", "second"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  slots = vyr_core::load_pairing_file(p.root() / "pairings.json");
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[1].label, "");  // the first occurrence counts, empty as given
  EXPECT_NE(p.run({"status"}).out.find("Inbound pairings: 2\n"), std::string::npos);
}

// The names in a folder, its subfolders' included.
std::vector<std::string> names_in(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    names.push_back(stdfs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Beside the process that holds the folder (here the test itself), `status` and `peers` read
// what the files say and write nothing: no identity is made, no damaged file set aside, no
// temporary file swept. `peers` gives lastSeenAt in milliseconds.
TEST(CliStatus, StatusAndPeersBesideTheFoldersHolderOnlyRead) {
  Profile p;
  p.write_settings("");
  ASSERT_EQ(p.run({"pair", "create"}).exit_code, 0);
  const std::string id = p.device_id();
  auto peers = vyr_core::peer_file_from_json_str("{\"peers\": [{\"id\": \"" + kOther +
                                                 "\", \"label\": \"Desk\", \"host\": \"10.0.0.2\", "
                                                 "\"port\": 8765, \"secretB64\": \"" +
                                                 kSecret +
                                                 "\", \"createdAt\": 1, "
                                                 "\"lastSeenAt\": 1797488079100}]}");
  ASSERT_TRUE(peers) << peers.error().render();
  ASSERT_TRUE(vyr_core::save_peer_file(p.root() / "peers.json", *peers));
  testing::record_event(p.root() / "events", id, vyr_core::new_uuid_v4());
  write_text(p.root() / "pairings.json", "{not json");
  const std::string stale = "peers.json.tmp-0123456789abcdef";
  write_text(p.root() / stale, "x");
  vyr_core::testing::set_modified_unix_ms(p.root() / stale, vyr_core::now_unix_ms() - 3'600'000);
  auto held = vyr_core::DataDirLock::acquire(p.root());
  ASSERT_TRUE(held) << held.error().render();
  const std::vector<std::string> before = names_in(p.root());

  Finished status = p.run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Profile: " + p.root().string() +
                            "\nDevice: " + p.dir.path().filename().string() + " (" + id +
                            ")\nTransport: LocalOnly\nPort: 0\nPeers: 1 (1 enabled)\n"
                            "Inbound pairings: 0\nChats: 1\n");
  Finished listed = p.run({"peers"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, kOther + "\tDesk\tenabled\t10.0.0.2:8765\tlast seen: 1797488079100\tLAN\n");
  EXPECT_EQ(names_in(p.root()), before);

  stdfs::remove(p.root() / "identity.json");
  Finished unknown = p.run({"status"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(without_log(unknown.err), "error: read identity from " +
                                          (p.root() / "identity.json").string() +
                                          ": missing or unreadable, and the folder is in use\n");
  EXPECT_FALSE(stdfs::exists(p.root() / "identity.json"));
}

std::string with_secret(const std::string& device_id, const std::string& secret) {
  return "{\"deviceId\": \"" + device_id +
         "\", \"host\": \"127.0.0.1\", \"port\": 9, \"secret\": \"" + secret + "\"}";
}
std::string with_host(const std::string& device_id, const std::string& host) {
  return "{\"deviceId\": \"" + device_id + "\", \"host\": \"" + host +
         "\", \"port\": 9, \"secret\": \"" + kSecret + "\"}";
}
const std::string kShortSecret =
    "error: pairing JSON has an invalid secret: it must be base64 of at least 32 bytes\n";
const std::string kBadHost =
    "error: pairing JSON has an invalid host: it must be an IP address or a host name\n";

TEST(CliPairAdd, ChecksInOrderAndLeavesPeersUntouchedOnFailure) {
  Profile p;
  ASSERT_EQ(p.run({"status"}).exit_code, 0);
  const std::string own = p.device_id();
  const std::string key(64, 'a');
  ASSERT_EQ(p.run({"pair", "add", "--json", payload_json(kFirst, "")}).exit_code, 0);
  const std::string peers_before = read_text(p.root() / "peers.json");
  write_text(p.dir / "not-utf8.json", "{\"deviceId\": \"\xff\"}");
  stdfs::create_directory(p.dir / "folder");
  struct Row {
    std::vector<std::string> args;
    std::string err_start;
  };
  auto json = [](std::string text) {
    return std::vector<std::string>{"pair", "add", "--json", text};
  };
  const std::vector<Row> rows = {
      // Own device first, even with a blank secret.
      {json("{\"deviceId\": \"" + own + "\", \"host\": \"h\", \"port\": 1, \"secret\": \" \"}"),
       "error: cannot add this device's own pairing\n"},
      {json(with_secret("b", "  ")), "error: pairing JSON is missing its secret\n"},
      {json(payload_json("b", ", \"pearPublicKey\": \"" + std::string(64, 'A') + "\"")),
       "error: pairing JSON contains an invalid Pear public key\n"},
      {json("{\"deviceId\": \"b\", \"host\": \"  \", \"port\": 1, \"secret\": \"s\"}"),
       "error: pairing JSON has neither a LAN endpoint nor a Pear public key\n"},
      {json(payload_json(kFirst, "")), "error: already syncing with that device\n"},
      // The forms of the fields: a record no session could use is refused at once.
      {json(payload_json(kOther.substr(1), "")),
       "error: pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 "
       "hexadecimal digits)\n"},
      {json(payload_json("b", "")),
       "error: pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 "
       "hexadecimal digits)\n"},
      {json(with_secret(kOther, kSecret.substr(1))), kShortSecret},
      {json(with_secret(kOther, "AAAA")), kShortSecret},
      {json(with_secret(kOther, std::string(42, 'A') + "==")), kShortSecret},  // 31 bytes
      {json(with_secret(kOther, "not base64 at all!")), kShortSecret},
      {json(with_host(kOther, "not a host")), kBadHost},
      {json(with_host(kOther, "http://10.0.0.2")), kBadHost},
      {json(with_host(kOther, "10.0.0.256")), kBadHost},
      {json(with_host(kOther, "-desk.lan")), kBadHost},
      {json("{\"deviceId\": \"" + kOther +
            "\", \"host\": \"desk.lan\", \"port\": 0, \"secret\": \"" + kSecret + "\"}"),
       "error: pairing JSON has an invalid port: it must be from 1 to 65535\n"},
      {json(payload_json("b", "") + " x"), "error: parse pairing JSON: "},
      {json("{\"deviceId\": \"b\", \"port\": 1}"),
       "error: parse pairing JSON: missing field `secret`"},
      {{"pair", "add", "--file", (p.dir / "missing.json").string()},
       "error: read pairing file " + (p.dir / "missing.json").string() + ": "},
      {{"pair", "add", "--file", (p.dir / "folder").string(), "--json", payload_json(kOther, "")},
       "error: read pairing file " + (p.dir / "folder").string() + ": "},
      {{"pair", "add", "--file", (p.dir / "not-utf8.json").string()},
       "error: read pairing file " + (p.dir / "not-utf8.json").string() + ": "},
  };
  // One at a time: a pairing writes the profile, which one process at a time may do.
  for (const Row& row : rows) {
    auto child = p.start(row.args);
    Finished r = vyr_server::testing::finish(*child);
    const std::string label = ::testing::PrintToString(row.args);
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_TRUE(without_log(r.err).starts_with(row.err_start)) << label << "\n" << r.err;
    EXPECT_EQ(read_text(p.root() / "peers.json"), peers_before) << label;
  }

  // Accepted: white space around the text, a blank name, a Pear key with an empty host, a
  // file; the label is shown with its control characters escaped.
  write_text(p.dir / "pear.json", "{\"deviceId\": \"" + kPear +
                                      "\", \"host\": \"\", \"port\": 2, \"secret\": \"" + kSecret +
                                      "\", "
                                      "\"pearPublicKey\": \"" +
                                      key + "\", \"name\": \"evil\\u001b]52;c;x\\u0007\\u009b\"}");
  EXPECT_EQ(
      p.run({"pair", "add", "--json", "\n  " + payload_json(kBlank, ", \"name\": \" \"") + "\n"})
          .out,
      "Pairing added.\n");
  EXPECT_EQ(p.run({"pair", "add", "--file", (p.dir / "pear.json").string()}).out,
            "Pairing added.\n");
  auto peers = vyr_core::load_peer_file(p.root() / "peers.json");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[1].label, kBlank);
  EXPECT_FALSE((*peers)[1].authenticatedName.has_value());
  EXPECT_EQ((*peers)[2].label, "evil\x1b]52;c;x\x07\xc2\x9b");  // stored unchanged
  Finished listed = p.run({"peers"});
  EXPECT_EQ(listed.out,
            kFirst + "\t" + kFirst + "\tenabled\t127.0.0.1:9\tlast seen: never\tLAN\n" + kBlank +
                "\t" + kBlank + "\tenabled\t127.0.0.1:9\tlast seen: never\tLAN\n" + kPear +
                "\tevil\\x1b]52;c;x\\x07\\u009b\tenabled\t:2\tlast seen: never\tPear/LAN\n");
  EXPECT_NE(p.run({"status"}).out.find("Peers: 3 (3 enabled)\n"), std::string::npos);
}

TEST(CliPairCreate, KeepsASlotThatADaemonSavedWhileItWaited) {
  Profile p;
  ASSERT_EQ(p.run({"status"}).exit_code, 0);
  const stdfs::path file = p.root() / "pairings.json";
  std::unique_ptr<Child> client;
  {
    // The daemon's writer holds the file lock and saves a slot of its own meanwhile.
    auto lock = vyr_core::PairingFileLock::acquire(file);
    ASSERT_TRUE(lock);
    client = p.start({"pair", "create", "--name", "client"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(vyr_core::save_pairing_file(file, {vyr_core::new_pairing_slot("daemon")}));
  }
  Finished r = vyr_server::testing::finish(*client);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto slots = vyr_core::load_pairing_file(file);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[0].label, "daemon");
  EXPECT_EQ((*slots)[1].label, "client");
}

// An installed layout in a temporary folder: the executable as a build without the
// development folder makes it, with the stand-in worker as its "pear-sidecar" beside it.
struct InstalledLayout {
  TempDir dir;
  stdfs::path bin() const { return dir / "bin"; }
  stdfs::path executable() const { return bin() / "vyr-desktop"; }
  InstalledLayout() {
    stdfs::create_directories(bin() / "pear-sidecar");
    std::error_code ec;
    stdfs::create_hard_link(VYR_PACKAGED_DESKTOP_EXE, executable(), ec);
    if (ec) stdfs::copy_file(VYR_PACKAGED_DESKTOP_EXE, executable());
    // The worker's arguments (the bundle path, inside this test's folder) are passed on so
    // its command line names something unique to the test.
    write_text(bin() / "pear-sidecar" / "bare",
               "#!/bin/sh\nexec node '" VYR_FAKE_PEAR_WORKER "' \"$@\"\n");
    stdfs::permissions(bin() / "pear-sidecar" / "bare", stdfs::perms::owner_all);
    write_text(bundle(), "");
  }
  stdfs::path bundle() const { return bin() / "pear-sidecar" / "vyr-pear-sidecar.bundle"; }
};

// The Pear modes start the worker that lies beside the executable for its key and stop it
// again; a worker that fails before it is ready fails the command with its outcome and
// saves no slot. Either way the settings stay as they were and no worker is left.
TEST(CliPairCreate, PearModesUseTheWorkerBesideTheExecutableAndLeaveNone) {
  InstalledLayout installed;
  struct Case {
    std::string transport, worker;
    int exit_code;
    std::string err;  // without the log's lines; empty: the payload on stdout
  };
  const std::vector<Case> cases{
      {"pearOnly", "ready", 0, ""},
      {"pearPreferred", "ready", 0, ""},
      {"pearOnly", "error", 1, "error: fake worker failed\n"},
      {"pearPreferred", "stopped", 1, "error: Pear worker stopped during startup\n"},
      {"pearOnly", "exit", 1, "error: Pear sidecar exited unexpectedly\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport + " " + c.worker);
    Profile p;
    p.write_settings(", \"syncTransportMode\": \"" + c.transport + "\"");
    const std::string settings = read_text(p.root() / "settings.json");
    const stdfs::path pid_file = p.dir / "worker.pid", record = p.dir / "stdin";
    std::vector<std::string> env = p.env();
    env.insert(env.end(), {"FAKE_PEAR_MODE=" + c.worker, "FAKE_PEAR_PID=" + pid_file.string(),
                           "FAKE_PEAR_RECORD=" + record.string()});
    Child child(Child::Exact{installed.executable()}, {"client", "pair", "create"}, env);
    Finished r = vyr_server::testing::finish(child);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(read_text(p.root() / "settings.json"), settings);
    ASSERT_TRUE(stdfs::exists(pid_file)) << "the worker beside the executable never ran\n" << r.err;
    EXPECT_EQ(vyr_core::testing::process_left_within(std::stoi(read_text(pid_file)),
                                                     installed.bundle().string(),
                                                     vyr_server::testing::kChildLimit),
              "");
    auto slots = vyr_core::load_pairing_file(p.root() / "pairings.json");
    if (!c.err.empty()) {
      EXPECT_EQ(without_log(r.err), c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(!slots || slots->empty());
      continue;
    }
    // The stand-in's key is the SHA-256 of the seed it was started with.
    auto key =
        vyr_core::sync::sha256_hex(vyr_core::as_bytes(read_text(p.root() / "pear-seed.txt")));
    ASSERT_TRUE(key);
    auto payload = vyr_core::json::parse_json(r.out);
    ASSERT_TRUE(payload) << r.out;
    EXPECT_EQ(payload->find("pearPublicKey")->as_string(), *key);
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->size(), 1u);
    EXPECT_NE(read_text(record).find("{\"type\":\"stop\"}"), std::string::npos)
        << read_text(record);
  }
}

TEST(CliSync, HugeSecondsWaitInsteadOfReturningAtOnce) {
  Profile p;
  p.write_settings("");
  auto child = p.start({"sync", "--seconds", "18446744073709551615"});
  ASSERT_TRUE(child->wait_stdout_contains("Syncing for 18446744073709551615 seconds...\n"))
      << child->err();
  EXPECT_FALSE(child->wait_exit(std::chrono::milliseconds(1500)).has_value());
  child->signal(SIGINT);
  auto status = child->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(child->out().find("Sync window complete.") != std::string::npos);
}

unsigned short listening_port(Child& child) {
  EXPECT_TRUE(child.wait_stderr_contains("sync server listening on ")) << child.err();
  EXPECT_TRUE(child.wait_stdout_contains("Press Ctrl+C to stop.\n")) << child.out();
  std::smatch m;
  const std::string err = child.err();
  if (!std::regex_search(err, m, std::regex("sync server listening on [^\\n]*:(\\d+)\\n")))
    return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

// An invitation printed by `pair create`, with the test's host and the port its maker
// listens on.
std::string invitation_at(const std::string& invitation, unsigned short port) {
  std::string payload =
      std::regex_replace(invitation, std::regex("\"host\": \"[^\"]*\""), "\"host\": \"127.0.0.1\"");
  return std::regex_replace(payload, std::regex("\"port\": \\d+"),
                            "\"port\": " + std::to_string(port));
}

bool port_free(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  a.bind({boost::asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

vyr_core::ChatEventWire record_event(const Profile& p, const std::string& device,
                                     const std::string& chat) {
  return testing::record_event(p.root() / "events", device, chat);
}

bool log_holds(const Profile& p, const std::string& chat, const std::string& event_id) {
  return testing::log_holds(p.root() / "events", chat, event_id);
}

// Two fresh profiles, and the first one's invitation for the second.
Finished invitation_between(const Profile& a, const Profile& b) {
  a.write_settings("");
  b.write_settings("");
  return a.run({"pair", "create", "--name", "b"});
}

TEST(CliRun, TwoProfilesSyncThroughRunAndSyncAndCtrlCLosesNothing) {
  Profile a, b;
  Finished invite = invitation_between(a, b);
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  const std::string a_id = a.device_id();
  const std::string chat = vyr_core::new_uuid_v4();
  const auto first = record_event(a, a_id, chat);

  auto run = a.start({"run"});
  const unsigned short port = listening_port(*run);
  ASSERT_NE(port, 0);
  EXPECT_NE(run->out().find("Vyr client running as "), std::string::npos) << run->out();
  // The payload, with the test's host and the port A listens on, piped into B.
  Finished added = b.run({"pair", "add", "--json", invitation_at(invite.out, port)});
  ASSERT_EQ(added.exit_code, 0) << added.err;

  // The event is in the log once its append is written; the watermark moves once it is
  // on disk, a moment later: wait for both before stopping the window.
  const auto watermark_saved = [&] {
    auto saved = vyr_core::load_peer_file(b.root() / "peers.json");
    return saved && saved->size() == 1u && (*saved)[0].lastReceivedHlc.has_value();
  };
  auto syncing = b.start({"sync", "--seconds", "600"});
  auto [received, synced] = interrupt_when(
      *syncing, [&] { return log_holds(b, chat, first.eventId) && watermark_saved(); });
  EXPECT_TRUE(received) << synced.err;
  // Cut short by the stop signal just after the event came: no "complete", and no sync,
  // since the peer may have had more to send.
  ASSERT_EQ(synced.exit_code, 1) << synced.err;
  EXPECT_TRUE(synced.out.ends_with(
      "Syncing for 600 seconds...\n" + a.dir.path().filename().string() + " (" + a_id +
      "): not fully synced: still receiving, 0 events sent, 1 event received\n"))
      << synced.out;
  auto peers = vyr_core::load_peer_file(b.root() / "peers.json");
  ASSERT_TRUE(peers && peers->size() == 1u);
  EXPECT_TRUE((*peers)[0].lastReceivedHlc.has_value());

  // B appends while A runs and syncs once more; a window that runs out says so; then A is
  // stopped by SIGINT.
  const auto second = record_event(b, b.device_id(), chat);
  syncing = b.start({"sync", "--seconds", "600"});
  auto [sent, resynced] =
      interrupt_when(*syncing, [&] { return log_holds(a, chat, second.eventId); });
  EXPECT_TRUE(sent) << resynced.err;
  Finished window = b.run({"sync", "--seconds", "3"});
  ASSERT_EQ(window.exit_code, 0) << window.err;
  EXPECT_TRUE(std::regex_search(
      window.out, std::regex("Syncing for 3 seconds...\nSync window complete.\n" +
                             a.dir.path().filename().string() + " \\(" + a_id +
                             "\\): synced, \\d+ events? sent, \\d+ events? received\n$")))
      << window.out;
  run->signal(SIGINT);
  auto status = run->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->err();
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(log_holds(a, chat, second.eventId)) << run->err();
}

// A window that ends while the peer's catch-up still comes in is no sync: the line says
// what is missing, and a window in which no peer synced fails.
TEST(CliSync, AWindowThatEndsMidCatchUpSaysWhatIsMissingAndFails) {
  Profile a, b;
  Finished invite = invitation_between(a, b);
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  const std::string a_id = a.device_id();
  testing::record_events(a.root() / "events", a_id, vyr_core::new_uuid_v4(), 40'000);
  auto run = a.start({"run"});
  const unsigned short port = listening_port(*run);
  ASSERT_NE(port, 0);
  ASSERT_EQ(b.run({"pair", "add", "--json", invitation_at(invite.out, port)}).exit_code, 0);
  Finished window = b.run({"sync", "--seconds", "2"});
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      window.out, std::regex(" \\(" + a_id +
                             "\\): not fully synced: still receiving, .*\\d+ events? received\n$")))
      << window.out;
  EXPECT_EQ(without_log(window.err), "error: no enabled peer was synced\n");
  run->signal(SIGINT);
  ASSERT_TRUE(run->wait_exit().has_value());
}

// Whatever the umask and the mode a profile folder had, everything the client makes in a
// profile is its owner's alone: a fresh profile's invitation, and a profile that pairs, syncs
// a chat and a voice recording from a running peer and invites in turn. Each start also
// clears the temporary files a save killed long ago left, and only those.
TEST(CliFiles, EveryFileAndFolderOfAProfileIsOwnerOnly) {
  vyr_core::testing::UmaskGuard mask(0);
  Profile a, b;
  a.write_settings("");  // its folder made 0777 under this umask
  b.write_settings("");
  stdfs::permissions(b.root(), stdfs::perms(0755));
  const std::string stale = "peers.json.tmp-0123456789abcdef";
  const std::string fresh = "settings.json.tmp-fedcba9876543210";
  const std::string foreign = "notes.txt.tmp-0123456789abcdef";
  for (const std::string& name : {stale, fresh, foreign}) {
    write_text(b.root() / name, "x");
    if (name != fresh)
      vyr_core::testing::set_modified_unix_ms(b.root() / name, vyr_core::now_unix_ms() - 3'600'000);
  }
  for (const Profile* p : {&a, &b})
    for (const auto& planted : stdfs::directory_iterator(p->root()))
      stdfs::permissions(planted.path(), stdfs::perms(0600));

  Finished invite = a.run({"pair", "create", "--name", "b"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  const std::string a_id = a.device_id();
  const std::string chat = vyr_core::new_uuid_v4();
  const auto note = testing::record_voice_note(a.root() / "events", a.root() / "blobs", a_id, chat,
                                               "a's recording");
  auto run = a.start({"run"});
  const unsigned short port = listening_port(*run);
  ASSERT_NE(port, 0);
  ASSERT_EQ(b.run({"pair", "add", "--json", invitation_at(invite.out, port)}).exit_code, 0);
  Finished synced = b.run({"sync", "--seconds", "5"});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  ASSERT_EQ(b.run({"pair", "create"}).exit_code, 0);
  run->signal(SIGINT);
  ASSERT_TRUE(run->wait_exit().has_value());

  EXPECT_TRUE(log_holds(b, chat, note.event.eventId)) << synced.err;
  EXPECT_EQ(testing::voice_blob(b.root() / "blobs", note.hash), "a's recording") << synced.err;
  EXPECT_FALSE(stdfs::exists(b.root() / stale));
  EXPECT_TRUE(stdfs::exists(b.root() / fresh));
  EXPECT_TRUE(stdfs::exists(b.root() / foreign));
  for (const Profile* p : {&a, &b}) {
    EXPECT_TRUE(stdfs::exists(p->root() / "identity.json"));
    EXPECT_TRUE(stdfs::exists(p->root() / "pairings.json"));
    EXPECT_EQ(vyr_core::testing::entries_not_owner_only(p->root()), std::vector<std::string>{})
        << p->root();
  }
  EXPECT_TRUE(stdfs::exists(b.root() / "peers.json"));
}

// A service manager's SIGTERM and a closed terminal's SIGHUP stop the client the way Ctrl+C
// does: the stack stops in order (its listener says so and frees the port); `run` ends with
// status 0, a cut-short `sync` with its outcome (here: nobody to sync with, status 1).
TEST(CliRun, StopSignalsStopTheStackLikeCtrlC) {
  struct Case {
    std::vector<std::string> args;
    std::string started;
    int signal;
    int status;
  };
  const std::vector<Case> cases = {
      {{"run"}, "Press Ctrl+C to stop.\n", SIGTERM, 0},
      {{"run"}, "Press Ctrl+C to stop.\n", SIGHUP, 0},
      {{"sync", "--seconds", "600"}, "Syncing for 600 seconds...\n", SIGTERM, 1},
      {{"sync", "--seconds", "600"}, "Syncing for 600 seconds...\n", SIGHUP, 1},
  };
  std::vector<std::unique_ptr<Profile>> profiles;
  std::vector<std::unique_ptr<Child>> children;
  for (const Case& c : cases) {
    profiles.push_back(std::make_unique<Profile>());
    profiles.back()->write_settings("");
    children.push_back(profiles.back()->start(c.args));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Child& child = *children[i];
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::strsignal(c.signal));
    ASSERT_TRUE(child.wait_stdout_contains(c.started)) << child.out() << child.err();
    ASSERT_TRUE(child.wait_stderr_contains("sync server listening on ")) << child.err();
    std::smatch m;
    const std::string err = child.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("sync server listening on ([^\n]*:(\\d+))\n")))
        << err;
    const auto port = static_cast<unsigned short>(std::stoi(m[2]));
    child.signal(c.signal);
    auto status = child.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status << "\n"
                                                                        << child.err();
    EXPECT_TRUE(child.wait_stderr_contains("sync server on " + m[1].str() + " stopped"))
        << child.err();
    if (c.status != 0) {
      EXPECT_NE(child.err().find("error: no enabled peer to sync with"), std::string::npos)
          << child.err();
    }
    EXPECT_TRUE(port_free(port));
    EXPECT_EQ(child.out().find("Sync window complete."), std::string::npos) << child.out();
  }
}

using vyr_server::testing::sh_quoted;
using vyr_server::testing::tmux;

TEST(CliRun, CtrlCInATerminalStopsTheStack) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  Profile p;
  p.write_settings("");
  const std::string socket = "vyr-cli-" + std::to_string(::getpid());
  const stdfs::path status_file = p.dir / "status";
  std::string command = "env -u APPDATA";
  for (const auto& e : p.env()) command += " " + sh_quoted(e);
  command += " " + sh_quoted(VYR_DESKTOP_EXE) + " client run 2>" +
             sh_quoted((p.dir / "err").string()) + "; echo $? >" + sh_quoted(status_file.string());
  tmux(socket, "-f /dev/null new-session -d -s cli -x 200 -y 50 " + sh_quoted(command));
  auto pane = [&] { return tmux(socket, "capture-pane -p -t cli"); };
  auto until = std::chrono::steady_clock::now() + vyr_server::testing::kChildLimit;
  while (pane().find("Press Ctrl+C to stop.") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string shown = pane();
  EXPECT_NE(shown.find("Vyr client running as "), std::string::npos) << shown;
  ASSERT_NE(shown.find("Press Ctrl+C to stop."), std::string::npos) << shown;
  std::smatch m;
  std::string err;
  while (!std::regex_search(err = read_text(p.dir / "err"), m,
                            std::regex("sync server listening on [^\\n]*:(\\d+)\\n")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(m.empty()) << err;
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));

  tmux(socket, "send-keys -t cli C-c");
  while (!stdfs::exists(status_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tmux(socket, "kill-server");
  ASSERT_TRUE(stdfs::exists(status_file));
  EXPECT_EQ(read_text(status_file), "0\n") << read_text(p.dir / "err");
  EXPECT_TRUE(port_free(port));
}

// A port another program holds: the client ends with the cause and where the port is set,
// and never says it is running.
TEST(CliRun, APortInUseEndsRunAndSyncWithItsCause) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::address_v4::any(), 0});
  const std::string busy = std::to_string(held.local_endpoint().port());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"run"}, {"sync", "--seconds", "600"}}) {
    Profile p;
    p.write_settings("");
    write_text(p.root() / "settings.json", "{\"port\": " + busy + ", \"deviceName\": \"Busy\"}");
    Finished r = p.run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(without_log(r.err), "error: sync server could not start: bind 0.0.0.0:" + busy +
                                      ": Address already in use; choose another \"port\" in " +
                                      (p.root() / "settings.json").string() + "\n")
        << r.err;
  }
}

// `sync` ends with one line for each enabled peer and fails when none was synced: no peer,
// a peer nobody listens for, a peer that refuses the secret. A disabled peer gets no line.
TEST(CliSync, EachPeersOutcomeIsPrintedAndNothingSyncedIsAFailure) {
  Profile server;
  server.write_settings("");
  Finished invite = server.run({"pair", "create", "--name", "clients"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  auto run = server.start({"run"});
  const unsigned short port = listening_port(*run);
  ASSERT_NE(port, 0);
  const std::string server_id = server.device_id();
  // The invitation's device and endpoint with a secret that device never issued.
  std::string forged = invitation_at(invite.out, port);
  forged = std::regex_replace(forged, std::regex("\"secret\": \"[^\"]*\""),
                              "\"secret\": \"" + kSecret + "\"");
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  const std::string window = "Syncing for 2 seconds...\nSync window complete.\n";
  struct Row {
    std::vector<std::string> pairings;  // added with `pair add` first
    bool disable_first;
    std::string lines;  // after the window's own lines
    std::string err;
  };
  const std::vector<Row> rows = {
      {{}, false, "", "error: no enabled peer to sync with (add one with `pair add`)\n"},
      {{"{\"deviceId\": \"" + kOther +
        "\", \"name\": \"Gone\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(closed) +
        ", \"secret\": \"" + kSecret + "\"}"},
       false,
       "Gone (" + kOther + "): not synced: all configured transports failed: connect 127.0.0.1:" +
           std::to_string(closed) + ": Connection refused\n",
       "error: no enabled peer was synced\n"},
      {{forged}, false, "", "error: no enabled peer was synced\n"},
      {{payload_json(kOther, "")},
       true,
       "",
       "error: no enabled peer to sync with (add one with `pair add`)\n"},
  };
  for (const Row& row : rows) {
    Profile p;
    p.write_settings("");
    for (const std::string& json : row.pairings)
      ASSERT_EQ(p.run({"pair", "add", "--json", json}).exit_code, 0) << json;
    if (row.disable_first) {
      auto peers = vyr_core::load_peer_file(p.root() / "peers.json");
      ASSERT_TRUE(peers && !peers->empty());
      (*peers)[0].disabled = true;
      ASSERT_TRUE(vyr_core::save_peer_file(p.root() / "peers.json", *peers));
    }
    Finished r = p.run({"sync", "--seconds", "2"});
    const std::string label = ::testing::PrintToString(row.pairings);
    EXPECT_EQ(r.exit_code, 1) << label;
    const std::size_t after = r.out.find(window);
    ASSERT_NE(after, std::string::npos) << r.out;
    if (row.pairings.size() == 1 && row.pairings[0] == forged) {
      // The server's refusal as the supervisor words it, whatever its text.
      EXPECT_TRUE(r.out.substr(after + window.size())
                      .starts_with(server.dir.path().filename().string() + " (" + server_id +
                                   "): not synced: "))
          << r.out;
    } else {
      EXPECT_EQ(r.out.substr(after + window.size()), row.lines) << label;
    }
    EXPECT_EQ(without_log(r.err), row.err) << label << "\n" << r.err;
  }
  run->signal(SIGINT);
  ASSERT_TRUE(run->wait_exit().has_value());
}

}  // namespace
}  // namespace vyr_desktop
