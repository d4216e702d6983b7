#pragma once
// A sync server on 127.0.0.1 (port 0) over a fresh data folder, and a small client that
// speaks the protocol to it, for in-process tests of the server. Time is a ManualClock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "async_test.h"
#include "clocks.h"
#include "log.h"
#include "pairings.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "storage/eventlog.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/secure_frame.h"
#include "sync/server/server.h"
#include "sync/server/server_frames.h"
#include "sync/shared_state.h"
#include "sync/protocol/wire.h"
#include "temp_dir.h"

namespace vyr_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using sync::HlcTimestamp;
using sync::WireMessage;

inline constexpr std::string_view kServerDeviceId = "server-device";

// A pairing slot with a fixed id and a fresh secret.
inline Pairing test_pairing(std::string id, std::optional<std::string> phone_id = std::nullopt) {
  Pairing p = new_pairing_slot("Phone");
  p.id = std::move(id);
  p.phoneId = std::move(phone_id);
  return p;
}

inline HlcTimestamp stamp(std::int64_t ms, std::int32_t logical = 0, std::string node = "n") {
  return HlcTimestamp{ms, logical, std::move(node)};
}

// A MessageCreated event with a small text payload.
inline ChatEventWire test_event(std::string chat, std::string id, HlcTimestamp hlc,
                                std::string origin = "origin-device") {
  ChatEventWire e;
  e.type = "MessageCreated";
  e.eventId = std::move(id);
  e.hlc = std::move(hlc);
  e.originDevice = std::move(origin);
  e.chatId = chat;
  json::Value payload = json::Value::object();
  payload.put("id", e.eventId + "-msg");
  payload.put("chatId", chat);
  payload.put("createdAt", e.hlc.physicalMs);
  e.payload = std::move(payload);
  return e;
}

// A sealed MessageEdited of a protected chat that replaces the event `supersedes`.
inline ChatEventWire superseding_event(std::string chat, std::string id, HlcTimestamp hlc,
                                       std::string origin, std::string supersedes) {
  ChatEventWire e = test_event(std::move(chat), std::move(id), std::move(hlc), std::move(origin));
  e.type = "MessageEdited";
  e.payload = json::Value::object();
  e.payload.put("enc", "AES-256-GCM");
  e.payload.put("nonce", "AAAAAAAAAAAAAAAA");
  e.payload.put("ct", "AAAAAAAAAAAAAAAAAAAAAA==");
  e.payload.put("supersedes", std::move(supersedes));
  return e;
}

inline WireMessage event_message_of(const ChatEventWire& e) {
  return sync::wire::Event{chat_event_wire_to_json_value(e)};
}

// The server's world: data folder, stores, context and a running listener.
class TestServer {
 public:
  explicit TestServer(std::vector<Pairing> pairings = {}, bool discoverable = false,
                      runtime::RuntimeOptions runtime = {.worker_threads = 2,
                                                         .blocking_threads = 2})
      : clock(1'700'000'000'000), rt(runtime) {
    std::filesystem::create_directories(dir / "blobs");
    auto log = storage::event_store_open(dir / "events");
    if (!log) throw std::runtime_error(log.error().render());
    ctx = std::make_shared<sync::SyncServerContext>(sync::SyncServerContext{
        .local_device_id = std::string(kServerDeviceId),
        .local_device_name = "Server",
        .pairings_path = dir / "pairings.json",
        .pairings = std::make_shared<runtime::RwLock<std::vector<Pairing>>>(std::move(pairings)),
        .event_log = std::move(*log),
        .clock = std::make_shared<sync::HlcClock>(std::string(kServerDeviceId), std::nullopt),
        .sync_events = runtime::BroadcastSender<sync::SyncEvent>(256),
        .event_bus = runtime::BroadcastSender<ChatEventWire>(64),
        .blob_dir = dir / "blobs",
        .file_download_limit = std::make_shared<std::atomic<std::uint64_t>>(1'000'000),
        .blob_download_requests = runtime::BroadcastSender<sync::BlobDownloadRequest>(16),
        .status = sync::new_server_status("starting"),
        .pending_pair_requests = std::make_shared<sync::PendingPairRequests>(),
        .shared_state = sync::new_sync_shared_state(discoverable),
        .live_registry = std::make_shared<sync::LiveConnectionRegistry>(),
        .time = &clock,
        .timings = {},
    });
  }
  ~TestServer() { stop(); }

  // Binds 127.0.0.1:0 and starts the listener; call after adjusting ctx->timings.
  void start() {
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    listener_fd = acceptor.native_handle();
    listener = rt.spawn(sync::serve_listener(std::move(acceptor), ctx, shutdown.subscribe()));
  }
  void stop() {
    shutdown.trigger();
    if (listener) run_on(rt, join_listener());
    listener.reset();
  }

  std::vector<Pairing> pairings() { return run_on(rt, read_pairings()); }

  TempDir dir;
  ManualClock clock;
  runtime::Runtime rt;
  std::shared_ptr<sync::SyncServerContext> ctx;
  runtime::ShutdownSignal shutdown;
  std::optional<runtime::JoinHandle<void>> listener;
  unsigned short port = 0;
  int listener_fd = -1;

 private:
  awaitable<void> join_listener() { (void)co_await listener->join(); }
  awaitable<std::vector<Pairing>> read_pairings() {
    auto list = co_await ctx->pairings->read();
    co_return *list;
  }
};

// A client connection speaking the sync protocol.
class TestPeer {
 public:
  explicit TestPeer(asio::any_io_executor ex) : ws_(ex) {}

  // Connects and upgrades; returns the server's Challenge.
  awaitable<sync::wire::Challenge> connect(unsigned short port) {
    auto& tcp = beast::get_lowest_layer(ws_);
    co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    ws_.read_message_max(4 << 20);
    co_await ws_.async_handshake("127.0.0.1", "/sync", asio::use_awaitable);
    auto first = co_await read_plain();
    challenge_ = std::get<sync::wire::Challenge>(first);
    co_return challenge_;
  }

  awaitable<void> send_text(std::string text) {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }
  awaitable<void> send_binary(std::string bytes) {
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
  }
  // Messages are passed by name: g++ 12 mishandles class temporaries in co_await
  // expressions.
  awaitable<void> send_plain(const WireMessage& m) {
    std::string text = sync::wire_message_to_json_string(m);
    co_await send_text(std::move(text));
  }

  // The next text frame, or none when the connection ended.
  awaitable<std::optional<std::string>> read_text() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await soon(ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable)));
    (void)n;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }
  awaitable<WireMessage> read_plain() {
    auto text = co_await read_text();
    if (!text) throw std::runtime_error("connection ended");
    auto m = sync::wire_message_from_json_str(*text);
    if (!m) throw std::runtime_error(m.error().render());
    co_return std::move(*m);
  }
  // True when the server ends the connection before sending anything more.
  awaitable<bool> ended() { co_return !(co_await read_text()).has_value(); }

  // Sends Hello signed with `secret`; on success of the MAC the channel is keyed.
  awaitable<void> hello(const std::string& secret, std::string device_id,
                        std::optional<HlcTimestamp> since = std::nullopt,
                        std::string device_name = "Phone", std::string transport = "psk-aead-v1") {
    std::string client_nonce = sync::random_client_nonce_b64();
    auto auth =
        sync::hello_auth_v2_mac(secret, challenge_.nonce, client_nonce, device_id, transport);
    const WireMessage h =
        sync::wire::Hello{device_id, device_name, *auth, transport, client_nonce, std::move(since)};
    channel_.emplace(*sync::secure_channel_client(secret, challenge_.nonce, client_nonce));
    co_await send_plain(h);
  }

  awaitable<void> send_sealed(const WireMessage& inner) {
    auto sealed = sync::seal_secure_frame(*channel_, inner);
    co_await send_plain(*sealed);
  }
  awaitable<WireMessage> read_sealed() {
    auto outer = co_await read_plain();
    auto inner = sync::open_secure_frame(*channel_, std::move(outer));
    if (!inner) throw std::runtime_error(inner.error().render());
    co_return std::move(*inner);
  }
  template <class T>
  awaitable<T> read_sealed_as() {
    auto m = co_await read_sealed();
    if (!std::holds_alternative<T>(m)) {
      throw std::runtime_error("unexpected " + std::string(sync::wire_message_tag(m)) + ": " +
                               sync::wire_message_to_json_string(m));
    }
    co_return std::get<T>(std::move(m));
  }

  // Connects, says Hello and reads the Welcome.
  awaitable<sync::wire::Welcome> join(unsigned short port, const std::string& secret,
                                      std::string device_id,
                                      std::optional<HlcTimestamp> since = std::nullopt) {
    co_await connect(port);
    co_await hello(secret, device_id, since);
    co_return co_await read_sealed_as<sync::wire::Welcome>();
  }

  awaitable<void> close() {
    (void)co_await ws_.async_close(websocket::close_code::normal,
                                   asio::as_tuple(asio::use_awaitable));
  }

  sync::WebSocket& ws() { return ws_; }

 private:
  sync::WebSocket ws_;
  sync::wire::Challenge challenge_;
  std::optional<sync::SecureChannel> channel_;
};

// Waits for the next sync event of `kind`, skipping others.
inline awaitable<sync::SyncEvent> next_sync_event(runtime::BroadcastReceiver<sync::SyncEvent>& rx,
                                                  std::string_view kind) {
  for (;;) {
    auto got = co_await soon(rx.recv());
    if (!got) throw std::runtime_error("sync events closed");
    const json::Value* k = got->find("kind");
    if (k && k->as_string() == kind) co_return std::move(*got);
  }
}

inline std::string field(const sync::SyncEvent& e, std::string_view key) {
  const json::Value* v = e.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace vyr_core::testing
