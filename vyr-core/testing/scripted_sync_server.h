#pragma once
// A WebSocket server on 127.0.0.1 (port 0) that plays a fixed script to the first client
// instead of the protocol: for the refusals and transfers that the real server never gives.
// It sends a Ping when asked, then each step's text in order (waiting for one client
// message after each step that says so), then closes; or, when told to listen, reads the
// client's messages until the client leaves or the test drops the connection.
//
// Sealed steps and sends go over the server's half of the channel that the pairing secret,
// the nonce of the last Challenge sent and the client nonce of the client's Hello key.
// From the Hello on, every client message read is kept, sealed ones opened.
//
// Everything runs on one strand of the runtime; the test's calls hop onto it and wait.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/runtime.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/wire.h"

namespace vyr_core::testing {

struct ScriptStep {
  std::string text;          // sent as is, or the JSON of the message to seal
  bool await_reply = false;  // read one client message after sending
  bool sealed = false;       // seal the message on the channel before sending
};

struct ScriptOptions {
  bool ping_first = false;
  std::string secret;   // the pairing secret that keys the channel; none: no channel
  bool listen = false;  // after the script, read on instead of closing
};

class ScriptedSyncServer {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  struct State {
    explicit State(const Strand& strand)
        : acceptor(strand, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    boost::asio::ip::tcp::acceptor acceptor;
    std::optional<Stream> ws;
    std::string challenge_nonce;
    std::optional<sync::SecureChannel> channel;
    std::mutex mutex;  // guards `received`, read from the test's thread
    std::vector<sync::WireMessage> received;
    std::atomic<std::size_t> pongs = 0;  // the client's answers to our pings
    // Set when the script's writes are done and the reading begins: a write of the test's
    // must not overlap one of the script's.
    std::promise<void> listening;
  };

  Strand strand_;
  std::shared_ptr<State> state_;  // before `port`, which is read from its acceptor

 public:
  ScriptedSyncServer(runtime::Runtime& rt, std::vector<ScriptStep> script, bool ping_first = false)
      : ScriptedSyncServer(rt, std::move(script), ScriptOptions{.ping_first = ping_first}) {}
  ScriptedSyncServer(runtime::Runtime& rt, std::vector<ScriptStep> script, ScriptOptions options)
      : strand_(boost::asio::make_strand(rt.executor())),
        state_(std::make_shared<State>(strand_)),
        port(state_->acceptor.local_endpoint().port()) {
    listening_ = state_->listening.get_future().share();
    played_ = boost::asio::co_spawn(strand_, play(state_, std::move(script), std::move(options)),
                                    boost::asio::use_future);
  }
  ScriptedSyncServer(const ScriptedSyncServer&) = delete;
  ScriptedSyncServer& operator=(const ScriptedSyncServer&) = delete;
  ~ScriptedSyncServer() {
    boost::asio::post(strand_, [s = state_] { reset(*s); });
  }

  unsigned short port;

  // The client's messages read so far (from its Hello on), sealed ones opened.
  std::vector<sync::WireMessage> received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
  }

  // Once the script is done, seals `message` on the channel and sends it; returns once it
  // is written.
  void send_sealed(sync::WireMessage message) {
    if (listening_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("the script did not reach its end");
    boost::asio::co_spawn(strand_, write_sealed(state_, std::move(message)),
                          boost::asio::use_future)
        .get();
  }

  // Once the script is done, pings the client and returns once it answered: it has read
  // every frame sent before the ping.
  void ping_until_answered() {
    if (listening_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("the script did not reach its end");
    const std::size_t before = state_->pongs.load();
    boost::asio::co_spawn(strand_, write_ping(state_), boost::asio::use_future).get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state_->pongs.load() == before) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no pong");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Ends the connection at once with a TCP reset, as a vanished link would.
  void drop() {
    boost::asio::co_spawn(strand_, reset_on_strand(state_), boost::asio::use_future).get();
  }

  // True once the script, and the reading after it, have ended.
  bool ended() const {
    return played_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  static void reset(State& s) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    if (!s.ws) return;
    auto& socket = s.ws->next_layer();
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  static boost::asio::awaitable<void> reset_on_strand(std::shared_ptr<State> s) {
    reset(*s);
    co_return;
  }

  static boost::asio::awaitable<void> write_text(State& s, const std::string& text) {
    s.ws->text(true);
    co_await s.ws->async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  }
  static boost::asio::awaitable<void> write_sealed(std::shared_ptr<State> s,
                                                   sync::WireMessage message) {
    if (!s->channel) throw std::runtime_error("no channel to seal on");
    auto sealed = sync::seal_secure_frame(*s->channel, message);
    if (!sealed) throw std::runtime_error(sealed.error().render());
    const std::string text = sync::wire_message_to_json_string(*sealed);
    co_await write_text(*s, text);
  }

  static boost::asio::awaitable<void> write_ping(std::shared_ptr<State> s) {
    co_await s->ws->async_ping({}, boost::asio::use_awaitable);
  }

  // Reads one client message and keeps it; false when the connection has ended.
  static boost::asio::awaitable<bool> read_one(State& s, const std::string& secret) {
    boost::beast::flat_buffer buffer;
    auto [ec, n] =
        co_await s.ws->async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    auto message = sync::wire_message_from_json_str(boost::beast::buffers_to_string(buffer.data()));
    if (!message) co_return true;
    if (auto* hello = std::get_if<sync::wire::Hello>(&*message); hello && !secret.empty()) {
      auto channel = sync::secure_channel_server(secret, s.challenge_nonce, hello->clientNonce);
      if (channel) s.channel.emplace(std::move(*channel));
    } else if (s.channel && std::holds_alternative<sync::wire::Secure>(*message)) {
      auto opened = sync::open_secure_frame(*s.channel, std::move(*message));
      if (!opened) co_return true;
      message = std::move(opened);
    }
    std::lock_guard lock(s.mutex);
    s.received.push_back(std::move(*message));
    co_return true;
  }

  static boost::asio::awaitable<void> play(std::shared_ptr<State> s, std::vector<ScriptStep> script,
                                           ScriptOptions options) {
    namespace websocket = boost::beast::websocket;
    auto socket = co_await s->acceptor.async_accept(boost::asio::use_awaitable);
    s->ws.emplace(std::move(socket));
    s->ws->read_message_max(4 << 20);
    s->ws->control_callback([st = s.get()](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) ++st->pongs;
    });
    co_await s->ws->async_accept(boost::asio::use_awaitable);
    if (options.ping_first) co_await s->ws->async_ping({}, boost::asio::use_awaitable);
    for (auto& step : script) {
      if (step.sealed) {
        auto inner = sync::wire_message_from_json_str(step.text);
        if (!inner) throw std::runtime_error(inner.error().render());
        co_await write_sealed(s, std::move(*inner));
      } else {
        if (auto m = sync::wire_message_from_json_str(step.text)) {
          if (auto* challenge = std::get_if<sync::wire::Challenge>(&*m))
            s->challenge_nonce = challenge->nonce;
        }
        co_await write_text(*s, step.text);
      }
      if (!step.await_reply) continue;
      const bool open = co_await read_one(*s, options.secret);
      if (!open) co_return;
    }
    if (options.listen) {
      s->listening.set_value();
      for (;;) {
        const bool open = co_await read_one(*s, options.secret);
        if (!open) co_return;
      }
    }
    const websocket::close_reason normal(websocket::close_code::normal);
    co_await s->ws->async_close(normal, boost::asio::use_awaitable);
  }

  std::shared_future<void> listening_;
  std::future<void> played_;
};

}  // namespace vyr_core::testing
