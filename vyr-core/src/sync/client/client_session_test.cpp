#include "sync/client/client_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include "chat_log_events.h"
#include "client_contexts.h"
#include "independent_peer_session.h"
#include "os/files.h"
#include "profile/peers.h"
#include "scripted_sync_server.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/client/client_frames.h"
#include "sync/client/clock_skews.h"
#include "sync/client/peer_supervisor.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure.h"
#include "sync_test_peer.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::awaitable;
using testing::eventually;
using testing::run_on;
using testing::stamp;
using testing::test_event;

constexpr std::string_view kClientId = "client-device";

// A connector that answers every dial with a fixed URL or error, counting the dials.
class StandInConnector final : public PearConnector {
 public:
  explicit StandInConnector(Result<std::string> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<std::string>> connect_via_pear(std::string key) override {
    keys.push_back(std::move(key));
    co_return answer_;
  }
  std::vector<std::string> keys;

 private:
  Result<std::string> answer_;
};

// The landed server with one pairing, and a client device of its own dialling it.
class ClientSessionTest : public ::testing::Test {
 protected:
  ClientSessionTest() : server_({testing::test_pairing("pair-1")}) {
    server_.start();
    ctx_ = testing::client_context_in(dir_.path(), &server_.clock, std::string(kClientId));
    peer_.id = std::string(testing::kServerDeviceId);
    peer_.label = "Desk";
    peer_.host = "127.0.0.1";
    peer_.port = server_.port;
    peer_.secretB64 = server_.pairings()[0].secretB64;
    set_peers({peer_});
  }

  void set_peers(std::vector<OutboundPeer> peers) {
    run_on(server_.rt, replace_peers(ctx_, std::move(peers)));
  }
  static awaitable<void> replace_peers(std::shared_ptr<SyncClientContext> ctx,
                                       std::vector<OutboundPeer> peers) {
    *co_await ctx->peers->write() = std::move(peers);
  }
  static awaitable<void> set_mode(std::shared_ptr<SyncClientContext> ctx, SyncTransportMode m,
                                  std::shared_ptr<PearConnector> hub) {
    *co_await ctx->transport_mode->write() = m;
    *co_await ctx->pear_hub->write() = std::move(hub);
  }
  OutboundPeer stored_peer() { return load_peer_file(ctx_->peers_path).value().at(0); }

  // Runs one session to its end (it must end by itself).
  Result<> run_session(OutboundPeer peer) {
    auto ran = server_.rt.block_on(run_sync_client_session(ctx_, std::move(peer)));
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*ran);
  }
  // Starts a session that lives until the test ends or aborts it.
  runtime::JoinHandle<Result<>> start_session(OutboundPeer peer) {
    return server_.rt.spawn(run_sync_client_session(ctx_, std::move(peer)));
  }

  // Starts a session with the peer's record pointing at `port`; returns once connected.
  runtime::JoinHandle<Result<>> start_connected_session(
      unsigned short port, runtime::BroadcastReceiver<storage::SyncEvent>& events) {
    OutboundPeer p = peer_;
    p.port = port;
    set_peers({p});
    auto session = start_session(p);
    (void)run_on(server_.rt, testing::next_sync_event(events, "peer-connected"));
    return session;
  }

  testing::TestServer server_;
  testing::TempDir dir_;
  std::shared_ptr<SyncClientContext> ctx_;
  OutboundPeer peer_;
};

Bytes patterned_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// The temporary files of downloads in the blob folder.
std::vector<std::filesystem::path> part_files(const std::filesystem::path& blob_dir) {
  std::vector<std::filesystem::path> parts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(blob_dir))
    if (entry.path().filename().string().ends_with(".part")) parts.push_back(entry.path());
  return parts;
}

// The hashes of the client's messages of type T that the scripted peer has read.
template <class T>
std::vector<std::string> hashes_received(const testing::ScriptedSyncServer& peer) {
  std::vector<std::string> hashes;
  for (const WireMessage& m : peer.received())
    if (auto* x = std::get_if<T>(&m)) hashes.push_back(x->hash);
  return hashes;
}

std::vector<std::string> ids_in(storage::EventLog& log, std::string_view chat) {
  std::vector<std::string> ids;
  if (auto events = storage::event_log_read_chat(log, chat)) {
    for (auto& e : *events) ids.push_back(e.eventId);
  }
  return ids;
}

TEST_F(ClientSessionTest, HandshakeRecordsThePeerAndCatchesUpBothWays) {
  const std::int64_t now = server_.clock.wall_ms();
  ASSERT_TRUE(storage::event_log_append(*server_.ctx->event_log,
                                        test_event("c1", "from-server", stamp(now - 2000))));
  ASSERT_TRUE(storage::event_log_append(
      *ctx_->event_log,
      test_event("c1", "from-client", stamp(now - 1000), std::string(kClientId))));
  auto events = ctx_->sync_events.subscribe();
  OutboundPeer old_name = peer_;
  old_name.authenticatedName = "Desk";  // the label was the announced name: both follow
  old_name.lastError = "refused";
  old_name.nextRetryAt = now + 5000;
  set_peers({old_name});

  auto session = start_session(old_name);
  eventually([&] { return ids_in(*ctx_->event_log, "c1").size() == 2; });
  eventually([&] { return ids_in(*server_.ctx->event_log, "c1").size() == 2; });
  eventually([&] { return stored_peer().lastSentHlc.has_value(); });
  eventually([&] { return stored_peer().lastReceivedHlc.has_value(); });

  const OutboundPeer stored = stored_peer();
  EXPECT_EQ(stored.authenticatedName, "Server");
  EXPECT_EQ(stored.label, "Server");
  EXPECT_EQ(stored.lastAuthenticatedAt, now);
  EXPECT_EQ(stored.lastAuthenticatedHost, "127.0.0.1");
  EXPECT_EQ(stored.lastAuthenticatedPort, server_.port);
  EXPECT_FALSE(stored.lastError);
  EXPECT_FALSE(stored.nextRetryAt);
  EXPECT_EQ(stored.lastReceivedHlc->physicalMs, now - 2000);
  EXPECT_EQ(stored.lastSentHlc->physicalMs, now - 1000);
  auto connected = run_on(server_.rt, testing::next_sync_event(events, "peer-connected"));
  EXPECT_EQ(testing::field(connected, "peer"), testing::kServerDeviceId);
  EXPECT_EQ(testing::field(connected, "phoneId"), testing::kServerDeviceId);
  EXPECT_TRUE(connected.find("pairingId")->is_null());

  // Live push: an event recorded here while connected reaches the server.
  ChatEventWire live = test_event("c1", "live", stamp(now), std::string(kClientId));
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log, live));
  ASSERT_TRUE(ctx_->event_bus.send(live));
  eventually([&] { return ids_in(*server_.ctx->event_log, "c1").size() == 3; });
  session.abort();
}

// Every save the session makes leaves peers.json private to the user, and no record at any
// level carries the pairing secret.
TEST_F(ClientSessionTest, PeerFileStaysPrivateAndTheSecretIsNeverLogged) {
  log::set_filter(*log::parse_filter("debug"));
  log::Capture capture;
  OutboundPeer moved = peer_;
  moved.host = "localhost";  // the promotion saves as well
  set_peers({moved});
  auto session = start_session(peer_);
  eventually([&] {
    auto peers = load_peer_file(ctx_->peers_path);
    return peers && !peers->empty() && peers->front().lastSeenAt.has_value();
  });
  session.abort();
  (void)run_on(server_.rt, session.join());
  log::set_filter(log::Filter{});
  EXPECT_EQ(std::filesystem::status(ctx_->peers_path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(stored_peer().host, "127.0.0.1");
  ASSERT_FALSE(capture.records().empty());
  for (const auto& r : capture.records())
    EXPECT_EQ(r.text.find(peer_.secretB64), std::string::npos) << r.target << ": " << r.text;
}

Result<> skip_peer_save(const std::filesystem::path&, const std::vector<OutboundPeer>&) {
  return {};
}

awaitable<std::int64_t> received_ms(std::shared_ptr<SyncClientContext> ctx) {
  auto peers = co_await ctx->peers->read();
  co_return peers->front().lastReceivedHlc ? peers->front().lastReceivedHlc->physicalMs : 0;
}

awaitable<std::int64_t> acknowledged_ms(std::shared_ptr<SyncClientContext> ctx) {
  auto peers = co_await ctx->peers->read();
  co_return peers->front().lastSentHlc ? peers->front().lastSentHlc->physicalMs : 0;
}

constexpr int kLongRun = 4'000;

// Small server buffers and 2 KB node ids, which every Ack repeats, make a side that leaves
// the acks unread block after about 1,500 events instead of 20,000. Returns the first
// stamp of the `kLongRun` events written to `log`, a millisecond apart.
std::int64_t prepare_long_run(testing::TestServer& server, storage::EventLog& log,
                              std::string origin) {
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    const int bytes = 16'384;  // inherited by the accepted socket
    EXPECT_EQ(::setsockopt(server.listener_fd, SOL_SOCKET, opt, &bytes, sizeof bytes), 0);
  }
  const std::int64_t first = server.clock.wall_ms() - 2 * kLongRun;
  const std::string node(2'000, 'n');
  std::string lines;
  for (int i = 0; i < kLongRun; ++i) {
    ChatEventWire e = test_event("c1", std::to_string(i), stamp(first + i, 0, node), origin);
    e.payload = json::Value::object();
    chat_event_wire_write_json(e, lines);
    lines.push_back('\n');
  }
  EXPECT_TRUE(files::write_file_all(log.events_dir() / "c1.ndjson", lines));
  return first;
}

// Polls the stamp `progress` reports until it is `last` or has not moved for a while.
template <class F>
std::int64_t follow_progress(F progress, std::int64_t last) {
  std::int64_t seen = 0;
  auto moved_at = std::chrono::steady_clock::now();
  while (seen != last && std::chrono::steady_clock::now() - moved_at < testing::kPatience) {
    std::this_thread::sleep_for(20ms);
    const std::int64_t now_seen = progress();
    if (now_seen != seen) moved_at = std::chrono::steady_clock::now();
    seen = now_seen;
  }
  return seen;
}

// The client acknowledges every event of the catch-up; a server that left those acks
// unread until its catch-up was written filled both directions' socket buffers and both
// sides then waited on each other for good.
TEST_F(ClientSessionTest, LongCatchUpCompletesWhileEveryEventIsAcknowledged) {
  const std::int64_t first = prepare_long_run(server_, *server_.ctx->event_log, "origin-device");
  ctx_->save_peers = &skip_peer_save;

  auto session = start_session(peer_);
  const std::int64_t last = first + kLongRun - 1;
  const std::int64_t seen =
      follow_progress([&] { return run_on(server_.rt, received_ms(ctx_)); }, last);
  session.abort();
  EXPECT_EQ(seen, last) << "catch-up stalled after " << (seen ? seen - first + 1 : 0) << " events";
}

// The same the other way: the server acknowledges every pending event the client sends.
// A client that read none of those acks until it had written all its events left them
// in its receive buffer (which does not grow while unread), the server's ack writes
// blocked, it stopped reading, and the client's writes blocked too.
TEST_F(ClientSessionTest, ManyPendingEventsAreSentWhileEveryOneIsAcknowledged) {
  const std::int64_t first = prepare_long_run(server_, *ctx_->event_log, std::string(kClientId));
  ctx_->save_peers = &skip_peer_save;

  auto session = start_session(peer_);
  const std::int64_t last = first + kLongRun - 1;
  const std::int64_t seen =
      follow_progress([&] { return run_on(server_.rt, acknowledged_ms(ctx_)); }, last);
  session.abort();
  EXPECT_EQ(seen, last) << "sending stalled after " << (seen ? seen - first + 1 : 0)
                        << " acknowledged events";
}

std::atomic<int> g_peer_saves{0};

Result<> counted_peer_save(const std::filesystem::path& path,
                           const std::vector<OutboundPeer>& list) {
  ++g_peer_saves;
  return save_peer_file(path, list);
}

// The received watermark of a long catch-up reaches peers.json up to the last event, and
// the file is not rewritten for every event on the way.
TEST_F(ClientSessionTest, LongCatchUpSavesItsLastWatermarkWithoutASavePerEvent) {
  const std::int64_t first = prepare_long_run(server_, *server_.ctx->event_log, "origin-device");
  g_peer_saves = 0;
  ctx_->save_peers = &counted_peer_save;

  auto session = start_session(peer_);
  const std::int64_t last = first + kLongRun - 1;
  const std::int64_t saved = follow_progress(
      [&] {
        auto peers = load_peer_file(ctx_->peers_path);
        if (!peers || peers->empty() || !peers->front().lastReceivedHlc) return std::int64_t{0};
        return peers->front().lastReceivedHlc->physicalMs;
      },
      last);
  session.abort();
  EXPECT_EQ(saved, last);
  EXPECT_LT(g_peer_saves.load(), kLongRun / 10);
}

// A stop right after two quick events: the second one's watermark, not yet written when
// the session's task is aborted, is written as the task unwinds.
TEST_F(ClientSessionTest, StoppedSessionWritesItsPendingWatermark) {
  const std::int64_t now = server_.clock.wall_ms();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(storage::event_log_append(
        *server_.ctx->event_log,
        test_event("c1", "e" + std::to_string(i), stamp(now - 100 + i), "origin-device")));
  }
  auto session = start_session(peer_);
  eventually([&] { return run_on(server_.rt, received_ms(ctx_)) == now - 99; });
  session.abort();
  (void)run_on(server_.rt, session.join());
  EXPECT_EQ(stored_peer().lastReceivedHlc, stamp(now - 99));
}

TEST_F(ClientSessionTest, LiveEventRecordedBelowTheWatermarkIsStillPushed) {
  const std::int64_t now = server_.clock.wall_ms();
  ASSERT_TRUE(storage::event_log_append(
      *ctx_->event_log, test_event("c1", "newer", stamp(now - 1000), std::string(kClientId))));
  auto session = start_session(peer_);
  eventually([&] { return ids_in(*server_.ctx->event_log, "c1").size() == 1; });
  // Stamped before what was already sent, published late: news to the peer all the same.
  ChatEventWire late = test_event("c1", "older", stamp(now - 5000), std::string(kClientId));
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log, late));
  ASSERT_TRUE(ctx_->event_bus.send(late));
  eventually([&] { return ids_in(*server_.ctx->event_log, "c1").size() == 2; });
  session.abort();
}

// A device whose clock is days off the server's. The side whose clock is behind refuses
// the other's events as future; the session goes on and the other events pass both ways;
// the skew is recorded for the interface; no watermark passes a refused event; and once the
// injected clock passes their stamps, a later session delivers them, nothing lost.
// The device's clock, a base of its own so that it outlives the sessions the fixture ends.
struct ClientClock {
  ManualClock client_clock_;
};

class ClockSkewTest : protected ClientClock, public ClientSessionTest {
 protected:
  static constexpr std::int64_t kTwoDaysMs = 2 * 24 * 3'600'000LL;

  ClockSkewTest() {
    ctx_->time = &client_clock_;
    ctx_->timings.sweep_period = 20ms;
  }
  void append(storage::EventLog& log, const char* id, std::int64_t ms, std::string origin) {
    ASSERT_TRUE(storage::event_log_append(log, test_event("c1", id, stamp(ms), std::move(origin))));
  }
  std::size_t stored_at_server(std::string_view id) {
    auto ids = ids_in(*server_.ctx->event_log, "c1");
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  std::size_t stored_here(std::string_view id) {
    auto ids = ids_in(*ctx_->event_log, "c1");
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  std::optional<ClockSkewRefusal> skew() { return ctx_->clock_skews->of(testing::kServerDeviceId); }
  // Waits for the session to end by itself, as it does once the held-back events are due.
  void expect_ends_by_itself(runtime::JoinHandle<Result<>>& session) {
    eventually([&] { return session.is_finished(); });
    Result<Result<>> ended = run_on(server_.rt, session.join());
    ASSERT_TRUE(ended) << ended.error().render();
    const Result<>& outcome = *ended;
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().render());
  }
};

TEST_F(ClockSkewTest, EventsOfADeviceAheadWaitAtItUntilTheServersClockReachesThem) {
  ctx_->timings.skew_reoffer_period = 1h;
  const std::int64_t t = server_.clock.wall_ms();
  client_clock_.set_wall_ms(t + kTwoDaysMs);
  const std::string me(kClientId);
  append(*ctx_->event_log, "before", t - 1000, me);
  append(*ctx_->event_log, "ahead", t + kTwoDaysMs, me);
  append(*ctx_->event_log, "ahead-2", t + kTwoDaysMs + 1, me);

  auto session = start_session(peer_);
  eventually([&] { return skew().has_value() && stored_at_server("before") == 1; });
  // Refused, not ended: an event the server can take still goes through.
  ChatEventWire relayed = test_event("c1", "relayed", stamp(t - 500), "phone");
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log, relayed));
  ASSERT_TRUE(ctx_->event_bus.send(relayed));
  eventually([&] { return stored_at_server("relayed") == 1; });
  EXPECT_FALSE(session.is_finished());
  EXPECT_EQ(stored_at_server("ahead") + stored_at_server("ahead-2"), 0u);
  const ClockSkewRefusal r = *skew();
  EXPECT_EQ(r.direction, ClockSkewDirection::kAhead);
  EXPECT_EQ(r.peerName, "Server");
  EXPECT_EQ(r.earliestWaiting, stamp(t + kTwoDaysMs));
  EXPECT_FALSE(r.skewMs);

  // The re-offer is due a while after the refusal; the server's clock has reached the
  // stamps by then.
  server_.clock.advance(std::chrono::milliseconds(kTwoDaysMs));
  client_clock_.advance(1h);
  expect_ends_by_itself(session);
  ASSERT_TRUE(stored_peer().lastSentHlc);
  EXPECT_TRUE(hlc_timestamp_compare(*stored_peer().lastSentHlc, stamp(t + kTwoDaysMs)) < 0);

  auto again = start_session(peer_);
  eventually([&] { return stored_at_server("ahead") == 1 && stored_at_server("ahead-2") == 1; });
  eventually([&] { return stored_peer().lastSentHlc == stamp(t + kTwoDaysMs + 1); });
  EXPECT_FALSE(skew());
  again.abort();
}

TEST_F(ClockSkewTest, EventsOfAServerAheadWaitThereUntilThisClockReachesThem) {
  const std::int64_t t = server_.clock.wall_ms();
  client_clock_.set_wall_ms(t - kTwoDaysMs);
  const std::string server_id(testing::kServerDeviceId);
  append(*server_.ctx->event_log, "old", t - 2 * kTwoDaysMs, server_id);
  append(*server_.ctx->event_log, "new", t, server_id);
  append(*server_.ctx->event_log, "newer", t + 1, server_id);
  append(*ctx_->event_log, "mine", t - kTwoDaysMs - 1000, std::string(kClientId));

  auto session = start_session(peer_);
  // The record keeps the largest skew refused: both refusals are in once it shows "newer"'s.
  eventually([&] { return skew() && skew()->skewMs == kTwoDaysMs + 1; });
  eventually([&] { return stored_at_server("mine") == 1 && stored_here("old") == 1; });
  EXPECT_FALSE(session.is_finished());
  EXPECT_EQ(stored_here("new") + stored_here("newer"), 0u);
  const ClockSkewRefusal r = *skew();
  EXPECT_EQ(r.direction, ClockSkewDirection::kBehind);
  EXPECT_EQ(r.earliestWaiting, stamp(t));
  EXPECT_EQ(r.peerName, "Server");

  client_clock_.advance(std::chrono::milliseconds(kTwoDaysMs));
  expect_ends_by_itself(session);
  EXPECT_EQ(stored_peer().lastReceivedHlc, stamp(t - 2 * kTwoDaysMs));

  auto again = start_session(peer_);
  eventually([&] { return stored_here("new") == 1 && stored_here("newer") == 1; });
  EXPECT_FALSE(skew());
  again.abort();
}

TEST_F(ClientSessionTest, WrongSecretIsAPermanentRefusalAndWritesNothing) {
  OutboundPeer wrong = peer_;
  wrong.secretB64 = generate_secret_b64();
  auto ended = run_session(wrong);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "peer rejected us: bad_auth: HMAC mismatch");
  EXPECT_TRUE(is_permanent_auth_failure(ended.error().message()));
  EXPECT_FALSE(std::filesystem::exists(ctx_->peers_path));
}

// The server's sealed refusal is the session's error, and a duplicate of a live session is
// one that passes with time.
TEST_F(ClientSessionTest, ASecondSessionOfALiveDeviceEndsWithTheServersRefusal) {
  auto events = ctx_->sync_events.subscribe();
  auto first = start_connected_session(server_.port, events);
  auto second = run_session(peer_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "peer rejected us: identity_collision: Another live connection is already using "
            "this device ID");
  EXPECT_FALSE(is_permanent_auth_failure(second.error().message()));
  first.abort();
}

TEST_F(ClientSessionTest, WelcomeFromAnotherDeviceIsAnIdentityMismatch) {
  OutboundPeer other = peer_;
  other.id = "someone-else";
  auto ended = run_session(other);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "identity_mismatch: expected peer someone-else, received server-device");
  EXPECT_FALSE(std::filesystem::exists(ctx_->peers_path));
}

TEST_F(ClientSessionTest, TransportsAreTriedInTheModesOrder) {
  // A port nobody listens on: bound and closed again.
  unsigned short closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string server_url = fmt::format("ws://127.0.0.1:{}/sync", server_.port);
  const std::string key(64, 'a');
  const struct {
    const char* name;
    SyncTransportMode mode;
    std::string host;
    unsigned short port;
    std::optional<std::string> key;
    std::optional<Result<std::string>> hub;  // none: the worker is not running
    std::string expected;                    // "" = connected; else the start of the error
  } cases[] = {
      {"lan blank host", SyncTransportMode::localOnly, "   ", 1, key, std::nullopt,
       "all configured transports failed: no usable transport for this peer"},
      {"lan port 0", SyncTransportMode::localOnly, "127.0.0.1", 0, key, std::nullopt,
       "all configured transports failed: no usable transport for this peer"},
      {"pear without worker", SyncTransportMode::pearOnly, "127.0.0.1", server_.port, key,
       std::nullopt, "all configured transports failed: no usable transport for this peer"},
      {"pear without key", SyncTransportMode::pearOnly, "127.0.0.1", server_.port, std::nullopt,
       Result<std::string>(server_url),
       "all configured transports failed: no usable transport for this peer"},
      {"lan refused, no worker", SyncTransportMode::localPreferred, "127.0.0.1", closed_port, key,
       std::nullopt, "all configured transports failed: connect 127.0.0.1:"},
      {"lan refused, pear refused", SyncTransportMode::localPreferred, "127.0.0.1", closed_port,
       key, fail("invalid Pear public key"),
       "all configured transports failed: invalid Pear public key"},
      {"pear fails, lan works", SyncTransportMode::pearPreferred, "127.0.0.1", server_.port, key,
       fail("invalid Pear public key"), ""},
      {"pear works", SyncTransportMode::pearOnly, "", 0, key, Result<std::string>(server_url), ""},
      {"lan host with spaces", SyncTransportMode::localOnly, " 127.0.0.1 ", server_.port, key,
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<StandInConnector> hub;
    if (c.hub) hub = std::make_shared<StandInConnector>(*c.hub);
    run_on(server_.rt, set_mode(ctx_, c.mode, hub));
    OutboundPeer p = peer_;
    p.host = c.host;
    p.port = c.port;
    p.pearPublicKey = c.key;
    set_peers({p});
    auto events = ctx_->sync_events.subscribe();
    auto session = start_session(p);
    if (c.expected.empty()) {
      (void)run_on(server_.rt, testing::next_sync_event(events, "peer-connected"));
      session.abort();
      // The server admits one live session per device: let it notice this one ended.
      eventually([&] { return !server_.ctx->live_registry->contains(kClientId); });
      continue;
    }
    auto joined = run_on(server_.rt, session.join());
    ASSERT_TRUE(joined);
    Result<> ended = std::move(*joined);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().message().starts_with(c.expected)) << ended.error().message();
  }
}

TEST_F(ClientSessionTest, SilentPeerEndsTheHandshakeAtItsTimeLimit) {
  // Accepts the TCP connection and then says nothing, as a bridge whose peer is away.
  asio::ip::tcp::acceptor silent(server_.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ctx_->timings.handshake_timeout = 100ms;
  OutboundPeer p = peer_;
  p.port = silent.local_endpoint().port();
  auto ended = run_session(p);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "handshake timed out");
}

// Blob exchange in both directions over one live session, with the commands' refusals.
TEST_F(ClientSessionTest, BlobsAreFetchedOnCommandAndServedOnRequest) {
  const auto bytes_of = patterned_bytes;
  const Bytes theirs = bytes_of(300'000, 3);  // several chunks
  const Bytes ours = bytes_of(5'000, 5);
  const std::string their_hash = *sha256_hex(theirs);
  const std::string our_hash = *sha256_hex(ours);
  const std::string absent = *sha256_hex(bytes_of(10, 9));
  ASSERT_TRUE(blob_store_put_bytes(server_.ctx->blob_dir, their_hash, "image", theirs));
  ASSERT_TRUE(blob_store_put_bytes(ctx_->blob_dir, our_hash, "voice", ours));
  auto events = ctx_->sync_events.subscribe();
  auto session = start_session(peer_);
  (void)run_on(server_.rt, testing::next_sync_event(events, "peer-connected"));

  // Bad names are dropped before any path is formed; a blob the peer lacks is asked for
  // and comes to nothing; a cancel is reported. None of them ends the session.
  ctx_->blob_commands.send({"../../etc/passwd", "image", false});
  ctx_->blob_commands.send({std::string(64, 'A'), "image", false});
  ctx_->blob_commands.send({absent, "executable", false});
  ctx_->blob_commands.send({absent, "file", false});
  ctx_->blob_commands.send({absent, "voice", true});
  auto cancelled = run_on(server_.rt, testing::next_sync_event(events, "blob-failed"));
  EXPECT_EQ(testing::field(cancelled, "hash"), absent);
  EXPECT_EQ(testing::field(cancelled, "reason"), "cancelled");

  ctx_->blob_commands.send({their_hash, "image", false});
  auto progress = run_on(server_.rt, testing::next_sync_event(events, "blob-progress"));
  EXPECT_EQ(testing::field(progress, "hash"), their_hash);
  EXPECT_EQ(progress.find("total")->as_u64(), 300'000u);
  auto arrived = run_on(server_.rt, testing::next_sync_event(events, "blob-arrived"));
  EXPECT_EQ(testing::field(arrived, "hash"), their_hash);
  EXPECT_EQ(blob_store_read(ctx_->blob_dir, their_hash, "image").value(), theirs);

  // The server asks for ours: served from the client's store.
  server_.ctx->blob_download_requests.send({our_hash, "voice", false});
  eventually([&] { return blob_store_contains(server_.ctx->blob_dir, our_hash, "voice"); });
  EXPECT_EQ(blob_store_read(server_.ctx->blob_dir, our_hash, "voice").value(), ours);

  EXPECT_FALSE(blob_store_contains(ctx_->blob_dir, absent, "file"));
  for (const auto& entry : std::filesystem::directory_iterator(ctx_->blob_dir))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  EXPECT_FALSE(session.is_finished());
  session.abort();
}

// A scripted peer that completes the handshake as the server device and then only listens,
// so downloads stay in flight for as long as the test wants.
std::vector<testing::ScriptStep> listening_peer_script() {
  const std::string challenge =
      wire_message_to_json_string(wire::Challenge{"AAAAAAAAAAAAAAAAAAAAAA==", "psk-aead-v1"});
  const std::string welcome =
      wire_message_to_json_string(wire::Welcome{std::string(testing::kServerDeviceId), "Server"});
  return {{challenge, true}, {welcome, false, true}};
}

// Eight downloads at most, whether events named the blobs or the user asked: the ninth is
// neither requested nor reported, and a cancelled download frees its slot.
TEST_F(ClientSessionTest, AtMostEightDownloadsAreInFlight) {
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);

  std::vector<std::string> hashes;
  for (std::uint8_t i = 0; i < 11; ++i) hashes.push_back(*sha256_hex(patterned_bytes(16, i)));
  // Requests follow the event's references in hash order.
  std::sort(hashes.begin(), hashes.begin() + 9);
  ChatEventWire named = test_event("c1", "nine-images", stamp(server_.clock.wall_ms() - 1000));
  json::Value::Array images;
  for (int i = 0; i < 9; ++i) images.emplace_back("images/" + hashes[i] + ".jpg");
  named.payload.put("imageFiles", json::Value(std::move(images)));
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(named)});
  const std::vector<std::string> first_eight(hashes.begin(), hashes.begin() + 8);
  eventually([&] { return hashes_received<wire::BlobRequest>(peer).size() == 8; });

  // With eight in flight a fetch command sends nothing; the cancel after it is a marker
  // that the client has handled it.
  ctx_->blob_commands.send({hashes[8], "image", false});
  ctx_->blob_commands.send({hashes[10], "image", true});
  eventually([&] { return !hashes_received<wire::BlobCancel>(peer).empty(); });
  EXPECT_EQ(hashes_received<wire::BlobRequest>(peer), first_eight);
  EXPECT_EQ(part_files(ctx_->blob_dir).size(), 8u);
  auto reported = run_on(server_.rt, testing::next_sync_event(events, "blob-failed"));
  EXPECT_EQ(testing::field(reported, "hash"), hashes[10]);

  // A cancel frees a slot; a hash already in flight is still not asked for twice.
  ctx_->blob_commands.send({hashes[0], "image", true});
  ctx_->blob_commands.send({hashes[1], "image", false});
  ctx_->blob_commands.send({hashes[8], "image", false});
  eventually([&] { return hashes_received<wire::BlobRequest>(peer).size() == 9; });
  EXPECT_EQ(hashes_received<wire::BlobRequest>(peer).back(), hashes[8]);
  EXPECT_EQ(hashes_received<wire::BlobCancel>(peer),
            (std::vector<std::string>{hashes[10], hashes[0]}));
  EXPECT_EQ(part_files(ctx_->blob_dir).size(), 8u);

  session.abort();
  (void)run_on(server_.rt, session.join());
  EXPECT_TRUE(part_files(ctx_->blob_dir).empty());
}

// A link that drops while a blob streams leaves no file behind, neither under the blob's
// name nor as a temporary, and the blob can be fetched again by the next session.
TEST_F(ClientSessionTest, DroppedLinkMidTransferLeavesNothingAndTheFetchCanBeRetried) {
  const Bytes blob = patterned_bytes(300'000, 3);
  const std::string hash = *sha256_hex(blob);
  {
    testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                     {.secret = peer_.secretB64, .listen = true});
    auto events = ctx_->sync_events.subscribe();
    auto session = start_connected_session(peer.port, events);
    ctx_->blob_commands.send({hash, "image", false});
    eventually([&] { return hashes_received<wire::BlobRequest>(peer).size() == 1; });
    // Four full chunks: the progress event shows that the client has taken them.
    constexpr std::uint32_t kChunk = kBlobChunkBytes;
    for (std::uint32_t offset = 0; offset < 4 * kChunk; offset += kChunk) {
      const ByteView piece(blob.data() + offset, kChunk);
      peer.send_sealed(
          wire::BlobChunk{hash, "image", offset, 300'000, base64_encode(piece), false});
    }
    auto progress = run_on(server_.rt, testing::next_sync_event(events, "blob-progress"));
    EXPECT_EQ(progress.find("received")->as_u64(), 4 * kBlobChunkBytes);
    ASSERT_EQ(part_files(ctx_->blob_dir).size(), 1u);

    peer.drop();
    (void)run_on(server_.rt, session.join());
    EXPECT_TRUE(part_files(ctx_->blob_dir).empty());
    EXPECT_FALSE(blob_store_contains(ctx_->blob_dir, hash, "image"));
  }

  ASSERT_TRUE(blob_store_put_bytes(server_.ctx->blob_dir, hash, "image", blob));
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(server_.port, events);
  ctx_->blob_commands.send({hash, "image", false});
  auto arrived = run_on(server_.rt, testing::next_sync_event(events, "blob-arrived"));
  EXPECT_EQ(testing::field(arrived, "hash"), hash);
  EXPECT_EQ(blob_store_read(ctx_->blob_dir, hash, "image").value(), blob);
  session.abort();
}

// The ids of the events the scripted peer has read.
std::vector<std::string> event_ids_received(const testing::ScriptedSyncServer& peer) {
  std::vector<std::string> ids;
  for (const WireMessage& m : peer.received())
    if (auto* e = std::get_if<wire::Event>(&m))
      ids.push_back(e->event.find("eventId")->as_string());
  return ids;
}

// An event that cannot be stored is not acknowledged and moves no watermark: the session
// ends naming it, so that the peer offers it again next time.
TEST_F(ClientSessionTest, EventThatCannotBeAppendedEndsTheSessionWithoutAnAck) {
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  // A folder where the chat's log file belongs: the chat cannot be read, and every append
  // to it fails. The first catch-up skips it with a warning naming it.
  std::filesystem::create_directories(storage::event_log_chat_path(*ctx_->event_log, "c1"));
  log::Capture capture;
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  const ChatEventWire event = test_event("c1", "ev-1", stamp(server_.clock.wall_ms() - 1000));
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(event)});
  auto joined = run_on(server_.rt, session.join());
  ASSERT_TRUE(joined);
  const Result<> ended = std::move(*joined);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().render().starts_with("append event ev-1: ")) << ended.error().render();
  const auto skipped = capture.texts("vyr_core::sync::catch_up", log::Level::warn);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("catch-up skips chat c1: ")) << skipped[0];
  eventually([&] { return peer.ended(); });
  for (const WireMessage& m : peer.received()) EXPECT_FALSE(std::holds_alternative<wire::Ack>(m));
  EXPECT_FALSE(stored_peer().lastReceivedHlc);
}

// The supervisor records what ended the session: the append's cause travels with it into
// lastError and the interface's "peer-error".
TEST_F(ClientSessionTest, AnAppendFailureIsRecordedWithItsCause) {
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  std::filesystem::create_directories(storage::event_log_chat_path(*ctx_->event_log, "c1"));
  OutboundPeer p = peer_;
  p.port = peer.port;
  set_peers({p});
  auto events = ctx_->sync_events.subscribe();
  auto supervisor = server_.rt.spawn(
      run_peer_supervisor_loop(ctx_, std::make_shared<runtime::Notify>(),
                               std::make_shared<runtime::Mutex<MdnsEndpointCache>>(), p.id));
  (void)run_on(server_.rt, testing::next_sync_event(events, "peer-connected"));
  const ChatEventWire event = test_event("c1", "ev-1", stamp(server_.clock.wall_ms() - 1000));
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(event)});
  auto failed = run_on(server_.rt, testing::next_sync_event(events, "peer-error"));
  eventually([&] {
    auto stored = load_peer_file(ctx_->peers_path);
    return stored && !stored->empty() && (*stored)[0].lastError;
  });
  supervisor.abort();
  (void)server_.rt.block_on(supervisor.join());
  // The same append again gives the cause the session met.
  const std::string cause = storage::event_log_append(*ctx_->event_log, event).error().render();
  EXPECT_EQ(testing::field(failed, "message"), "append event ev-1: " + cause);
  EXPECT_EQ(stored_peer().lastError, "append event ev-1: " + cause);
}

// The live push leaves out the peer's own events and those this session already sent.
TEST_F(ClientSessionTest, LivePushSkipsThePeersOwnEventsAndRepeats) {
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  const std::int64_t now = server_.clock.wall_ms();
  const ChatEventWire once = test_event("c1", "once", stamp(now - 3000), std::string(kClientId));
  ASSERT_TRUE(ctx_->event_bus.send(
      test_event("c1", "theirs", stamp(now - 4000), std::string(testing::kServerDeviceId))));
  ASSERT_TRUE(ctx_->event_bus.send(once));
  ASSERT_TRUE(ctx_->event_bus.send(once));
  ASSERT_TRUE(
      ctx_->event_bus.send(test_event("c1", "last", stamp(now - 5000), std::string(kClientId))));
  eventually([&] { return event_ids_received(peer).size() >= 2; });
  EXPECT_EQ(event_ids_received(peer), (std::vector<std::string>{"once", "last"}));
  session.abort();
}

awaitable<std::vector<std::string>> bus_ids_until(runtime::BroadcastReceiver<ChatEventWire>& bus,
                                                  std::string last) {
  std::vector<std::string> ids;
  for (;;) {
    auto got = co_await bus.recv();
    if (!got) co_return ids;
    ids.push_back(got->eventId);
    if (ids.back() == last) co_return ids;
  }
}

// What the peer sends is published on the device's bus once stored, for the device's
// other sessions, an old-stamped one too; a copy the device holds already is not; and
// neither goes back to the peer.
TEST_F(ClientSessionTest, EventsStoredFromThePeerArePublishedOnceAndNotSentBack) {
  const std::int64_t now = server_.clock.wall_ms();
  const ChatEventWire held = test_event("c1", "held", stamp(now - 3000), "elsewhere");
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log, held));
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto bus = ctx_->event_bus.subscribe();
  auto session = start_connected_session(peer.port, events);
  eventually([&] { return event_ids_received(peer).size() == 1; });  // the catch-up's
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(held)});
  peer.send_sealed(wire::Event{
      chat_event_wire_to_json_value(test_event("c1", "relayed", stamp(now - 9000), "elsewhere"))});
  eventually([&] {
    int acks = 0;
    for (const WireMessage& m : peer.received()) acks += std::holds_alternative<wire::Ack>(m);
    return acks == 2;
  });
  ASSERT_TRUE(ctx_->event_bus.send(test_event("c1", "mark", stamp(now), std::string(kClientId))));
  EXPECT_EQ(run_on(server_.rt, bus_ids_until(bus, "mark")),
            (std::vector<std::string>{"relayed", "mark"}));
  eventually([&] { return event_ids_received(peer).size() >= 2; });
  EXPECT_EQ(event_ids_received(peer), (std::vector<std::string>{"held", "mark"}));
  session.abort();
}

// Syncs of one chat's log that wait for the test's word: an append to that chat, and a
// session waiting for it, stay under way for as long as the test wants.
struct HeldSyncs {
  HeldSyncs(storage::EventLog& log, std::string_view chat)
      : log(log), path(storage::event_log_chat_path(log, chat)) {
    log.sync_file = [this](files::FileHandle&, const std::filesystem::path& p) -> Result<> {
      if (p != path) return {};
      std::unique_lock lock(mutex);
      const int mine = ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return released >= mine; });
      return {};
    };
  }
  HeldSyncs(const HeldSyncs&) = delete;
  ~HeldSyncs() {
    release_all();
    log.sync_file = &storage::sync_file_data;
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::kPatience, [&] { return entered >= n; }));
  }
  void release_all() {
    std::lock_guard lock(mutex);
    released = 1 << 30;
    changed.notify_all();
  }
  void release(int n) {
    std::lock_guard lock(mutex);
    released = n;
    changed.notify_all();
  }

  storage::EventLog& log;
  std::filesystem::path path;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0, released = 0;
};

std::size_t acks_received(const testing::ScriptedSyncServer& peer) {
  std::size_t acks = 0;
  for (const WireMessage& m : peer.received()) acks += std::holds_alternative<wire::Ack>(m);
  return acks;
}

// Another session of this device stores an event and publishes it while the peer's own
// copy is among the frames this session's reader holds: the copy is handled first, and
// the event does not go back. Each round keeps the loop waiting (to write a local event it
// waits for an append whose sync is held) while the copy arrives and is published, so that
// both wait for the loop at once; without the held frames handled first, one round in
// three to five sends the copy back.
TEST_F(ClientSessionTest, PeersCopyHeldByTheReaderIsNotSentBackWhenPublishedElsewhere) {
  HeldSyncs held(*ctx_->event_log, "slow");
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  const std::int64_t now = server_.clock.wall_ms();
  constexpr int kRounds = 32;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    const auto at = [&](int k) { return stamp(now - 100'000 + 10 * r + k); };
    peer.send_sealed(wire::Event{
        chat_event_wire_to_json_value(test_event("slow", fmt::format("slow-{}", r), at(0)))});
    held.wait_entered(r + 1);
    ASSERT_TRUE(ctx_->event_bus.send(
        test_event("c1", fmt::format("news-{}", r), at(1), std::string(kClientId))));
    const ChatEventWire copy = test_event("c2", fmt::format("copy-{}", r), at(2), "elsewhere");
    peer.send_sealed(wire::Event{chat_event_wire_to_json_value(copy)});
    peer.ping_until_answered();
    ASSERT_TRUE(ctx_->event_bus.send(copy));
    held.release(r + 1);
    eventually([&] { return acks_received(peer) >= std::size_t(2 * (r + 1)); });
  }
  ASSERT_TRUE(ctx_->event_bus.send(test_event("m", "mark", stamp(now), std::string(kClientId))));
  eventually([&] {
    const auto ids = event_ids_received(peer);
    return !ids.empty() && ids.back() == "mark";
  });
  for (const std::string& id : event_ids_received(peer))
    EXPECT_FALSE(id.starts_with("copy-")) << id;
  session.abort();
}

// An append that returns after its session was stopped is published on the device's bus
// all the same, for its other sessions to relay; nothing of it is acknowledged.
TEST_F(ClientSessionTest, AnAppendThatEndsAfterItsSessionWasStoppedIsPublished) {
  HeldSyncs held(*ctx_->event_log, "late");
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto bus = ctx_->event_bus.subscribe();
  auto session = start_connected_session(peer.port, events);
  const ChatEventWire late =
      test_event("late", "late-1", stamp(server_.clock.wall_ms() - 1000), "elsewhere");
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(late)});
  held.wait_entered(1);
  session.abort();
  (void)run_on(server_.rt, session.join());
  held.release_all();
  EXPECT_EQ(run_on(server_.rt, testing::soon(bus_ids_until(bus, "late-1"))),
            std::vector<std::string>{"late-1"});
  EXPECT_EQ(acks_received(peer), 0u);
}

// A device as the desktop is one: a server and a client sharing one store and one bus. Its
// server has `slots` pairings, one for each device that dials it.
std::vector<Pairing> pairing_slots(std::size_t slots) {
  std::vector<Pairing> pairings;
  for (std::size_t i = 0; i < slots; ++i)
    pairings.push_back(testing::test_pairing(fmt::format("in-{}", i)));
  return pairings;
}

struct RelayDevice {
  explicit RelayDevice(std::string id, std::size_t slots = 1) : server(pairing_slots(slots)) {
    server.ctx->local_device_id = id;
    client = testing::client_context_beside(*server.ctx, id, server.dir / "peers.json");
    server.start();
  }

  // Dials `next` with its pairing `slot` and waits until `next` holds the session.
  void dial(RelayDevice& next, std::size_t slot = 0) {
    OutboundPeer peer;
    peer.id = next.server.ctx->local_device_id;
    peer.label = peer.id;
    peer.host = "127.0.0.1";
    peer.port = next.server.port;
    peer.secretB64 = next.server.pairings()[slot].secretB64;
    run_on(server.rt, replace_peers(client, {peer}));
    sessions.push_back(server.rt.spawn(run_sync_client_session(client, peer)));
    eventually([&] { return next.server.ctx->live_registry->contains(client->device_id); });
  }

  // Records the event here, as the device's recording does.
  void record(const ChatEventWire& e) {
    ASSERT_TRUE(storage::event_log_append(*server.ctx->event_log, e).value_or(false));
    (void)server.ctx->event_bus.send(e);
  }

  // The client's record of the one device it dials, watermarks included.
  OutboundPeer dialled() { return run_on(server.rt, first_peer(client)); }

  static awaitable<void> replace_peers(std::shared_ptr<SyncClientContext> ctx,
                                       std::vector<OutboundPeer> peers) {
    *co_await ctx->peers->write() = std::move(peers);
  }
  static awaitable<OutboundPeer> first_peer(std::shared_ptr<SyncClientContext> ctx) {
    auto peers = co_await ctx->peers->read();
    co_return peers->front();
  }

  testing::TestServer server;
  std::shared_ptr<SyncClientContext> client;
  std::vector<runtime::JoinHandle<Result<>>> sessions;
};

// Three devices in a line (A dials B, B dials C) and in a ring (C dials A too): an event
// recorded on one end, and one written long ago on the other (as by a device that was
// offline), reach every store while the sessions stay up, and each device publishes each
// event once.
TEST(ThreeDeviceRelay, EveryStoreGetsEachEventWhileConnectedInALineAndARing) {
  for (const bool ring : {false, true}) {
    SCOPED_TRACE(ring ? "ring" : "line");
    RelayDevice a("dev-a"), b("dev-b"), c("dev-c");
    std::vector<runtime::BroadcastReceiver<ChatEventWire>> buses;
    for (RelayDevice* d : {&a, &b, &c}) buses.push_back(d->server.ctx->event_bus.subscribe());
    a.dial(b);
    b.dial(c);
    if (ring) c.dial(a);
    const std::int64_t now = a.server.clock.wall_ms();
    a.record(test_event("r", "from-a", stamp(now, 0, "dev-a"), "dev-a"));
    c.record(test_event("r", "old-from-c", stamp(now - 600'000, 0, "dev-c"), "dev-c"));
    for (RelayDevice* d : {&a, &b, &c}) {
      eventually([&] { return ids_in(*d->server.ctx->event_log, "r").size() == 2; });
    }
    // A store takes an event before its session publishes it: each bus is read until it
    // has carried both, then the device's own marker ends what it carried; the others'
    // markers, relayed, may come before it.
    int i = 0;
    for (RelayDevice* d : {&a, &b, &c}) {
      auto& bus = buses[i++];
      std::vector<std::string> seen;
      for (const std::string id : {"from-a", "old-from-c"}) {
        while (std::find(seen.begin(), seen.end(), id) == seen.end()) {
          auto more = run_on(d->server.rt, bus_ids_until(bus, id));
          ASSERT_FALSE(more.empty()) << id;
          seen.insert(seen.end(), more.begin(), more.end());
        }
      }
      const std::string mark = "mark-" + d->client->device_id;
      ASSERT_TRUE(d->server.ctx->event_bus.send(
          test_event("m", mark, stamp(now + 1), d->client->device_id)));
      auto rest = run_on(d->server.rt, bus_ids_until(bus, mark));
      seen.insert(seen.end(), rest.begin(), rest.end());
      std::erase_if(seen, [](const std::string& id) { return id.starts_with("mark-"); });
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<std::string>{"from-a", "old-from-c"})) << mark;
    }
    for (RelayDevice* d : {&a, &b, &c}) {
      for (auto& session : d->sessions) session.abort();
    }
  }
}

// Whether the watermark has reached `at`.
bool reached(const std::optional<HlcTimestamp>& watermark, const HlcTimestamp& at) {
  return watermark && hlc_timestamp_compare(*watermark, at) >= 0;
}

// A device connected to the store twice, once each way (it dials the store, and the store
// dials it): an event of a third device comes to it over both connections, is stored and
// published there once, and goes back over neither of them, nor to the third device.
TEST(TwoSessionsOfOneDevice, RelayedEventIsStoredOnceAndSentBackOverNeitherConnection) {
  RelayDevice store("dev-s", 2), twice("dev-d"), third("dev-t");
  auto twice_bus = twice.server.ctx->event_bus.subscribe();
  third.dial(store, 0);
  twice.dial(store, 1);
  store.dial(twice);
  const std::int64_t now = store.server.clock.wall_ms();
  const ChatEventWire event = test_event("r", "from-t", stamp(now, 0, "dev-t"), "dev-t");
  third.record(event);
  EXPECT_EQ(run_on(twice.server.rt, bus_ids_until(twice_bus, "from-t")),
            std::vector<std::string>{"from-t"});

  // A marker of the device, stamped before the event, goes out after it on each of its
  // sessions: each watermark below is raised by every event frame over its connection, so
  // one that stops at the marker's stamp saw the marker and nothing of the event's.
  const ChatEventWire mark = test_event("m", "mark-d", stamp(now - 1000, 0, "dev-d"), "dev-d");
  twice.record(mark);
  // Over the connection the device dialled: what the store acknowledged to it.
  eventually([&] { return reached(twice.dialled().lastSentHlc, mark.hlc); });
  EXPECT_EQ(twice.dialled().lastSentHlc, mark.hlc);
  // Over the connection the store dialled: what the store received from it.
  eventually([&] { return reached(store.dialled().lastReceivedHlc, mark.hlc); });
  EXPECT_EQ(store.dialled().lastReceivedHlc, mark.hlc);
  // The third device gets the marker relayed, and not its own event back.
  eventually([&] { return reached(third.dialled().lastReceivedHlc, mark.hlc); });
  EXPECT_EQ(third.dialled().lastReceivedHlc, mark.hlc);
  // The event came to the device over both connections (one copy a duplicate).
  EXPECT_EQ(twice.dialled().lastReceivedHlc, event.hlc);
  EXPECT_EQ(store.dialled().lastSentHlc, event.hlc);

  for (RelayDevice* d : {&store, &twice, &third}) {
    EXPECT_EQ(ids_in(*d->server.ctx->event_log, "r"), std::vector<std::string>{"from-t"})
        << d->client->device_id;
  }
  // Its bus carried the event once: the copy that came second was not published.
  EXPECT_EQ(run_on(twice.server.rt, bus_ids_until(twice_bus, "mark-d")),
            std::vector<std::string>{"mark-d"});
  for (RelayDevice* d : {&store, &twice, &third}) {
    for (auto& session : d->sessions) session.abort();
  }
}

// An event from the peer that supersedes a stored one scrubs it from the chat's log.
TEST_F(ClientSessionTest, SupersedingEventFromThePeerScrubsTheReplacedOne) {
  const std::int64_t now = server_.clock.wall_ms();
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log,
                                        test_event("s", "old", stamp(now - 3000), "elsewhere")));
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log,
                                        test_event("s", "keep", stamp(now - 2000), "elsewhere")));
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  const ChatEventWire sealed =
      testing::superseding_event("s", "new", stamp(now - 1000), "origin-device", "old");
  peer.send_sealed(wire::Event{chat_event_wire_to_json_value(sealed)});
  eventually([&] {
    for (const WireMessage& m : peer.received())
      if (std::holds_alternative<wire::Ack>(m)) return true;
    return false;
  });
  EXPECT_EQ(ids_in(*ctx_->event_log, "s"), (std::vector<std::string>{"keep", "new"}));
  session.abort();
}

// An event too big to seal is skipped with a warning naming it; the catch-up goes on.
TEST_F(ClientSessionTest, CatchUpSkipsOnlyTheEventTooBigToSeal) {
  const std::int64_t now = server_.clock.wall_ms();
  ChatEventWire big = test_event("c1", "big", stamp(now - 3000), std::string(kClientId));
  // Its line fits the reader's limit, its sealed frame does not (a longer line is skipped
  // before, by the catch-up reader).
  big.payload.put("text", "");
  const std::size_t bare = testing::log_line(big).size() - 1;
  big.payload.put("text", std::string(sync::kMaxInnerFrameBytes - 8 - bare, 'x'));
  ASSERT_TRUE(storage::event_log_append(*ctx_->event_log, big));
  ASSERT_TRUE(storage::event_log_append(
      *ctx_->event_log, test_event("c1", "small", stamp(now - 2000), std::string(kClientId))));
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  log::Capture capture;
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  eventually([&] { return !event_ids_received(peer).empty(); });
  EXPECT_EQ(event_ids_received(peer), std::vector<std::string>{"small"});
  const auto warnings = capture.texts(kClientLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "catch-up skips event big: inner frame exceeds 1 MiB");
  EXPECT_FALSE(session.is_finished());
  session.abort();
}

// Blob frames from the peer: a bad name never forms a path (a request for one is answered
// BlobMissing, a chunk for one is dropped), and a download whose bytes do not match its
// hash is reported with the reason and a warning. None of it ends the session.
TEST_F(ClientSessionTest, PeerBlobFramesAreCheckedAndAFailedFinishIsReported) {
  testing::ScriptedSyncServer peer(server_.rt, listening_peer_script(),
                                   {.secret = peer_.secretB64, .listen = true});
  auto events = ctx_->sync_events.subscribe();
  auto session = start_connected_session(peer.port, events);
  const std::string good = *sha256_hex(patterned_bytes(100, 1));
  const std::string data = base64_encode(patterned_bytes(100, 2));
  const std::vector<std::pair<std::string, std::string>> bad_names = {
      {"../../etc/passwd", "image"}, {std::string(64, 'A'), "image"}, {good, "executable"}};
  for (const auto& [hash, media] : bad_names) {
    peer.send_sealed(wire::BlobRequest{hash, media});
    peer.send_sealed(wire::BlobChunk{hash, media, 0, 100, data, true});
  }
  eventually([&] { return hashes_received<wire::BlobMissing>(peer).size() == bad_names.size(); });
  EXPECT_EQ(hashes_received<wire::BlobMissing>(peer),
            (std::vector<std::string>{bad_names[0].first, bad_names[1].first, good}));

  log::Capture capture;
  ctx_->blob_commands.send({good, "image", false});
  eventually([&] { return hashes_received<wire::BlobRequest>(peer).size() == 1; });
  peer.send_sealed(wire::BlobChunk{good, "image", 0, 100, data, true});
  auto failed = run_on(server_.rt, testing::next_sync_event(events, "blob-failed"));
  EXPECT_EQ(testing::field(failed, "hash"), good);
  EXPECT_TRUE(testing::field(failed, "reason").starts_with("hash mismatch: expected " + good))
      << testing::field(failed, "reason");
  const auto warnings = capture.texts(kClientLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("blob " + good + ": could not finish download: "))
      << warnings[0];
  EXPECT_TRUE(part_files(ctx_->blob_dir).empty());
  EXPECT_FALSE(blob_store_contains(ctx_->blob_dir, good, "image"));
  EXPECT_FALSE(session.is_finished());
  session.abort();
}

// Refusals only a misbehaving peer gives, each with its text; a Ping is answered and
// changes nothing.
TEST_F(ClientSessionTest, MisbehavingPeerEndsTheHandshakeWithItsText) {
  auto text = [](const WireMessage& m) { return wire_message_to_json_string(m); };
  const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAA==";
  const std::string challenge = text(wire::Challenge{nonce, "psk-aead-v1"});
  struct Case {
    const char* name;
    std::vector<testing::ScriptStep> script;
    bool ping;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no transport",
       {{text(wire::Challenge{nonce, ""})}},
       false,
       "peer does not support required encrypted transport psk-aead-v1; upgrade required"},
      {"duplicate challenge",
       {{challenge, true}, {challenge}},
       false,
       "duplicate Challenge after Hello"},
      {"plain error",
       {{text(wire::Error{"bad_hello", "no"})}},
       false,
       "peer rejected us: bad_hello: no"},
      {"oversized text",
       {{std::string(1'433'601, ' ')}},
       false,
       "peer sent an oversized wire frame"},
      {"ping, then close", {}, true, "connection closed before encrypted Welcome"},
      {"secure before challenge",
       {{text(wire::Secure{0, "AAAA"})}},
       false,
       "secure frame arrived before Challenge"},
      {"sealed error",
       {{challenge, true}, {text(wire::Error{"identity_mismatch", "not yours"}), false, true}},
       false,
       "peer rejected us: identity_mismatch: not yours"},
      {"sealed message that is no Welcome",
       {{challenge, true}, {text(wire::Ack{HlcTimestamp{1, 0, "n"}}), false, true}},
       false,
       "expected encrypted Welcome"},
      {"welcome with our own id",
       {{challenge, true}, {text(wire::Welcome{std::string(kClientId), "Me"}), false, true}},
       false,
       "identity_collision: peer is using this installation's device ID"},
      {"welcome from a third device",
       {{challenge, true}, {text(wire::Welcome{"third-device", "Other"}), false, true}},
       false,
       "identity_mismatch: expected peer server-device, received third-device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedSyncServer scripted(server_.rt, c.script,
                                         {.ping_first = c.ping, .secret = peer_.secretB64});
    OutboundPeer p = peer_;
    p.port = scripted.port;
    auto ended = run_session(p);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(ctx_->peers_path));
  }
}

TEST(OutboundPeerWelcomeName, FollowsTheAnnouncedNameUnlessTheUserRenamed) {
  const struct {
    std::optional<std::string> authenticated;
    std::string label;
    std::string announced;
    bool changed;
    std::string label_after;
  } cases[] = {
      {"A", "A", "B", true, "B"},
      {"A", "C", "B", true, "C"},
      {std::nullopt, "A", "B", true, "A"},
      {"A", "A", "A", false, "A"},
  };
  for (const auto& c : cases) {
    OutboundPeer p;
    p.authenticatedName = c.authenticated;
    p.label = c.label;
    EXPECT_EQ(outbound_peer_apply_welcome_name(p, c.announced), c.changed);
    EXPECT_EQ(p.authenticatedName, c.announced);
    EXPECT_EQ(p.label, c.label_after);
  }
}

TEST_F(ClientSessionTest, IndependentPeerSyncsFromADataDirectory) {
  const std::int64_t now = server_.clock.wall_ms();
  ASSERT_TRUE(
      storage::event_log_append(*server_.ctx->event_log, test_event("c9", "e1", stamp(now - 10))));
  testing::TempDir data;
  testing::IndependentPeerSession s{
      "127.0.0.1", server_.port, peer_.secretB64, std::string(kClientId),
      "Headless",  peer_.id,     data.path()};
  auto session = server_.rt.spawn(testing::run_independent_peer_session(s));
  auto log = storage::event_store_open(data / "events").value();
  // peers.json appears only once the session has started.
  eventually([&] {
    auto peers = load_peer_file(data / "peers.json");
    return peers && !peers->empty() && peers->front().lastReceivedHlc.has_value();
  });
  EXPECT_EQ(ids_in(*log, "c9"), std::vector<std::string>{"e1"});
  session.abort();
}

}  // namespace
}  // namespace vyr_core::sync
