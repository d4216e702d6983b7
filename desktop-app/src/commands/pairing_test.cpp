/*
 * Calls the pairing commands by name and checks three things against each other: the reply text,
 * pairings.json and the list held in state. Slots are written to the file before the app is set
 * up, which loads them into the running list. Expected invitations are built by hand from the
 * stored slot, so a change in key order, escaping or null handling shows up as a text difference.
 * Failure tests also check what stays behind in memory and on disk.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "harness.h"
#include "json/write.h"
#include "os/files.h"
#include "profile/pairings.h"
#include "text/qr.h"

namespace vyr_desktop {
namespace {

using testing::TestApp;
using testing::TestAppOptions;
namespace asio = boost::asio;

const std::string kKey(64, 'b');

std::string json_text(std::string_view text) {
  std::string out;
  vc::json::write_json_string(text, out);
  return out;
}

// Reads the file, not the running list. ASSERT cannot be used in a function that returns a value,
// so a failed load is recorded and an empty list returned.
std::vector<vc::Pairing> stored(TestApp& app) {
  auto list = vc::load_pairing_file(app.state()->paths.pairings);
  EXPECT_TRUE(list);
  return list ? *list : std::vector<vc::Pairing>{};
}

std::string file_text(TestApp& app) {
  return vyr_core::testing::read_text(app.state()->paths.pairings);
}

// The invitation as the page must receive it, spelled out key by key.
std::string expected_invite(TestApp& app, const vc::Pairing& slot, std::string_view name,
                            std::string_view host, bool with_key = false) {
  // The name and host go in unescaped, so a caller must pass a name with quotes already escaped
  // for JSON. The port is 0, as in the settings these tests use.
  std::string payload = R"({"v":1,"deviceId":")" + app.state()->device_id + R"(","name":")" +
                        std::string(name) + R"(","host":")" + std::string(host) +
                        R"(","port":0,"secret":")" + slot.secretB64 + "\"";
  // The key comes last and is left out entirely when absent, unlike the view's optional members
  // below, which become null.
  if (with_key) payload += R"(,"pearPublicKey":")" + kKey + "\"";
  payload += "}";
  auto opt = [](const std::optional<std::string>& v) { return v ? json_text(*v) : "null"; };
  return R"({"pairing":{"id":)" + json_text(slot.id) + R"(,"label":)" + json_text(slot.label) +
         R"(,"phoneId":)" + opt(slot.phoneId) + R"(,"phoneName":)" + opt(slot.phoneName) +
         R"(,"createdAt":)" + std::to_string(slot.createdAt) + R"(,"lastSeenAt":)" +
         (slot.lastSeenAt ? std::to_string(*slot.lastSeenAt) : "null") + R"(},"payloadJson":)" +
         json_text(slot.phoneId ? "" : payload) + R"(,"qrSvg":)" +
         json_text(slot.phoneId ? "" : vc::pairing_qr_svg(payload)) + "}";
}

// Takes its arguments by value, so the coroutine owns them while it waits for the lock.
asio::awaitable<void> set_device_name(std::shared_ptr<AppState> state, std::string name) {
  auto settings = co_await state->settings->write();
  settings->deviceName = std::move(name);
}

// Puts a key directly into the state, where list_pairings looks for it, without going through the
// sync stack.
asio::awaitable<void> hold_pear_key(std::shared_ptr<AppState> state, std::string key) {
  auto slot = co_await state->pear_public_key->write();
  *slot = std::move(key);
}

// Writes pairings.json before set-up: one unused slot "u" and one claimed slot "p".
void two_slots(const std::filesystem::path& dir) {
  vc::Pairing unused = vc::new_pairing_slot("Spare");
  unused.id = "u";
  unused.createdAt = 1000;
  // The quotes in the label make the tests depend on correct escaping.
  vc::Pairing paired = vc::new_pairing_slot("Phone \"A\"");
  paired.id = "p";
  paired.createdAt = 2000;
  paired.phoneId = "phone-1";
  paired.phoneName = "Pixel";
  paired.lastSeenAt = 3000;
  ASSERT_TRUE(vc::save_pairing_file(dir / "pairings.json", {unused, paired}));
}

// Leaves no slot to invite with, so listing must not ask for a key.
void only_paired(const std::filesystem::path& dir) {
  vc::Pairing paired = vc::new_pairing_slot("Phone");
  paired.phoneId = "phone-1";
  ASSERT_TRUE(vc::save_pairing_file(dir / "pairings.json", {paired}));
}

TEST(Pairings, ListShowsAnInvitationForEachUnusedSlot) {
  TestApp app({.prepare = two_slots});
  const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
  auto slots = stored(app);
  ASSERT_EQ(slots.size(), 2u);
  auto r = app.call("list_pairings");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[" + expected_invite(app, slots[0], "Test", host) + "," +
                        expected_invite(app, slots[1], "Test", host) + "]");

  // The payload follows the current device name and advertised host, for old slots too.
  app.runtime().block_on(set_device_name(app.state(), "Desk \"2\""));
  ASSERT_TRUE(app.call("set_advertised_host", R"({"host":"10.0.0.7"})").ok);
  r = app.call("list_pairings");
  // The quotes are escaped twice in the reply: once inside the payload, as written here, and again
  // when json_text turns the payload into a string member.
  EXPECT_EQ(r.text, "[" + expected_invite(app, slots[0], "Desk \\\"2\\\"", "10.0.0.7") + "," +
                        expected_invite(app, slots[1], "Desk \\\"2\\\"", "10.0.0.7") + "]");
  EXPECT_EQ(app.call("get_device_identity").text,
            R"({"deviceId":")" + app.state()->device_id + R"(","name":"Desk \"2\""})");
}

TEST(Pairings, ListChecksPearOnlyWhenAnInvitationIsShown) {
  struct Case {
    std::string mode;
    std::function<void(const std::filesystem::path&)> prepare;
    bool key_held;
    std::string answer;  // "" for the list, else the refusal
  };
  const std::string not_ready = "Pear is not ready to display this pairing invitation";
  // The first two rows have no unused slot and pass without a key, the third needs a key and is
  // refused, and the last two hold one. A null prepare writes no file, which gives the empty list.
  const Case cases[] = {
      {"pearOnly", nullptr, false, "[]"},
      {"pearOnly", only_paired, false, ""},
      {"localPreferred", two_slots, false, not_ready},
      {"pearPreferred", two_slots, true, ""},
      {"localOnly", two_slots, true, ""},  // a held key goes into the payload whatever the mode
  };
  for (const auto& c : cases) {
    // A fresh app for each case, because the transport mode comes from the settings text given at
    // set-up.
    TestApp app(
        {.settings_json = R"({"port":0,"deviceName":"Test","syncTransportMode":")" + c.mode + "\"}",
         .prepare = c.prepare});
    if (c.key_held) app.runtime().block_on(hold_pear_key(app.state(), kKey));
    const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
    auto r = app.call("list_pairings");
    if (c.answer == not_ready) {
      EXPECT_FALSE(r.ok) << c.mode;
      EXPECT_EQ(r.text, not_ready) << c.mode;
      continue;
    }
    EXPECT_TRUE(r.ok) << c.mode << r.text;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.text, c.answer) << c.mode;
      continue;
    }
    std::string expected = "[";
    for (const auto& slot : stored(app)) {
      // The text starts as "[", one character long, so the first slot gets no comma before it.
      if (expected.size() > 1) expected += ",";
      expected += expected_invite(app, slot, "Test", host, c.key_held);
    }
    EXPECT_EQ(r.text, expected + "]") << c.mode;
  }
}

TEST(Pairings, CreateAppendsASlotWithTheLabelAsGiven) {
  TestApp app({.prepare = two_slots});
  const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
  // An empty label and one with outer spaces must both be stored exactly as sent.
  for (std::string label : {"", "  Tablet  "}) {
    auto r = app.call("create_pairing", R"({"label":)" + json_text(label) + "}");
    ASSERT_TRUE(r.ok) << r.text;
    auto slots = stored(app);
    const vc::Pairing& made = slots.back();
    EXPECT_EQ(made.label, label);
    EXPECT_FALSE(made.phoneId);
    EXPECT_EQ(made.secretB64.size(), 44u);
    EXPECT_EQ(r.text, expected_invite(app, made, "Test", host));
  }
  // Two prepared slots and two created ones make four, and the running list must equal the file.
  EXPECT_EQ(stored(app).size(), 4u);
  EXPECT_EQ(testing::read_locked(app.runtime(), app.state()->pairings), stored(app));
  EXPECT_EQ(app.call("create_pairing").text,
            "invalid args `label` for command `create_pairing`: command create_pairing missing "
            "required key label");
}

TEST(Pairings, ReplaceGivesAnUnusedSlotANewSecretInPlace) {
  TestApp app({.prepare = two_slots});
  const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
  auto before = stored(app);
  auto r = app.call("replace_pairing", R"({"id":"u"})");
  ASSERT_TRUE(r.ok) << r.text;
  auto after = stored(app);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "u");
  EXPECT_EQ(after[0].label, before[0].label);
  EXPECT_EQ(after[0].createdAt, before[0].createdAt);
  EXPECT_NE(after[0].secretB64, before[0].secretB64);
  // Compares the whole record: replacing the secret of one slot must not touch its neighbour.
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(r.text, expected_invite(app, after[0], "Test", host));

  // Refusals, in the order the command checks; none touches the file.
  const std::string file = file_text(app);
  // The id "U" shows that the match is case-sensitive, and "p" that a claimed slot is found but
  // refused.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"id":"nope"})", "pairing not found"},
      {R"({"id":"U"})", "pairing not found"},
      {R"({"id":"p"})",
       "paired devices cannot have their credentials replaced; remove and pair the device again"},
  };
  for (const auto& [args, answer] : refusals) {
    auto refused = app.call("replace_pairing", args);
    EXPECT_FALSE(refused.ok) << args;
    EXPECT_EQ(refused.text, answer) << args;
    EXPECT_EQ(file_text(app), file) << args;
  }
}

TEST(Pairings, DeleteRemovesEverySlotOfTheIdAndAlwaysSaves) {
  auto twins = [](const std::filesystem::path& dir) {
    vc::Pairing a = vc::new_pairing_slot("A"), b = vc::new_pairing_slot("B"),
                c = vc::new_pairing_slot("C");
    // The twins are saved on both sides of "C", so deletion must go on past the first match and
    // keep the slot between them, which is index 1 below.
    a.id = b.id = "twin";
    ASSERT_TRUE(vc::save_pairing_file(dir / "pairings.json", {a, c, b}));
  };
  TestApp app({.prepare = twins});
  const auto keep = stored(app)[1];
  const std::string file = file_text(app);
  // With the file gone, its return after deleting an unknown id proves that the command saves even
  // when nothing matched.
  std::filesystem::remove(app.state()->paths.pairings);
  EXPECT_EQ(app.call("delete_pairing", R"({"id":"unknown"})").text, "null");
  EXPECT_EQ(file_text(app), file);  // rewritten, unchanged
  EXPECT_EQ(app.call("delete_pairing", R"({"id":"twin"})").text, "null");
  EXPECT_EQ(stored(app), std::vector<vc::Pairing>{keep});
  EXPECT_EQ(testing::read_locked(app.runtime(), app.state()->pairings),
            std::vector<vc::Pairing>{keep});
}

// A rewrite that cannot happen is answered with its text; the running list keeps the change.
TEST(Pairings, FailedSaveIsReportedAndTheChangeStaysInMemory) {
  TestApp app({.prepare = two_slots});
  const auto path = app.state()->paths.pairings;
  std::filesystem::remove(path);
  // A directory in place of the file makes every save fail, while the list loaded earlier stays in
  // memory.
  std::filesystem::create_directory(path);
  // The expected text comes from making the same save fail here, since the system's wording
  // differs between platforms.
  const std::string why = vc::save_pairing_file(path, {}).error().message();
  ASSERT_FALSE(why.empty());
  struct Case {
    std::string command;
    std::string args;
    std::size_t slots_after;
  };
  // The cases share one app and build on each other, so their order matters: 2 slots become 3 by
  // the create, stay 3 after the replace and drop to 2 by the delete.
  const Case cases[] = {
      {"create_pairing", R"({"label":"L"})", 3},
      {"replace_pairing", R"({"id":"u"})", 3},
      {"delete_pairing", R"({"id":"p"})", 2},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.text, why) << c.command;
    EXPECT_EQ(testing::read_locked(app.runtime(), app.state()->pairings).size(), c.slots_after)
        << c.command;
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// No sync stack is started here, so getting the Pear key fails in each of these modes.
TEST(Pairings, PearModesNeedARunningStackBeforeAnyChange) {
  for (std::string mode : {"pearOnly", "localPreferred", "pearPreferred"}) {
    TestApp app(
        {.settings_json = R"({"port":0,"deviceName":"Test","syncTransportMode":")" + mode + "\"}",
         .prepare = two_slots});
    const std::string file = file_text(app);
    // The unknown id "nope" must get the Pear error and not "pairing not found", which proves that
    // the key is checked before the list. Deleting is not tried, as it needs no key.
    for (auto [command, args] : {std::pair{"create_pairing", R"({"label":"L"})"},
                                 std::pair{"replace_pairing", R"({"id":"nope"})"}}) {
      auto r = app.call(command, args);
      EXPECT_EQ(r.text, "Pear pairing requires device sync to be enabled") << mode << command;
    }
    // Neither the file nor the running list may change: a slot added before the key check would
    // show up in both.
    EXPECT_EQ(file_text(app), file) << mode;
    EXPECT_EQ(testing::read_locked(app.runtime(), app.state()->pairings).size(), 2u);
  }
}

}  // namespace
}  // namespace vyr_desktop
