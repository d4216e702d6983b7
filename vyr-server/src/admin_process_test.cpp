// The one-shot server commands as the operator runs them: exact output streams, the files
// they leave, and the terminal QR code read back by a real decoder.
#include <cstdio>

#include <gtest/gtest.h>

#include "cli.h"
#include "json/read.h"
#include "json/value.h"
#include "profile/pairing_text.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "sync/discovery/lan_addresses.h"
#include "temp_dir.h"
#include "terminal_picture.h"
#include "test_process.h"

namespace vyr_server {
namespace {

using testing::run_server_cli;
using vyr_core::Pairing;
using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;
namespace stdfs = std::filesystem;

// Exact text, blank line included, that ends the standard error of `pair` and `revoke` here. Its
// length is also used to cut the QR code out of the output, so a change of wording in the command
// must be repeated here.
const std::string kReload = "A running vyr-server reloads this pairing change automatically.\n\n";
// Expected while the config leaves `discoverable` unset, which means false. It ends with a blank
// line because the QR code starts right after it.
const std::string kNote =
    "NOTE: discoverable=false. This pairing works at the printed address, but the client cannot "
    "find the server automatically if that LAN address changes. Use stable DNS/IP or enable "
    "discoverable.\n\n";

// GoogleTest builds a new fixture for each test, so each one starts with its own folder, config
// and empty data directory. State carries over only between the `run` calls inside one test.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() { write_config(""); }
  // Replaces the whole file, so the `extra` of an earlier call is gone after the next one.
  // `data_dir` is written each time and keeps the child inside the temporary folder.
  void write_config(const std::string& extra) {
    write_text(dir / "config.toml",
               "data_dir = \"" + data().string() + "\"\nport = 8700\n" + extra);
  }
  stdfs::path data() const { return dir / "data"; }
  stdfs::path pairings() const { return data() / "pairings.json"; }
  // The config option goes in front of the sub-command, which the parser accepts as well as behind
  // it. Callers pass just the command and its own options.
  testing::Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", (dir / "config.toml").string()});
    return run_server_cli(std::move(args), dir.path(), "");
  }
  // Standard error without the config log line.
  static std::string without_log(const std::string& err) { return testing::without_log(err); }
  TempDir dir;
};

// Reads the picture with the external `zbarimg` tool. Its error output is dropped, so a missing
// tool or an unreadable code comes back as empty text and shows up as a failed comparison in the
// caller. Trailing newlines are removed because the tool ends its output with one.
std::string decode_qr(const stdfs::path& pgm) {
  const std::string cmd = "zbarimg --quiet --raw " + pgm.string() + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(AdminTest, PairPrintsOnlyTheJsonOnStdoutAndAScannableCode) {
  auto r = run({"pair"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The slot secret is new on each run, so the expected payload is built from the files the child
  // left and not from fixed text.
  auto slots = vyr_core::pairing_file_from_json_str(read_text(pairings()));
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 1u);
  const Pairing& slot = slots->front();
  EXPECT_EQ(slot.label, "Phone");
  const auto identity = vyr_core::json::parse_json(read_text(data() / "identity.json"));
  const std::string device_id = identity->find("deviceId")->as_string();
  // The child runs on this machine: it advertises the same first LAN address.
  const std::string host = vyr_core::sync::primary_lan_host();
  // The name stays empty here and is filled in below. Port 8700 comes from the fixture's config,
  // not from the built-in default of 8765.
  const vyr_core::PairingPayload payload{1, device_id, "", host, 8700, slot.secretB64, {}};
  // The name is the one field copied from the output itself, since its default depends on the host
  // name. The comparison below therefore proves every other field, the key order and the layout,
  // but not the name's value.
  auto named = payload;
  named.name = vyr_core::json::parse_json(r.out)->find("name")->as_string();
  EXPECT_EQ(r.out, vyr_core::pairing_payload_to_sorted_json_pretty(named) + "\n");

  // The log line must go first, because the text is compared from its very first character.
  const std::string err = without_log(r.err);
  const std::string head =
      "\nWARNING: the JSON and QR below contain a pairing credential. Do not post, log, "
      "screenshot, or leave redirected copies behind.\nRegistered pairing slot " +
      slot.id + " ('Phone') at " + host +
      ":8700. On the phone: Add device \u2192 paste the JSON above, or "
      "scan:\n\n" +
      kNote;
  ASSERT_TRUE(err.starts_with(head)) << err;
  ASSERT_TRUE(err.ends_with("\n" + kReload)) << err;
  // What is left between the head and the closing text is the QR code. The extra 1 is the newline
  // in front of `kReload`. The two assertions above must hold first, or this length would cut at
  // the wrong place.
  const std::string qr = err.substr(head.size(), err.size() - head.size() - kReload.size() - 1);
  // As a terminal with a light and with a dark background shows it.
  for (auto background : {vyr_core::testing::TerminalBackground::kLight,
                          vyr_core::testing::TerminalBackground::kDark}) {
    // Both rounds write the same file, so it must be decoded before the next round replaces it.
    vyr_core::testing::write_terminal_picture(qr, background, dir / "qr.pgm");
    // The code carries the compact JSON, while standard output shows the indented form of the same
    // payload.
    EXPECT_EQ(decode_qr(dir / "qr.pgm"), vyr_core::pairing_payload_to_sorted_json(named));
  }

  // A name given as empty text is an empty label; the note goes with discoverable.
  write_config("discoverable = true\n");
  // The parser tells an empty name from no name at all: without the option the label is "Phone",
  // with empty text it is "". The new slot is appended, so it is read with `back()`.
  auto named_empty = run({"pair", "--name", ""});
  ASSERT_EQ(named_empty.exit_code, 0) << named_empty.err;
  EXPECT_EQ(vyr_core::pairing_file_from_json_str(read_text(pairings()))->back().label, "");
  EXPECT_EQ(without_log(named_empty.err).find("NOTE:"), std::string::npos);
}

// On a terminal both streams meet: the warning must come before the JSON it calls "below",
// and the line that says "paste the JSON above" after it, for the first pair and a replaced
// one alike.
TEST_F(AdminTest, PairWarnsBeforeTheJsonAndPointsUpAfterIt) {
  // Runs the command through a shell that joins standard error to standard output, so `out` holds
  // both in the order they were written. The second "sh" fills `$0`. Without it the executable's
  // path would land there and be missing from `"$@"`.
  auto merged = [this](std::vector<std::string> args) {
    std::vector<std::string> sh{"-c",
                                "exec \"$@\" 2>&1",
                                "sh",
                                VYR_DESKTOP_EXE,
                                "server",
                                "--config",
                                (dir / "config.toml").string()};
    sh.insert(sh.end(), args.begin(), args.end());
    testing::Child child(testing::Child::Exact{"/bin/sh"}, std::move(sh), {});
    return testing::finish(child);
  };
  auto r = merged({"pair", "-n", "Tablet"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto slots = vyr_core::pairing_file_from_json_str(read_text(pairings()));
  ASSERT_TRUE(slots && slots->size() == 1u);
  // The slot made above has not been claimed by a device, which is what allows its credential to
  // be replaced.
  auto replaced = merged({"replace", "--id", slots->front().id});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.out;
  for (const std::string& shown : {r.out, replaced.out}) {
    const auto warning = shown.find("WARNING: the JSON and QR below contain a pairing credential.");
    // The payload's keys are sorted and `deviceId` comes first, so this text marks where the
    // indented JSON begins.
    const auto json = shown.find("{\n  \"deviceId\"");
    const auto above = shown.find("On the phone: Add device \u2192 paste the JSON above, or scan:");
    // All three must be found before they are compared. `npos` is the largest possible value, so a
    // missing last line would otherwise still pass as coming after the JSON.
    ASSERT_NE(warning, std::string::npos) << shown;
    ASSERT_NE(json, std::string::npos) << shown;
    ASSERT_NE(above, std::string::npos) << shown;
    EXPECT_LT(warning, json) << shown;
    EXPECT_LT(json, above) << shown;
  }
}

TEST_F(AdminTest, PairRefusals) {
  // A file it cannot understand is never replaced by a one-slot list.
  stdfs::create_directories(data());
  // Cut off in the middle of an object but with a recognisable ID, so an overwrite would visibly
  // lose a slot.
  const std::string broken = "{\"pairings\": [{\"id\": \"keep-me\"";
  write_text(pairings(), broken);
  auto r = run({"pair", "-n", "Tablet"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The parser's own reason follows this text, so just the fixed beginning is compared.
  EXPECT_TRUE(without_log(r.err).starts_with("error: pairings file " + pairings().string() +
                                             " does not parse; fix or remove it first: "))
      << r.err;
  EXPECT_EQ(read_text(pairings()), broken);

  // With Pear in use the key must exist first, and be valid.
  stdfs::remove(pairings());
  write_config("sync_transport_mode = \"pearOnly\"\n");
  struct Case {
    std::optional<std::string> key;
    std::string error;
  };
  // The order matters: the case without a key has to run before a later one writes the key file.
  // The other two are a key one character short and a key of the right length, 64, that ends in an
  // upper-case letter.
  const Case cases[] = {
      {std::nullopt,
       "error: Pear public key is not available yet; start vyr-server once with Pear enabled, "
       "then run this command again\n"},
      {std::string(63, 'a'),
       "error: stored Pear public key is invalid; restart vyr-server to regenerate it\n"},
      {std::string(63, 'a') + "A",
       "error: stored Pear public key is invalid; restart vyr-server to regenerate it\n"},
  };
  for (const Case& c : cases) {
    if (c.key) write_text(data() / "pear-public-key.txt", *c.key);
    auto refused = run({"pair"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(without_log(refused.err), c.error);
    EXPECT_FALSE(stdfs::exists(pairings()));
  }
  // A valid key is 64 lower-case hex digits. The newline at the end of the file is accepted and
  // does not reach the printed payload.
  write_text(data() / "pear-public-key.txt", std::string(64, 'e') + "\n");
  auto ok = run({"pair"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"pearPublicKey\": \"" + std::string(64, 'e') + "\""), std::string::npos);
}

TEST_F(AdminTest, ListingsEscapeForeignTextAndTagSharedNames) {
  // Takes a regular new slot and overwrites its ID, so that the listing can be compared as fixed
  // text.
  auto slot = [](std::string id, std::string label, std::optional<std::string> phone_id,
                 std::optional<std::string> name) {
    Pairing p = vyr_core::new_pairing_slot(label);
    p.id = std::move(id);
    p.phoneId = std::move(phone_id);
    p.phoneName = std::move(name);
    return p;
  };
  // "Pixel", " pixel " and "PIXEL" count as one name once case and outer spaces are ignored, so
  // they get a device tag where a phone ID is present; s4 has none. The tag is the first eight
  // letters and digits in lower case: "AB-cd_12345678" gives "abcd1234", and "--" has none left
  // and gives "unknown". s5 has an ID but a unique name, so it stays untagged.
  ASSERT_TRUE(vyr_core::save_pairing_file(
      pairings(),
      {slot("s1", "Phone", std::nullopt, std::nullopt),
       slot("s2", "L\x1b[2J", "AB-cd_12345678", "Pixel"), slot("s3", "x", "--", " pixel "),
       slot("s4", "y", std::nullopt, "PIXEL"), slot("s5", "z", "q", "Solo\x07")}));
  auto listed = run({"pairings"});
  ASSERT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out,
            "s1\tPhone\tunclaimed\n"
            "s2\tL\\x1b[2J\tPixel [device abcd1234]\n"
            "s3\tx\t pixel  [device unknown]\n"
            "s4\ty\tPIXEL\n"
            "s5\tz\tSolo\\x07\n");

  // This peer has an authenticated host but no port, so the endpoint column shows "-". Tab and
  // newline in the error become spaces, because they would otherwise split the row into extra
  // columns or lines.
  vyr_core::OutboundPeer p;
  p.id = "p1";
  p.label = "Desk";
  p.host = "fe80::1";
  p.port = 8765;
  p.lastAuthenticatedHost = "10.0.0.2";
  p.lastError = "bad\tline\nend\r\x1b[31mred";
  vyr_core::OutboundPeer q = p;
  q.id = "p2";
  q.lastAuthenticatedPort = 9;
  q.lastDiscoveredAt = 5;
  q.lastAuthenticatedAt = 6;
  q.nextRetryAt = 7;
  q.lastError.reset();
  ASSERT_TRUE(vyr_core::save_peer_file(data() / "peers.json", {p, q}));
  auto peers = run({"peers"});
  ASSERT_EQ(peers.exit_code, 0);
  EXPECT_EQ(peers.out,
            "ID\tLABEL\tENDPOINT\tLAST_DISCOVERY_MS\tLAST_AUTH_MS\tAUTH_ENDPOINT\tNEXT_RETRY_MS\t"
            "LAST_ERROR\n"
            "p1\tDesk\tfe80::1:8765\t-\t-\t-\t-\tbad line end\r\\x1b[31mred\n"
            "p2\tDesk\tfe80::1:8765\t5\t6\t10.0.0.2:9\t7\t-\n");

  // A missing pairings file and an unparsable peers file both list as empty. That is milder than
  // `pair`, which refuses to touch a pairings file it cannot parse.
  stdfs::remove(pairings());
  write_text(data() / "peers.json", "garbage");
  EXPECT_EQ(run({"pairings"}).out, "No pairings.\n");
  EXPECT_EQ(run({"peers"}).out, "No outbound peers.\n");
}

TEST_F(AdminTest, ReplaceAndRevoke) {
  // One slot without a phone ID and one with it: replacing a credential is allowed for the first
  // and refused for the second.
  Pairing unused = vyr_core::new_pairing_slot("Kitchen");
  Pairing claimed = vyr_core::new_pairing_slot("Old");
  claimed.phoneId = "phone-9";
  claimed.phoneName = "Tab\x1b";
  ASSERT_TRUE(vyr_core::save_pairing_file(pairings(), {unused, claimed}));
  // The raw text is kept, so the check after the two refusals also catches a rewrite with the same
  // content in another layout.
  const std::string before = read_text(pairings());

  auto refused = run({"replace", "--id", claimed.id});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(without_log(refused.err),
            "error: paired devices cannot have their credentials replaced; revoke and pair the "
            "device again\n");
  auto unknown = run({"rotate", "--id", "nope"});
  EXPECT_EQ(without_log(unknown.err), "error: pairing ID not found: nope\n");
  EXPECT_EQ(read_text(pairings()), before);

  auto replaced = run({"rotate", "--id", unused.id});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(
      without_log(replaced.err).starts_with("Replaced unused invitation credential.\n\nWARNING:"));
  auto after = *vyr_core::pairing_file_from_json_str(read_text(pairings()));
  // The slot keeps its place, ID, label and creation time. Just the secret changes, and the new
  // one must be in the printed payload.
  EXPECT_EQ(after[0].id, unused.id);
  EXPECT_EQ(after[0].label, "Kitchen");
  EXPECT_EQ(after[0].createdAt, unused.createdAt);
  EXPECT_NE(after[0].secretB64, unused.secretB64);
  EXPECT_NE(replaced.out.find(after[0].secretB64), std::string::npos);

  auto revoked = run({"revoke", "--id", claimed.id});
  ASSERT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out, "");
  // The escape character in the device name is printed as visible text here too, as in the
  // listings.
  EXPECT_EQ(without_log(revoked.err), "Revoked and removed 'Tab\\x1b' (" + claimed.id +
                                          "). Chat data remains unchanged.\n" + kReload);
  auto left = *vyr_core::pairing_file_from_json_str(read_text(pairings()));
  ASSERT_EQ(left.size(), 1u);
  // The slot is really gone after the first revoke, so a second one gets the same answer as an ID
  // that never existed.
  auto again = run({"revoke", "--id", claimed.id});
  EXPECT_EQ(without_log(again.err), "error: pairing ID not found: " + claimed.id + "\n");
}

TEST_F(AdminTest, PurgeNeedsTheAcknowledgement) {
  auto refused = run({"purge-tombstones"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(without_log(refused.err),
            "error: refusing: pass --yes-i-understand only after every stale device and backup "
            "is gone; old history may resurrect deleted chats or messages\n");
  // The refusal has to come before the command creates anything in the data folder.
  EXPECT_FALSE(stdfs::exists(data() / "events"));
  auto done = run({"purge-tombstones", "--yes-i-understand"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out,
            "Forgot 0 deletion record(s). Stale history may now restore those chats or "
            "messages.\n");
}

TEST_F(AdminTest, ParserOutcomesNeverReadTheConfig) {
  // Any command that gets as far as the config now fails with "parse config", which makes an
  // unwanted read visible.
  write_text(dir / "config.toml", "port = = broken");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // Help and version text travel as parser errors, which is why they carry the "error: " prefix,
  // go to standard error and exit with 1. Where the rest is the library's own wording, just the
  // prefix is compared.
  const Case cases[] = {
      {{"--help"}, "error: Headless Vyr sync peer + transcription daemon\nUsage: vyr-server"},
      {{"--version"}, "error: vyr-server 0.7.3\n"},
      {{"revoke"}, "error: --id is required"},
      {{"replace", "some-id"}, "error: "},
      {{"frobnicate"}, "error: "},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.err.find("parse config"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"--help"}).err.find("rotate"), std::string::npos);
  // The counter-check: a well-formed command does read the file, so the broken config would have
  // been noticed above.
  auto broken = run({"pairings"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(without_log(broken.err)
                  .starts_with("error: parse config " + (dir / "config.toml").string() + ": "));
  EXPECT_EQ(broken.out, "");
}

TEST(ServerArgs, ParseIntoCommands) {
  struct Case {
    std::vector<std::string> args;
    Cli cli;
  };
  // No arguments leave the command empty, which is not equal to an explicit `run`. A purge without
  // its flag still parses, as false, and is refused later by the command itself.
  const Case cases[] = {
      {{}, {}},
      {{"run"}, {std::nullopt, RunCommand{}}},
      {{"-c", "x.toml", "pairings"}, {"x.toml", PairingsCommand{}}},
      {{"pairings", "--config", "x.toml"}, {"x.toml", PairingsCommand{}}},
      {{"pair"}, {std::nullopt, PairCommand{}}},
      {{"pair", "-n", "My tablet"}, {std::nullopt, PairCommand{"My tablet"}}},
      {{"rotate", "--id", "X"}, {std::nullopt, ReplaceCommand{"X"}}},
      {{"replace", "--id", "X", "-c", "y"}, {"y", ReplaceCommand{"X"}}},
      {{"revoke", "--id", "Y"}, {std::nullopt, RevokeCommand{"Y"}}},
      {{"peers"}, {std::nullopt, PeersCommand{}}},
      {{"purge-tombstones"}, {std::nullopt, PurgeTombstonesCommand{false}}},
      {{"purge-tombstones", "--yes-i-understand"}, {std::nullopt, PurgeTombstonesCommand{true}}},
  };
  for (const Case& c : cases) {
    auto cli = parse_server_args(c.args);
    ASSERT_TRUE(cli) << cli.error().render();
    EXPECT_EQ(*cli, c.cli) << (c.args.empty() ? "" : c.args[0]);
  }
  // In order: a required option left out, a bare word in place of `--id`, an option without its
  // value, two sub-commands at once, and an unknown option.
  for (std::vector<std::string> bad : {std::vector<std::string>{"revoke"},
                                       {"replace", "X"},
                                       {"pair", "-n"},
                                       {"run", "pairings"},
                                       {"--nope"}}) {
    EXPECT_FALSE(parse_server_args(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace vyr_server
