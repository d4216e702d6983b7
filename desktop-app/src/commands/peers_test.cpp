#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/write.h"
#include "os/files.h"
#include "profile/peers.h"

namespace vyr_desktop {
namespace {

using testing::TestApp;

const std::string kPeerKey(64, 'a');
// Ids and secrets of the forms a pairing must have.
const std::string kD1 = "00000000-0000-4000-8000-0000000000d1";
const std::string kD8 = "00000000-0000-4000-8000-0000000000d8";
const std::string kSecret = std::string(43, 'A') + "=";
const std::string kOtherSecret = std::string(42, 'B') + "A=";
std::string device_n(int i) {
  return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string arg(std::string_view payload) {
  std::string out = "{\"payloadJson\":";
  vyr_core::json::write_json_string(payload, out);
  return out + "}";
}

struct AddCase {
  std::string payload;  // {own} stands for this device's id
  std::string answer;   // "null" or the refusal
};

TEST(AddPeer, ChecksThePairingInOrder) {
  const std::string own = "{own}";
  const AddCase cases[] = {
      {"\n  {\"deviceId\":\"" + kD1 + "\",\"host\":\"h\",\"port\":1,\"secret\":\"" + kSecret +
           "\"}  \n\n",
       "null"},
      {R"({"deviceId":"d2","host":"h","port":1,"secret":"s"} x)",
       "not a valid pairing JSON: trailing characters at line 1 column 52"},
      {R"({"deviceId":"d3","host":"h","port":1})",
       "not a valid pairing JSON: missing field `secret` at line 1 column 37"},
      {R"({"deviceId":"{own}","host":"h","port":1,"secret":" "})",
       "that's this device's own pairing \xE2\x80\x94 paste another desktop's"},
      {R"({"deviceId":"d4","host":"h","port":1,"secret":"  "})",
       "pairing JSON is missing its secret"},
      {R"({"deviceId":"d5","host":"h","port":1,"secret":"s","pearPublicKey":""})",
       "pairing JSON contains an invalid Pear public key"},
      {R"({"deviceId":"d6","host":"h","port":1,"secret":"s","pearPublicKey":")" +
           std::string(64, 'A') + "\"}",
       "pairing JSON contains an invalid Pear public key"},
      {R"({"deviceId":"d7","host":" ","port":1,"secret":"s","pearPublicKey":null})",
       "pairing JSON has neither a LAN endpoint nor a Pear public key"},
      {R"({"deviceId":")" + kD8 + R"(","host":"","port":0,"secret":")" + kSecret +
           R"(","pearPublicKey":")" + kPeerKey + "\"}",
       "null"},
      // The forms of the fields, after the checks above: nothing is saved.
      {R"({"deviceId":")" + kD1.substr(1) + R"(","host":"h","port":1,"secret":")" + kSecret + "\"}",
       "pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 hexadecimal "
       "digits)"},
      {R"({"deviceId":"d9","host":"h","port":1,"secret":"s"})",
       "pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 hexadecimal "
       "digits)"},
      {R"({"deviceId":")" + kD1 + R"(","host":"h","port":1,"secret":")" + kSecret.substr(1) + "\"}",
       "pairing JSON has an invalid secret: it must be base64 of at least 32 bytes"},
      {R"({"deviceId":")" + kD1 + R"(","host":"h","port":1,"secret":"AAAA"})",
       "pairing JSON has an invalid secret: it must be base64 of at least 32 bytes"},
      {R"({"deviceId":")" + kD1 + R"(","host":"h h","port":1,"secret":")" + kSecret + "\"}",
       "pairing JSON has an invalid host: it must be an IP address or a host name"},
      {R"({"deviceId":")" + kD1 + R"(","host":"h","port":0,"secret":")" + kSecret + "\"}",
       "pairing JSON has an invalid port: it must be from 1 to 65535"},
      {R"({"deviceId":")" + kD1 + R"(","host":"h2","port":2,"secret":")" + kOtherSecret + "\"}",
       "already syncing with that device"},
  };
  TestApp app;
  for (const auto& c : cases) {
    std::string payload = c.payload;
    if (auto at = payload.find(own); at != std::string::npos) {
      payload.replace(at, own.size(), app.state()->device_id);
    }
    auto before = slurp(app.state()->paths.peers);
    auto r = app.call("add_peer", arg(payload));
    EXPECT_EQ(r.text, c.answer) << payload;
    EXPECT_EQ(r.ok, c.answer == "null");
    if (!r.ok) {
      EXPECT_EQ(slurp(app.state()->paths.peers), before) << payload;
    }
  }
  auto stored = vyr_core::load_peer_file(app.state()->paths.peers);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].host, "h");
  EXPECT_EQ((*stored)[1].host, "");
  EXPECT_EQ((*stored)[1].pearPublicKey, kPeerKey);
}

TEST(AddPeer, LabelsFromTheNameAndListsWithoutSecrets) {
  TestApp app;
  struct Named {
    std::string name_json;  // the "name" member, or "" for none
    std::string label;
    std::string authenticated;  // JSON
  };
  const Named names[] = {{"", device_n(0), "null"},
                         {R"("name":"",)", device_n(1), "null"},
                         {R"("name":"  ",)", device_n(2), "null"},
                         {R"("name":" Desk ",)", " Desk ", "\" Desk \""}};
  std::string expected = "[";
  int i = 0;
  for (const auto& n : names) {
    std::string id = device_n(i);
    std::string avail = i == 3 ? "foreground" : i == 2 ? "Foreground" : "background";
    auto r = app.call("add_peer", arg("{" + n.name_json + R"("deviceId":")" + id +
                                      R"(","host":"h","port":7,"secret":")" + kSecret +
                                      R"(","availability":")" + avail + "\"}"));
    ASSERT_EQ(r.text, "null");
    ++i;
  }
  auto list = app.call("list_peers");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.text.find(kSecret), std::string::npos);
  EXPECT_EQ(list.text.find("availability"), std::string::npos);
  auto stored = *vyr_core::load_peer_file(app.state()->paths.peers);
  i = 0;
  for (const auto& n : names) {
    if (i) expected += ',';
    expected += R"({"id":")" + device_n(i) + R"(","label":")" + n.label +
                R"(","authenticatedName":)" + n.authenticated +
                R"(,"host":"h","port":7,"pearPublicKey":null,"foregroundOnly":)" +
                (i == 3 ? "true" : "false") + R"(,"enabled":true,"createdAt":)" +
                std::to_string(stored[i].createdAt) +
                R"(,"lastSeenAt":null,"lastDiscoveredAt":null,"lastAuthenticatedAt":null,)"
                R"("lastAuthenticatedHost":null,"lastAuthenticatedPort":null,"lastError":null,)"
                R"("nextRetryAt":null})";
    EXPECT_EQ(stored[i].secretB64, kSecret);
    ++i;
  }
  EXPECT_EQ(list.text, expected + "]");
}

TEST(PeerCommands, DeleteAndPauseRewriteOnlyWhenTheyShould) {
  TestApp app;
  EXPECT_EQ(app.call("list_peers").text, "[]");
  ASSERT_EQ(app.call("add_peer", arg(R"({"deviceId":")" + kD1 +
                                     R"(","host":"h","port":1,"secret":")" + kSecret + "\"}"))
                .text,
            "null");
  const auto& file = app.state()->paths.peers;
  auto mtime_marker = [&] {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type{});
    return std::filesystem::last_write_time(file);
  };

  auto marked = mtime_marker();
  EXPECT_EQ(app.call("delete_peer", R"({"id":"nobody"})").text, "null");
  EXPECT_EQ(std::filesystem::last_write_time(file), marked);
  EXPECT_EQ(app.call("set_peer_enabled", R"({"id":"nobody","enabled":false})").text,
            "peer not found");
  EXPECT_EQ(std::filesystem::last_write_time(file), marked);

  // The same value still rewrites the file.
  EXPECT_EQ(app.call("set_peer_enabled", R"({"id":")" + kD1 + R"(","enabled":true})").text, "null");
  EXPECT_NE(std::filesystem::last_write_time(file), marked);
  EXPECT_EQ(app.call("set_peer_enabled", R"({"id":")" + kD1 + R"(","enabled":false})").text,
            "null");
  EXPECT_TRUE((*vyr_core::load_peer_file(file))[0].disabled);
  EXPECT_NE(app.call("list_peers").text.find(R"("enabled":false)"), std::string::npos);

  EXPECT_EQ(app.call("delete_peer", R"({"id":")" + kD1 + R"("})").text, "null");
  EXPECT_TRUE(vyr_core::load_peer_file(file)->empty());
}

TEST(PeerCommands, FailedRewriteAnswersItsOwnTextAndKeepsTheChange) {
  TestApp app;
  const auto& file = app.state()->paths.peers;
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");  // a folder where the file goes
  auto r = app.call("add_peer", arg(R"({"deviceId":")" + kD1 +
                                    R"(","host":"h","port":1,"secret":")" + kSecret + "\"}"));
  EXPECT_FALSE(r.ok);
  auto direct = vyr_core::save_peer_file(file, {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.text, direct.error().message());
  EXPECT_NE(app.call("list_peers").text.find(R"("id":")" + kD1 + "\""), std::string::npos);
}

}  // namespace
}  // namespace vyr_desktop
