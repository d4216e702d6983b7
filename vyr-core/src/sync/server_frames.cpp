/*
 * Writes wire messages to a websocket, in clear or sealed with the session's channel, and streams
 * stored events to a peer. Every send ends in send_text_frame, which turns a write failure into an
 * error Result; the two error senders drop that Result. The catch-up gathers and sorts the whole
 * store on the blocking pool, then filters and sends one event at a time, moving the caller's
 * cursor after each write.
 */
#include "sync/server_frames.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync/peer_auth.h"
#include "sync/secure_frame.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

// The text is taken by value because asio::buffer only points at it: the coroutine's own copy must
// last until the write completes.
asio::awaitable<Result<>> send_text_frame(WebSocket& ws, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail("websocket send: {}", ec.message());
  co_return Result<>();
}

asio::awaitable<Result<>> send_plain_message(WebSocket& ws, const WireMessage& message) {
  std::string text = wire_message_to_json_string(message);
  co_return co_await send_text_frame(ws, std::move(text));
}

// The coroutine first runs when awaited, not when called, so what the two views point to must live
// until then.
asio::awaitable<void> send_plain_error(WebSocket& ws, std::string_view code,
                                       std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_plain_message(ws, error);
}

asio::awaitable<Result<>> send_secure_frame(WebSocket& ws, SecureChannel& channel,
                                            const WireMessage& inner) {
  auto sealed = seal_secure_frame(channel, inner);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  std::string text = wire_message_to_json_string(*sealed);
  co_return co_await send_text_frame(ws, std::move(text));
}

asio::awaitable<void> send_sealed_error(WebSocket& ws, SecureChannel& channel,
                                        std::string_view code, std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_secure_frame(ws, channel, error);
}

namespace {

// Every stored event in stamp order: the chat graveyard first, then each chat's events
// (its message graveyard records included), sorted stably so that ties keep that order.
// Runs on the blocking pool.
struct CollectStoredEvents {
  std::shared_ptr<storage::EventLog> log;

  std::vector<ChatEventWire> operator()() const {
    std::vector<ChatEventWire> all;
    if (auto chats = storage::chat_graveyard_read(*log)) all = std::move(*chats);
    auto ids = storage::event_log_list_chat_ids(*log);
    if (ids) {
      for (const auto& id : *ids) {
        auto events = storage::event_log_read_chat(*log, id);
        // A chat that cannot be read is left out and the others still go.
        if (!events) continue;
        std::move(events->begin(), events->end(), std::back_inserter(all));
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const ChatEventWire& a, const ChatEventWire& b) {
      return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
    });
    return all;
  }
};

}  // namespace

// `cursor` and `sent_ids` (which may be null) belong to the caller and must outlive the coroutine.
// On a failed send they already tell of every event written before it.
asio::awaitable<Result<>> stream_catch_up_events(SyncServerContext& ctx, WebSocket& ws,
                                                 SecureChannel& channel, std::string peer_id,
                                                 std::optional<HlcTimestamp> since,
                                                 std::optional<HlcTimestamp>& cursor,
                                                 std::unordered_set<std::string>* sent_ids) {
  // Taken from `since` once, so the filter gets the same flag for every event even though `cursor`
  // changes during the loop.
  const bool allow_echo = !since;
  CollectStoredEvents collect{ctx.event_log};
  auto collected = co_await runtime::run_blocking(std::move(collect));
  if (!collected) co_return Result<>();  // the pool is stopping: nothing to send
  for (const ChatEventWire& event : *collected) {
    // Strictly after: with `since` at 100, an event stamped 100 is skipped and one at 101 goes on
    // to the filter.
    if (since && hlc_timestamp_compare(event.hlc, *since) <= 0) continue;
    if (!event_needed_by_peer_allow_echo(event, peer_id, cursor, allow_echo)) continue;
    const WireMessage message = wire::Event{chat_event_wire_to_json_value(event)};
    auto sent = co_await send_secure_frame(ws, channel, message);
    if (!sent) co_return sent;
    // Moved only after the write succeeded; the stamp order of the gather keeps it from stepping
    // back between sends.
    cursor = event.hlc;
    if (sent_ids) sent_ids->insert(event.eventId);
  }
  co_return Result<>();
}

}  // namespace vyr_core::sync
