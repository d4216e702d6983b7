#pragma once
// A sync server on 127.0.0.1 (port 0) over a fresh data folder, and a small client that
// speaks the protocol to it, for in-process tests of the server. Time is a ManualClock.
// The coroutine bodies live in sync_test_peer.cpp: their WebSocket operations are the
// costly part to compile, and a dozen test sources use them.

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
#include "log.h"
#include "profile/pairings.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "storage/eventlog.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/protocol/wire.h"
#include "sync/server/server.h"
#include "sync/server/server_context.h"
#include "sync/server/server_log.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_core::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using sync::WireMessage;
using vyr_core::HlcTimestamp;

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
                                                         .blocking_threads = 2});
  ~TestServer() { stop(); }

  // Binds 127.0.0.1:0 and starts the listener; call after adjusting ctx->timings.
  void start();
  void stop();

  std::vector<Pairing> pairings();

  TempDir dir;
  ManualClock clock;
  runtime::Runtime rt;
  std::shared_ptr<sync::SyncServerContext> ctx;
  runtime::ShutdownSignal shutdown;
  std::optional<runtime::JoinHandle<void>> listener;
  unsigned short port = 0;
  int listener_fd = -1;

 private:
  awaitable<void> join_listener();
  awaitable<std::vector<Pairing>> read_pairings();
};

// A client connection speaking the sync protocol.
class TestPeer {
 public:
  explicit TestPeer(asio::any_io_executor ex) : ws_(ex) {}

  // Connects and upgrades; returns the server's Challenge.
  awaitable<sync::wire::Challenge> connect(unsigned short port);

  awaitable<void> send_text(std::string text);
  awaitable<void> send_binary(std::string bytes);
  // Messages are passed by name: g++ 12 mishandles class temporaries in co_await
  // expressions.
  awaitable<void> send_plain(const WireMessage& m);

  // The next text frame, or none when the connection ended.
  awaitable<std::optional<std::string>> read_text();
  awaitable<WireMessage> read_plain();
  // True when the server ends the connection before sending anything more.
  awaitable<bool> ended();

  // Sends Hello signed with `secret`; on success of the MAC the channel is keyed.
  awaitable<void> hello(const std::string& secret, std::string device_id,
                        std::optional<HlcTimestamp> since = std::nullopt,
                        std::string device_name = "Phone", std::string transport = "psk-aead-v1");

  awaitable<void> send_sealed(const WireMessage& inner);
  awaitable<WireMessage> read_sealed();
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
                                      std::optional<HlcTimestamp> since = std::nullopt);

  awaitable<void> close();

  sync::WebSocket& ws() { return ws_; }

 private:
  sync::WebSocket ws_;
  sync::wire::Challenge challenge_;
  std::optional<sync::SecureChannel> channel_;
};

// Waits for the next sync event of `kind`, skipping others.
awaitable<storage::SyncEvent> next_sync_event(runtime::BroadcastReceiver<storage::SyncEvent>& rx,
                                              std::string_view kind);

inline std::string field(const storage::SyncEvent& e, std::string_view key) {
  const json::Value* v = e.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace vyr_core::testing
