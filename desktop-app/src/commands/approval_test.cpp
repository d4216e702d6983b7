// Pair requests from a phone to the desktop's own sync server on 127.0.0.1, answered
// through the commands; the invitations that the server's sessions then honour.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "commands/command_test_support.h"
#include "fake_pear.h"
#include "harness.h"
#include "json/write.h"
#include "pair_test_phone.h"
#include "profile/pairings.h"
#include "sync/server/pairing_exchange.h"
#include "sync_test_peer.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

using testing::TestApp;
using testing::TestAppOptions;
namespace asio = boost::asio;
namespace vt = vyr_core::testing;
namespace wire = vyr_core::sync::wire;
using vyr_core::sync::WireMessage;

// Port 0 lets the system pick a free port, so the tests read the real one from server_addr. The
// invitations still carry the configured value, which is why the expected payloads below say
// "port":0.
constexpr std::string_view kDiscoverable = R"({"port":0,"deviceName":"Desk","discoverable":true})";

// A caller that passes its own settings should keep port 0 and the name "Desk", because the
// expected invitation texts spell both out.
TestAppOptions serving(std::string settings = std::string(kDiscoverable)) {
  return TestAppOptions{.prefs_json = R"({"syncServerEnabled":true})",
                        .settings_json = std::move(settings)};
}

// The port the running server listens on.
unsigned short listening_port(TestApp& app) {
  // Each poll assigns addr inside the lambda, so once wait_until succeeds the optional holds the
  // address that ended the wait.
  std::optional<std::string> addr;
  if (!vyr_server::testing::wait_until([&] {
        return (addr = testing::read_locked(app.runtime(), app.state()->server_addr)).has_value();
      })) {
    ADD_FAILURE() << "the sync server never listened";
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void; the test
    // goes on with port 0 and is already marked failed.
    return 0;
  }
  return static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
}

// Without a label the key is left out, which is the form pair_reject takes; an empty label is
// still written as "label":"". Going through the JSON writer keeps a tab or quote in a label from
// breaking the arguments.
std::string approval_args(std::string_view session_id, std::optional<std::string_view> label = {}) {
  std::string out = R"({"sessionId":)";
  vc::json::write_json_string(session_id, out);
  if (label) {
    out += R"(,"label":)";
    vc::json::write_json_string(*label, out);
  }
  return out + "}";
}

// A phone that has asked to pair and waits for the user's answer.
struct Phone {
  vt::TestPhone keys;
  // Made inside ask(), because a TestPeer needs the executor of the running coroutine.
  std::unique_ptr<vt::TestPeer> peer;
  // Empty until ask() has agreed a key with the desktop; the tests use it to open the sealed
  // invitation in a PairAccept.
  std::optional<vyr_core::crypto::SecretBytes> key;
  std::string safety_code;
  // The desktop's own event about this request. The tests take the session id from here, since
  // both commands name the request by it.
  vyr_core::storage::SyncEvent announced;
};

asio::awaitable<void> ask(Phone& phone, std::shared_ptr<AppState> state, unsigned short port) {
  // Subscribing comes before connecting. The other way round, the server could announce the
  // request before anyone listens, and the wait at the end would miss it.
  auto events = state->sync_events.subscribe();
  phone.peer = std::make_unique<vt::TestPeer>(co_await asio::this_coro::executor);
  co_await phone.peer->connect(port);
  const std::string pub = phone.keys.public_b64();
  const WireMessage request = wire::PairRequest{"phone-9", "Pixel", pub};
  co_await phone.peer->send_plain(request);
  auto first = co_await phone.peer->read_plain();
  // std::get throws if the server replied with something other than a challenge. The phone derives
  // its key and safety code from the desktop's public key and its own pair, independently of the
  // code that the desktop announces.
  auto [key, code] = phone.keys.agree(std::get<wire::PairChallenge>(first).desktopPubKey);
  phone.key.emplace(std::move(key));
  phone.safety_code = code;
  phone.announced = co_await vt::next_sync_event(events, "pair-requested");
}

// The server's answer; the connection then ends.
asio::awaitable<WireMessage> answer(Phone& phone) {
  // Even an accepted answer arrives as a plain message; its invitation is sealed inside it. The
  // connection is over afterwards, so this can be used once per phone.
  auto reply = co_await phone.peer->read_plain();
  bool ended = co_await phone.peer->ended();
  EXPECT_TRUE(ended);
  co_return reply;
}

// ask() holds the phone by reference, which works because run_on waits for the coroutine before
// this function returns.
Phone ask_now(TestApp& app, unsigned short port) {
  Phone phone;
  vt::run_on(app.runtime(), ask(phone, app.state(), port));
  return phone;
}

WireMessage answer_now(TestApp& app, Phone& phone) {
  return vt::run_on(app.runtime(), answer(phone));
}

// A phone that authenticated with `secret`, past the Welcome.
asio::awaitable<std::unique_ptr<vt::TestPeer>> join(unsigned short port, std::string secret) {
  // The peer is handed back to the caller, so the session stays open for as long as the caller
  // keeps it.
  auto peer = std::make_unique<vt::TestPeer>(co_await asio::this_coro::executor);
  auto welcome = co_await peer->join(port, secret, "phone-9");
  (void)welcome;
  co_return peer;
}

// The server's plain answer to a Hello with `secret`.
asio::awaitable<WireMessage> refused_hello(unsigned short port, std::string secret) {
  // The peer is a local here, so the connection goes away with the coroutine; a refused phone has
  // no session to keep.
  vt::TestPeer peer(co_await asio::this_coro::executor);
  co_await peer.connect(port);
  co_await peer.hello(secret, "phone-9");
  co_return co_await peer.read_plain();
}

// Reads sealed messages until the session's Error.
asio::awaitable<wire::Error> until_error(vt::TestPeer& peer) {
  // Other messages of the live session are skipped, so a test need not know what the server sends
  // before it closes the session.
  for (;;) {
    auto m = co_await peer.read_sealed();
    if (auto* e = std::get_if<wire::Error>(&m)) co_return *e;
  }
}

// The attempt log once it holds `count` records (each is recorded after its connection
// closed), as the command answers it.
std::vector<vc::json::Value> attempts(TestApp& app, std::size_t count) {
  // Each poll replaces the whole list, and more than `count` records also end the wait. The exact
  // comparison in the tests then shows a surplus record.
  std::vector<vc::json::Value> list;
  const bool recorded = vyr_server::testing::wait_until([&] {
    auto r = app.call("list_pair_attempts");
    EXPECT_TRUE(r.ok);
    list = testing::parse(r.text).as_array();
    return list.size() >= count;
  });
  if (!recorded) ADD_FAILURE() << "fewer than " << count << " attempts recorded";
  // After a timeout the partial list is dropped, so outcomes() has nothing to walk and the
  // caller's comparison fails as well.
  return recorded ? list : std::vector<vc::json::Value>{};
}

std::vector<std::string> outcomes(TestApp& app, std::size_t count) {
  std::vector<std::string> out;
  for (const auto& a : attempts(app, count)) {
    // The names stand in alphabetical order here, although the command writes timestampMs first,
    // as the text in AttemptLogKeepsTheLatestHundredOldestFirst shows.
    EXPECT_EQ(testing::keys_of(a), (std::vector<std::string>{"outcome", "phoneId", "phoneName",
                                                             "sourceIp", "timestampMs"}));
    EXPECT_EQ(a.find("sourceIp")->as_string(), "127.0.0.1");
    EXPECT_EQ(a.find("phoneId")->as_string(), "phone-9");
    EXPECT_EQ(a.find("phoneName")->as_string(), "Pixel");
    out.push_back(a.find("outcome")->as_string());
  }
  return out;
}

// Reads the list from disk, whereas reading state->pairings gives the running list. The two differ
// after a failed save, so the tests choose between them on purpose. A caller that takes back() or
// [0] needs a slot saved beforehand.
std::vector<vc::Pairing> stored(TestApp& app) {
  auto list = vc::load_pairing_file(app.state()->paths.pairings);
  EXPECT_TRUE(list);
  return list ? *list : std::vector<vc::Pairing>{};
}

TEST(PairApproval, AcceptedPhoneGetsAnInvitationItThenAuthenticatesWith) {
  TestApp app(serving());
  const unsigned short port = listening_port(app);
  const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
  struct Case {
    std::string label;
    std::string stored_label;
  };
  // A label with visible text is kept exactly, outer spaces included. One made of white space
  // alone, here a space, a tab and the wide space U+3000, is replaced by "Phone".
  const Case cases[] = {{"  My phone ", "  My phone "}, {" \t\u3000", "Phone"}};
  for (const auto& c : cases) {
    Phone phone = ask_now(app, port);
    // The phone and the desktop worked the code out separately, so equal codes show that both hold
    // the same key agreement.
    EXPECT_EQ(vt::field(phone.announced, "safetyCode"), phone.safety_code);
    EXPECT_EQ(vt::field(phone.announced, "phoneId"), "phone-9");
    EXPECT_EQ(vt::field(phone.announced, "phoneName"), "Pixel");
    const std::string session = vt::field(phone.announced, "sessionId");
    EXPECT_EQ(session.size(), 24u);

    auto r = app.call("pair_accept", approval_args(session, c.label));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    auto reply = answer_now(app, phone);
    auto sealed = vt::open_pair_accept(*phone.key, std::get<wire::PairAccept>(reply));
    ASSERT_TRUE(sealed);
    // New slots go to the end of the list, so back() is the one this round made; in the second
    // round the file holds two.
    const vc::Pairing slot = stored(app).back();
    EXPECT_EQ(slot.label, c.stored_label);
    // The slot belongs to no phone yet. It gets its phoneId when a phone first authenticates with
    // the secret, which is checked after the loop.
    EXPECT_FALSE(slot.phoneId);
    // The comparison is exact, so the order of the keys and the lack of spaces count. It also ties
    // the secret that was sent to the secret in the stored slot.
    EXPECT_EQ(*sealed, R"({"v":1,"deviceId":")" + app.state()->device_id +
                           R"(","name":"Desk","host":")" + host + R"(","port":0,"secret":")" +
                           slot.secretB64 + "\"}");

    // Decided once: a second answer finds nothing and makes no slot.
    const auto slots = stored(app).size();
    auto again = app.call("pair_accept", approval_args(session, "x"));
    EXPECT_EQ(again.text, "no pending pair request (expired?)");
    EXPECT_EQ(stored(app).size(), slots);
    // Unlike accepting, rejecting a session that is no longer pending is not an error and answers
    // null.
    EXPECT_EQ(app.call("pair_reject", approval_args(session)).text, "null");
  }
  EXPECT_EQ(outcomes(app, 2), (std::vector<std::string>{"accepted", "accepted"}));

  // The phone connects with the secret it was sent, and the slot becomes its own.
  const vc::Pairing slot = stored(app).back();
  auto peer = vt::run_on(app.runtime(), join(port, slot.secretB64));
  // The slot read from the file before the join has no phoneId; the running list is where the
  // claim shows, under the same slot id.
  auto live = testing::read_locked(app.runtime(), app.state()->pairings);
  EXPECT_EQ(live.back().id, slot.id);
  EXPECT_EQ(live.back().phoneId, "phone-9");
  // Removing its slot ends the live session.
  EXPECT_EQ(app.call("delete_pairing", R"({"id":")" + slot.id + "\"}").text, "null");
  // The session is past its handshake, so the Error comes sealed. `peer` has to be alive until
  // here, or there would be no session for the removal to end.
  auto ended = vt::run_on(app.runtime(), until_error(*peer));
  EXPECT_EQ(ended.code, "pairing_revoked");
  EXPECT_EQ(ended.message, "Pairing credential was revoked or rotated; pair again");
  // The records cover the acceptance, the join and the removal. A secret that reached the log at
  // one of these steps would be found here, and the offending record is printed.
  for (const auto& record : app.logs().records()) {
    EXPECT_EQ(record.text.find(slot.secretB64), std::string::npos) << record.text;
  }
}

// Leaves a sender in the pending map while its receiver is destroyed at the end of this coroutine,
// so a later decision has nobody to reach. An entry with the same id is replaced, which lets a
// test use "gone" twice.
asio::awaitable<void> abandon(std::shared_ptr<AppState> state, std::string session_id) {
  auto [tx, rx] = vyr_core::runtime::make_oneshot<vyr_core::sync::PairDecision>();
  auto pending = co_await state->pending_pair_requests->lock();
  pending->insert_or_assign(std::move(session_id), std::move(tx));
}

asio::awaitable<std::size_t> pending_count(std::shared_ptr<AppState> state) {
  auto pending = co_await state->pending_pair_requests->lock();
  co_return pending->size();
}

TEST(PairApproval, RejectedCancelledAndAbandonedRequests) {
  TestApp app(serving());
  const unsigned short port = listening_port(app);

  Phone rejected = ask_now(app, port);
  EXPECT_EQ(app.call("pair_reject", approval_args(vt::field(rejected.announced, "sessionId"))).text,
            "null");
  EXPECT_EQ(answer_now(app, rejected), WireMessage(wire::PairReject{"rejected"}));

  // pairings.json cannot be written: the taken request is dropped, so the phone hears
  // "cancelled"; the new slot stays in the running list only.
  const auto path = app.state()->paths.pairings;
  // A directory at the file's path makes saving fail whatever rights the test runs with, which
  // removing write permission would not do for root.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // The wording comes from the system, so the test causes the same failure itself and compares
  // with that text.
  const std::string why = vc::save_pairing_file(path, {}).error().message();
  Phone cancelled = ask_now(app, port);
  auto r = app.call("pair_accept", approval_args(vt::field(cancelled.announced, "sessionId"), "P"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, why);
  EXPECT_EQ(answer_now(app, cancelled), WireMessage(wire::PairReject{"cancelled"}));
  // One slot, not two: the rejected phone left none behind, and the accepted one is here although
  // the save failed.
  auto live = testing::read_locked(app.runtime(), app.state()->pairings);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].label, "P");
  // With the directory gone, the later saves in this test work again.
  std::filesystem::remove(path);
  EXPECT_EQ(outcomes(app, 2), (std::vector<std::string>{"rejected", "cancelled"}));

  // An exchange that stopped without its clean-up: accepting makes and keeps the slot.
  vt::run_on(app.runtime(), abandon(app.state(), "gone"));
  r = app.call("pair_accept", approval_args("gone", ""));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "server no longer waiting on this session");
  // The file now holds two slots: "P", which had lived in the running list alone, was written
  // together with the new one. The empty label became "Phone".
  auto slots = stored(app);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[1].label, "Phone");
  EXPECT_FALSE(slots[1].phoneId);
  vt::run_on(app.runtime(), abandon(app.state(), "gone"));
  EXPECT_EQ(app.call("pair_reject", approval_args("gone")).text, "null");
  // Accepting had already taken the first "gone" entry, so the zero shows that rejecting removes
  // its entry too, even with no receiver left.
  EXPECT_EQ(vt::run_on(app.runtime(), pending_count(app.state())), 0u);
  EXPECT_EQ(app.call("pair_reject", approval_args("never")).text, "null");
}

TEST(PairApproval, ExpiredRequestCannotBeAccepted) {
  TestApp app(serving());
  // Set before the phone asks, so that its request runs out after 50 ms with no decision made.
  app.state()->server_context->timings.pair_decision_wait = std::chrono::milliseconds(50);
  const unsigned short port = listening_port(app);
  Phone phone = ask_now(app, port);
  // Reading the phone's answer first makes sure that the request has expired before the late
  // acceptance is tried.
  EXPECT_EQ(answer_now(app, phone), WireMessage(wire::PairReject{"timeout"}));
  auto r = app.call("pair_accept", approval_args(vt::field(phone.announced, "sessionId"), "L"));
  EXPECT_EQ(r.text, "no pending pair request (expired?)");
  EXPECT_TRUE(testing::read_locked(app.runtime(), app.state()->pairings).empty());
  EXPECT_EQ(outcomes(app, 1), std::vector<std::string>{"timeout"});
  // No session "s" exists, yet the answer is about the missing label: arguments are checked before
  // the session is looked up.
  EXPECT_EQ(app.call("pair_accept", R"({"sessionId":"s"})").text,
            "invalid args `label` for command `pair_accept`: command pair_accept missing "
            "required key label");
}

TEST(PairApproval, PearFailureLeavesTheRequestWaiting) {
  // Declared before the app so that it outlives it; the app uses the fake through its deps, and
  // the test changes readiness while the app runs.
  testing::FakePear fake;
  fake.readiness = testing::FakePear::Readiness::kFails;
  TestAppOptions options = serving(
      R"({"port":0,"deviceName":"Desk","discoverable":true,"syncTransportMode":"pearOnly"})");
  options.pear_deps = fake.deps();
  TestApp app(std::move(options));
  const unsigned short port = listening_port(app);
  const std::string host = testing::read_locked(app.runtime(), app.state()->advertised_host);
  Phone phone = ask_now(app, port);
  const std::string session = vt::field(phone.announced, "sessionId");
  // The failure has to come before the request is taken and before a slot is made. The empty list
  // shows the second, and the later acceptance of the same session shows the first.
  auto r = app.call("pair_accept", approval_args(session, "L"));
  EXPECT_EQ(r.text, "Pear is not ready: Pear sidecar exited unexpectedly");
  EXPECT_TRUE(testing::read_locked(app.runtime(), app.state()->pairings).empty());

  fake.readiness = testing::FakePear::Readiness::kReady;
  EXPECT_EQ(app.call("pair_accept", approval_args(session, "L")).text, "null");
  auto reply = answer_now(app, phone);
  auto sealed = vt::open_pair_accept(*phone.key, std::get<wire::PairAccept>(reply));
  ASSERT_TRUE(sealed);
  // With Pear ready the invitation gains pearPublicKey after the secret; the fields before it are
  // the same as without Pear.
  EXPECT_EQ(*sealed, R"({"v":1,"deviceId":")" + app.state()->device_id +
                         R"(","name":"Desk","host":")" + host + R"(","port":0,"secret":")" +
                         stored(app).back().secretB64 + R"(","pearPublicKey":")" +
                         std::string(64, 'a') + "\"}");
}

TEST(PairApproval, AttemptLogKeepsTheLatestHundredOldestFirst) {
  TestApp app;
  EXPECT_EQ(app.call("list_pair_attempts").text, "[]");
  // Records 0 to 100 are 101 entries, one more than the log keeps. Record 0 drops out and the
  // expected text runs from 1 to 100. Odd records have a phone id and even ones have none, so both
  // the string and the null form are compared.
  for (int i = 0; i <= 100; ++i) {
    vc::PairAttempt attempt{i, "10.0.0.1", i % 2 ? std::optional<std::string>("p") : std::nullopt,
                            "n", "timeout"};
    vt::run_on(app.runtime(),
               vyr_core::sync::record_pair_attempt(*app.state()->sync_shared, std::move(attempt)));
  }
  std::string expected = "[";
  for (int i = 1; i <= 100; ++i) {
    if (i > 1) expected += ",";
    expected += R"({"timestampMs":)" + std::to_string(i) + R"(,"sourceIp":"10.0.0.1","phoneId":)" +
                (i % 2 ? "\"p\"" : "null") + R"(,"phoneName":"n","outcome":"timeout"})";
  }
  EXPECT_EQ(app.call("list_pair_attempts").text, expected + "]");
}

// The running server authenticates against the same list the commands change.
TEST(PairApproval, ReplacedSecretStopsAuthenticating) {
  TestApp app(serving());
  const unsigned short port = listening_port(app);
  // Two parses are needed, because payloadJson is a string that itself contains JSON.
  auto secret_of = [](const std::string& invite) {
    auto payload = testing::parse(testing::parse(invite).find("payloadJson")->as_string());
    return payload.find("secret")->as_string();
  };
  auto created = app.call("create_pairing", R"({"label":"L"})");
  ASSERT_TRUE(created.ok) << created.text;
  const std::string old_secret = secret_of(created.text);
  const std::string id = stored(app)[0].id;
  auto replaced = app.call("replace_pairing", R"({"id":")" + id + "\"}");
  ASSERT_TRUE(replaced.ok) << replaced.text;
  const std::string new_secret = secret_of(replaced.text);
  EXPECT_NE(new_secret, old_secret);
  // The slot keeps its id while its secret changes, and the running server refuses the old secret
  // without a restart.
  EXPECT_EQ(vt::run_on(app.runtime(), refused_hello(port, old_secret)),
            WireMessage(wire::Error{"bad_auth", "HMAC mismatch"}));
  auto peer = vt::run_on(app.runtime(), join(port, new_secret));
  EXPECT_TRUE(peer);
}

}  // namespace
}  // namespace vyr_desktop
