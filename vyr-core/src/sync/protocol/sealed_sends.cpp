/*
 * Turns wire messages and stored events into WebSocket text frames and awaits their sending. The
 * sealed paths first append a complete Secure frame to a local string through the channel, which
 * fixes the frame's number, and then hand that string to the stream, so frames must go out in the
 * order they were sealed. A sealing error returns before anything is written.
 */
#include "sync/protocol/sealed_sends.h"

#include <string>

#include "sync/protocol/secure_frame.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

asio::awaitable<Result<>> send_plain_message(WebSocket& ws, const WireMessage& message) {
  std::string text = wire_message_to_json_string(message);
  co_return co_await send_text_frame(ws, std::move(text));
}

asio::awaitable<void> send_plain_error(WebSocket& ws, std::string_view code,
                                       std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_plain_message(ws, error);
}

asio::awaitable<Result<>> send_secure_frame(WebSocket& ws, SecureChannel& channel,
                                            const WireMessage& inner, bool more) {
  std::string text;
  if (auto sealed = seal_secure_frame_append(channel, inner, text); !sealed)
    co_return std::unexpected(std::move(sealed.error()));
  // A held frame counts as sent here, so success then means only that a later write is to carry
  // it; when holding is declined, the same text goes out at once.
  if (more && hold_text_frame(ws, text)) co_return Result<>();
  co_return co_await send_text_frame(ws, std::move(text));
}

asio::awaitable<Result<>> send_event_frame(WebSocket& ws, SecureChannel& channel,
                                           const ChatEventWire& event) {
  std::string text;
  if (auto sealed = seal_event_frame_append(channel, event, text); !sealed)
    co_return std::unexpected(std::move(sealed.error()));
  co_return co_await send_text_frame(ws, std::move(text));
}

asio::awaitable<void> send_sealed_error(WebSocket& ws, SecureChannel& channel,
                                        std::string_view code, std::string_view message) {
  const WireMessage error = wire::Error{std::string(code), std::string(message)};
  (void)co_await send_secure_frame(ws, channel, error);
}

}  // namespace vyr_core::sync
