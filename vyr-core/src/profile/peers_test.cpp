/*
 * Covers the peers file from text to disk and back, and the clearing of sync positions. Two sample
 * peers, one nearly bare and one with every member set, are saved, compared with exact text and
 * loaded again. Bare texts then go through peer_file_from_json_str to pin down what the reader
 * takes and the message for what it refuses. The damage test adds a log capture, because secrets
 * must stay out of warnings as well as errors.
 */
#include "profile/peers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "os/files.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

namespace stdfs = std::filesystem;
using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kPeersTarget = "vyr_core::peers";
// Searched for in warnings and error texts by the damage test, where finding it means a leak.
const std::string kPeerSecret = "cGKccl4hUQJmRDQdcRQxjl9dOVTbYBUwcIFtjo7aXIB=";

// Sets just the required members. An empty host and port 0 are fine here, as the file's reader
// does not judge values.
OutboundPeer fresh() {
  return OutboundPeer{
      .id = "dev-b", .label = "Desk", .host = "", .port = 0, .secretB64 = "s", .createdAt = 7};
}
// Sets each optional member, with values that strain the format: 65535 is the largest port a
// uint16_t holds, lastError has quotes that need escaping, and nextRetryAt is negative.
OutboundPeer busy() {
  OutboundPeer p{.id = "dev-c",
                 .label = "Laptop",
                 .authenticatedName = "Laptop",
                 .host = "192.168.1.20",
                 .port = 65535,
                 .pearPublicKey = std::string(64, 'a'),
                 .availability = "foreground",
                 .disabled = true,
                 .secretB64 = kPeerSecret,
                 .createdAt = 1700000000000,
                 .lastSeenAt = 1,
                 .lastDiscoveredAt = 2,
                 .lastAuthenticatedAt = 3,
                 .lastAuthenticatedHost = "10.0.0.2",
                 .lastAuthenticatedPort = 8765,
                 .lastError = "refused \"x\"",
                 .nextRetryAt = -4};
  // The numbers and node names differ between the two timestamps, so swapped members would show in
  // the written text.
  p.lastSentHlc = HlcTimestamp{5, 6, "dev-a"};
  p.lastReceivedHlc = HlcTimestamp{7, 8, "dev-c"};
  return p;
}

TEST(PeerFile, WrittenPrettyLeavingOutThreeAbsentKeys) {
  TempDir dir;
  stdfs::path path = dir / "new" / "peers.json";
  // An empty list still writes a document with its key, in a folder that the save has to create.
  ASSERT_TRUE(save_peer_file(path, {}));
  EXPECT_EQ(read_text(path), "{\n  \"peers\": []\n}");
  ASSERT_TRUE(save_peer_file(path, {fresh(), busy()}));
  // The first entry shows both ways of writing an absent value: authenticatedName, pearPublicKey
  // and availability have no line at all, while the ones from lastSeenAt on are null.
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"id\": \"dev-b\",\n"
            "      \"label\": \"Desk\",\n"
            "      \"host\": \"\",\n"
            "      \"port\": 0,\n"
            "      \"disabled\": false,\n"
            "      \"secretB64\": \"s\",\n"
            "      \"createdAt\": 7,\n"
            "      \"lastSeenAt\": null,\n"
            "      \"lastDiscoveredAt\": null,\n"
            "      \"lastAuthenticatedAt\": null,\n"
            "      \"lastAuthenticatedHost\": null,\n"
            "      \"lastAuthenticatedPort\": null,\n"
            "      \"lastError\": null,\n"
            "      \"nextRetryAt\": null,\n"
            "      \"lastSentHlc\": null,\n"
            "      \"lastReceivedHlc\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"dev-c\",\n"
            "      \"label\": \"Laptop\",\n"
            "      \"authenticatedName\": \"Laptop\",\n"
            "      \"host\": \"192.168.1.20\",\n"
            "      \"port\": 65535,\n"
            "      \"pearPublicKey\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"availability\": \"foreground\",\n"
                "      \"disabled\": true,\n"
                "      \"secretB64\": \"" +
                kPeerSecret +
                "\",\n"
                "      \"createdAt\": 1700000000000,\n"
                "      \"lastSeenAt\": 1,\n"
                "      \"lastDiscoveredAt\": 2,\n"
                "      \"lastAuthenticatedAt\": 3,\n"
                "      \"lastAuthenticatedHost\": \"10.0.0.2\",\n"
                "      \"lastAuthenticatedPort\": 8765,\n"
                "      \"lastError\": \"refused \\\"x\\\"\",\n"
                "      \"nextRetryAt\": -4,\n"
                "      \"lastSentHlc\": {\n"
                "        \"physicalMs\": 5,\n"
                "        \"logical\": 6,\n"
                "        \"nodeId\": \"dev-a\"\n"
                "      },\n"
                "      \"lastReceivedHlc\": {\n"
                "        \"physicalMs\": 7,\n"
                "        \"logical\": 8,\n"
                "        \"nodeId\": \"dev-c\"\n"
                "      }\n"
                "    }\n"
                "  ]\n"
                "}");
  // Both kinds of absence must read back as empty optionals for the lists to be equal.
  EXPECT_EQ(load_peer_file(path), (std::vector<OutboundPeer>{fresh(), busy()}));
  EXPECT_EQ(stdfs::status(path).permissions(), files::kOwnerOnlyFile);
  EXPECT_EQ(stdfs::status(dir / "new").permissions(), files::kOwnerOnlyDir);
}

TEST(PeerFile, TextsReadWhole) {
  // The required members except createdAt, without braces. A case can put createdAt first to prove
  // that order is free, or leave it out to get the missing-field error.
  const std::string head = R"("id":"dev-b","label":"Desk","host":"","port":0,"secretB64":"s")";
  struct Case {
    std::string text;
    std::string error;  // "" when it reads; without the position
    std::vector<OutboundPeer> want{};
  };
  // What the ten-value array should give: its eighth value, true, is `disabled`.
  OutboundPeer paused = fresh();
  paused.disabled = true;
  // In the array form the place decides the member, so absent values in the middle need a null:
  // the third is authenticatedName, the sixth and seventh are pearPublicKey and availability. Ten
  // values reach createdAt and are enough; nine are not. In the case with a second port of 70000
  // the repeated key is reported, not the range, so the name is checked before the value is read.
  // A document has one member, which makes the second list in "[[],[]]" trailing characters.
  const Case cases[] = {
      {"{}", ""},
      {"[]", ""},
      {"{\"other\": 1}\n  ", ""},
      {"{\"peers\":[{\"createdAt\":7," + head + R"(,"lastError":null,"zzz":[[1]]}]})",
       "",
       {fresh()}},
      {R"({"peers":[["dev-b","Desk",null,"",0,null,null,true,"s",7]]})", "", {paused}},
      {R"([[["dev-b","Desk",null,"",0,null,null,false,"s",7,null,null,null,null,null,null,)"
       R"(null,null,null]]])",
       "",
       {fresh()}},
      {R"({"peers":[["dev-b","Desk",null,"",0,null,null,false,"s"]]})",
       "invalid length 9, expected struct OutboundPeer with 19 elements"},
      {"{\"peers\":[{" + head + "}]}", "missing field `createdAt`"},
      {"{\"peers\":[{\"createdAt\":7," + head + R"(,"disabled":null}]})",
       "invalid type: null, expected a boolean"},
      {"{\"peers\":[{\"createdAt\":7," + head + R"(,"port":70000}]})", "duplicate field `port`"},
      {R"({"peers":[{"id":"d","label":"l","host":"","port":70000,"secretB64":"s","createdAt":1}]})",
       "invalid value: integer `70000`, expected u16"},
      {"{\"peers\":[{\"createdAt\":7," + head + R"(,"lastSentHlc":[1,2]}]})",
       "invalid length 2, expected struct HlcTimestamp with 3 elements"},
      {R"({"peers":null})", "invalid type: null, expected a sequence"},
      {R"({"peers":[],"peers":[]})", "duplicate field `peers`"},
      {R"([[],[]])", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto list = peer_file_from_json_str(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(list) << c.text << ": " << list.error().render();
      // Compares whole peers, so a value that landed in the wrong member fails here where a count
      // would not.
      EXPECT_EQ(*list, c.want) << c.text;
    } else {
      ASSERT_FALSE(list) << c.text;
      std::string e = list.error().render();
      // Cuts off the position, leaving the message alone to compare.
      EXPECT_EQ(e.substr(0, e.find(" at line ")), c.error) << c.text;
    }
  }
}

TEST(PeerFile, KeysInAnyOrderAreSavedInTheFixedOrder) {
  TempDir dir;
  stdfs::path path = dir / "peers.json";
  // The unknown key is dropped on reading, and the null authenticatedName counts as absent, so the
  // save leaves that key out.
  write_text(path, R"({"peers":[{"secretB64":"s","createdAt":7,"port":0,"host":"","label":"Desk",)"
                   R"("id":"dev-b","unknown":true,"authenticatedName":null}]})");
  auto list = load_peer_file(path);
  ASSERT_TRUE(list);
  ASSERT_TRUE(save_peer_file(path, *list));
  // Written by the same function from a peer built in code, so equal texts mean that nothing of
  // the input's order or extra key survived.
  ASSERT_TRUE(save_peer_file(dir / "expected.json", {fresh()}));
  EXPECT_EQ(read_text(path), read_text(dir / "expected.json"));
}

TEST(PeerFile, OneBadEntryLoadsEmptyAndTheFileIsKept) {
  TempDir dir;
  stdfs::path path = dir / "peers.json";
  // The first entry is complete and the second has a string for its port. The secret stands in the
  // second entry's host and port too, places where a message might quote it.
  const std::string text = R"({"peers":[{"id":"d","label":"l","host":"h","port":1,"secretB64":")" +
                           kPeerSecret + R"(","createdAt":1},{"id":"e","label":"l","host":")" +
                           kPeerSecret + R"(","port":")" + kPeerSecret + "\"}]}";
  write_text(path, text);
  log::Capture cap;
  auto list = load_peer_file(path);
  ASSERT_TRUE(list);
  // The good first entry is not returned either: a partial list would look like the whole one, and
  // the next save would make the loss lasting.
  EXPECT_TRUE(list->empty());
  auto names = list_names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("peers.json.unreadable-"));
  // The copy must hold the original bytes, since the next save replaces peers.json.
  EXPECT_EQ(read_text(dir / names[1]), text);
  auto warnings = cap.texts(kPeersTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning still tells what was expected, so it helps to find the damage without showing the
  // value found.
  EXPECT_NE(warnings[0].find("expected u16"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find(kPeerSecret), std::string::npos) << warnings[0];
  // The parser is checked on its own, as its error can reach a caller without going through the
  // log.
  EXPECT_EQ(peer_file_from_json_str(text).error().render().find(kPeerSecret), std::string::npos);

  // Made after the names were listed, so it does not disturb the count above. It exists but cannot
  // be read as a file, which is an error and not an empty list.
  stdfs::create_directory(dir / "folder");
  EXPECT_FALSE(load_peer_file(dir / "folder"));
}

TEST(SyncCursors, ClearedAndCounted) {
  std::vector<Pairing> pairings{Pairing{.id = "a", .lastSentToPhoneHlc = HlcTimestamp{1, 0, "n"}},
                                Pairing{.id = "b"}};
  std::vector<OutboundPeer> peers{busy(), fresh()};
  // One from the first pairing and two from busy(); the second pairing and fresh() have none set
  // and add nothing.
  EXPECT_EQ(clear_sync_cursors(pairings, peers), 3u);
  EXPECT_FALSE(pairings[0].lastSentToPhoneHlc);
  EXPECT_FALSE(peers[0].lastSentHlc || peers[0].lastReceivedHlc);
  EXPECT_EQ(peers[0].lastSeenAt, 1);  // nothing else changes
  // With all of them empty, a second call finds nothing to count.
  EXPECT_EQ(clear_sync_cursors(pairings, peers), 0u);
}

}  // namespace
}  // namespace vyr_core
