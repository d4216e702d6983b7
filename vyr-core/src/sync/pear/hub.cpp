#include "sync/pear/hub.h"

#include <charconv>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "runtime/task.h"
#include "sync/pear/batch_send.h"
#include "sync/pear/bridge.h"

namespace vyr_core::sync::pear {

namespace asio = boost::asio;

std::string local_sync_url(const std::optional<std::string>& server_addr,
                           std::uint16_t fallback_port) {
  std::uint16_t port = fallback_port;
  if (server_addr) {
    auto colon = server_addr->rfind(':');
    if (colon != std::string::npos) {
      std::uint16_t bound = 0;
      const char* first = server_addr->data() + colon + 1;
      const char* last = server_addr->data() + server_addr->size();
      auto [end, ec] = std::from_chars(first, last, bound);
      if (ec == std::errc() && end == last && bound != 0) port = bound;
    }
  }
  return fmt::format("ws://127.0.0.1:{}/sync", port);
}

asio::awaitable<Result<std::string>> PearHub::connect_via_pear(std::string key) {
  return pear::connect_via_pear(shared_from_this(), std::move(key));
}

namespace {

asio::awaitable<void> close_connection(std::shared_ptr<PearWorker> worker, std::string id) {
  PearCommand cmd = command::Close{std::move(id)};
  auto wrote = co_await write_pear_command_line(worker, std::move(cmd));
  (void)wrote;
}

asio::awaitable<void> on_outbound_connected(std::shared_ptr<PearHub> hub, event::Connected e) {
  std::optional<PendingConnect> pending;
  {
    auto table = co_await hub->pending_connects.lock();
    if (auto it = table->find(e.publicKey); it != table->end()) {
      pending.emplace(std::move(it->second));
      table->erase(it);
    }
  }
  if (pending && pending->reply.send(e.id)) {
    // Registered before the next event is routed: the peer's first frame may be next.
    auto table = co_await hub->connections.lock();
    table->erase(e.id);
    table->emplace(e.id, std::move(pending->frames));
    co_return;
  }
  // Nobody takes this connection: the worker must not keep it open for nothing.
  co_await close_connection(hub->worker, std::move(e.id));
}

asio::awaitable<void> on_inbound_connected(std::shared_ptr<PearHub> hub, event::Connected e) {
  auto [tx, rx] = runtime::make_queue<std::string>(kFrameQueueCapacity);
  {
    auto table = co_await hub->connections.lock();
    table->erase(e.id);
    table->emplace(e.id, std::move(tx));
  }
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, bridge_pear_to_local_server(hub, std::move(e.id), std::move(rx)));
}

// Decoded texts of consecutive frames of one connection, bound for its queue together.
struct HeldTexts {
  std::string id;
  std::optional<runtime::QueueSender<std::string>> to;  // none: an unknown id, dropped
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

// Sent on after this many texts or bytes, so a busy stream still reaches the relay often.
constexpr std::size_t kHeldTextsMax = 32;
constexpr std::size_t kHeldTextBytesMax = 64 * 1024;

// Into the connection's queue in order, waiting for room unlocked, so that a bridge can
// always remove its entry.
asio::awaitable<void> send_held_texts(HeldTexts& held) {
  if (held.to) co_await send_batch(*held.to, std::span<std::string>(held.texts));
  held.to.reset();
  held.texts.clear();
  held.bytes = 0;
}

// Holds the frame's text for its connection's queue; false when the held texts must be
// sent on first (another connection's, or the limits reached) or the table is busy.
bool hold_frame_text(PearHub& hub, event::Frame& e, std::string& text, HeldTexts& held) {
  if (!held.texts.empty() && held.id != e.id) return false;
  if (held.texts.size() >= kHeldTextsMax || held.bytes >= kHeldTextBytesMax) return false;
  if (held.texts.empty()) {
    auto table = hub.connections.try_lock();
    if (!table) return false;
    held.id = std::move(e.id);
    if (auto it = table->find(held.id); it != table->end()) held.to.emplace(it->second);
  }
  held.bytes += text.size();
  held.texts.push_back(std::move(text));
  return true;
}

// What hold_frame_text declined: the held texts sent on first, the table waited for.
asio::awaitable<void> on_frame(std::shared_ptr<PearHub> hub, event::Frame e, std::string text,
                               HeldTexts& held) {
  if (!held.texts.empty()) co_await send_held_texts(held);
  held.id = std::move(e.id);
  {
    auto table = co_await hub->connections.lock();
    if (auto it = table->find(held.id); it != table->end()) held.to.emplace(it->second);
  }
  held.bytes = text.size();
  held.texts.push_back(std::move(text));
}

asio::awaitable<void> on_disconnected(std::shared_ptr<PearHub> hub, event::Disconnected e) {
  auto table = co_await hub->connections.lock();
  table->erase(e.id);
}

asio::awaitable<void> run_pear_event_router(std::shared_ptr<PearHub> hub,
                                            runtime::QueueReceiver<PearEvent> events) {
  // A connection's frames that follow each other are queued for its relay together, once
  // no more events wait or another one comes: one wake-up of the relay for them all.
  HeldTexts held;
  while (true) {
    // What is queued already is taken without a wait each: the reader hands over batches.
    std::optional<PearEvent> e = events.try_recv();
    if (!e) {
      if (!held.texts.empty()) co_await send_held_texts(held);
      e = co_await events.recv();
    }
    if (!e) break;
    if (auto* f = std::get_if<event::Frame>(&*e)) {
      // Undecodable data is dropped; the common case holds the text without a wait.
      auto text = decode_owned_pear_data(std::move(f->data));
      if (text && !hold_frame_text(*hub, *f, *text, held)) {
        co_await on_frame(hub, std::move(*f), std::move(*text), held);
      }
      continue;
    }
    if (!held.texts.empty()) co_await send_held_texts(held);
    if (auto* c = std::get_if<event::Connected>(&*e)) {
      if (c->client) {
        co_await on_outbound_connected(hub, std::move(*c));
      } else {
        co_await on_inbound_connected(hub, std::move(*c));
      }
    } else if (auto* d = std::get_if<event::Disconnected>(&*e)) {
      co_await on_disconnected(hub, std::move(*d));
    }
  }
}

}  // namespace

std::shared_ptr<PearHub> spawn_pear_event_router(std::shared_ptr<PearWorker> worker,
                                                 std::string local_sync_url, PearTimings timings) {
  auto hub = std::make_shared<PearHub>(worker, std::move(local_sync_url), timings);
  auto [tx, rx] = runtime::make_queue<PearEvent>(kRouterQueueCapacity);
  worker->attach_router(std::move(tx));
  runtime::spawn(worker->executor, run_pear_event_router(hub, std::move(rx)));
  return hub;
}

}  // namespace vyr_core::sync::pear
