#include "sync/protocol/frame_writes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

// `text` is owned by the caller, which outlives the wait.
asio::awaitable<Result<>> write_text(WebSocket& ws, asio::const_buffer text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(text, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail("websocket send: {}", ec.message());
  co_return Result<>();
}

}  // namespace

asio::awaitable<Result<>> send_text_frame(WebSocket& ws, std::string text) {
  co_return co_await write_text(ws, asio::buffer(text));
}

bool hold_text_frame(WebSocket& ws, std::string_view text) {
  // A synchronous write that does not fit fails the WebSocket stream for good: only one
  // that the layer is sure to hold is made.
  if (!ws.next_layer().can_hold(text.size() + kMaxFrameHeaderBytes)) return false;
  ws.text(true);
  boost::system::error_code ec;
  ws.write(asio::buffer(text), ec);
  return !ec;
}

asio::awaitable<Result<>> send_frame_run(WebSocket& ws, const FrameRun& run) {
  const std::size_t n = run.frames();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view text = run.frame(i);
    if (i + 1 < n && hold_text_frame(ws, text)) continue;
    if (auto sent = co_await write_text(ws, asio::buffer(text)); !sent) co_return sent;
  }
  co_return Result<>();
}

}  // namespace vyr_core::sync
