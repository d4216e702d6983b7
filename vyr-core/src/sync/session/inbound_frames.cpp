#include "sync/session/inbound_frames.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "records/hlc.h"
#include "runtime/select.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reads one message, closing the socket when cancelled. The WebSocket layer's read
// completes only with a message, and passes a cancellation on only while it waits on the
// socket: one that comes while it answers a ping, or takes bytes already read ahead, is
// lost, and a peer that pings and says nothing keeps that read going for ever. Closed, the
// socket fails the read's next step, whatever it is doing.
template <class Token>
auto read_message(WebSocket& ws, beast::flat_buffer& buffer, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&ws, &buffer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&ws](asio::cancellation_type_t) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
          });
        }
        auto ex = asio::get_associated_executor(handler, ws.get_executor());
        ws.async_read(buffer,
                      asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code ec,
                                                                       std::size_t n) mutable {
                        auto slot = asio::get_associated_cancellation_slot(h);
                        if (slot.is_connected()) slot.clear();
                        std::move(h)(ec, n);
                      }));
      },
      token);
}

}  // namespace

asio::awaitable<void> InboundBytes::add(std::size_t n) {
  while (full()) co_await room_.notified();
  waiting_ += n;
  ++frames_;
  ++counted_;
}

void InboundBytes::take(std::size_t n) {
  waiting_ -= std::min(n, waiting_);
  if (frames_ > 0) --frames_;
  ++taken_;
  if (!full()) room_.notify_one();
}

asio::awaitable<void> read_inbound_frames(WebSocket& ws, runtime::QueueSender<InboundFrame> out,
                                          InboundBytes& bytes) {
  // Frames read since the last wait on the socket. Room in `out` is never waited for: what
  // `bytes` lets the reader keep always fits.
  std::vector<InboundFrame> read;
  bool taken = true;  // false once `out` takes no more
  auto queue_read = [&] {
    if (read.empty()) return;
    if (out.try_send_some(read) < read.size()) taken = false;
    read.clear();
  };
  ws.next_layer().on_socket_read(queue_read);
  struct Unhook {
    WebSocket& ws;
    ~Unhook() { ws.next_layer().on_socket_read({}); }
  } unhook{ws};
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await read_message(ws, buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!taken) co_return;
    InboundFrame frame;
    if (ec) {
      frame = {InboundFrame::Kind::kFailed, {}, ec};
    } else {
      frame = {ws.got_binary() ? InboundFrame::Kind::kBinary : InboundFrame::Kind::kText,
               beast::buffers_to_string(buffer.data()),
               {}};
    }
    const bool last = frame.kind == InboundFrame::Kind::kFailed;
    // Room comes only once the session has taken frames, so what is kept goes out first.
    if (bytes.full()) queue_read();
    co_await bytes.add(frame.data.size());
    read.push_back(std::move(frame));
    if (last) {
      queue_read();
      break;
    }
    if (!taken) co_return;
  }
  if (!taken) co_return;
  runtime::Notify never;
  co_await never.notified();
}

OpenedBatch take_opened_batch(std::optional<InboundFrame> first,
                              runtime::QueueReceiver<InboundFrame>& inbound, InboundBytes& bytes,
                              const OpenFrame& open) {
  OpenedBatch batch;
  std::size_t frames = 0, taken = 0;
  std::optional<InboundFrame> frame = std::move(first);
  for (;;) {
    const bool failed = !frame || frame->kind == InboundFrame::Kind::kFailed;
    if (frame) {
      taken += frame->data.size();
      bytes.take(frame->data.size());
    }
    ++frames;
    batch.bytes = taken;
    OpenedFrame opened = open(std::move(frame));
    if (opened.inner) {
      batch.messages.push_back(std::move(*opened.inner));
    } else if (!opened.step || *opened.step == LiveStep::kEnd) {
      batch.end = std::move(opened.step);
      return batch;
    }
    // Nothing is read after a failed read.
    if (failed || frames >= kMaxBatchFrames || taken >= kMaxBatchBytes) return batch;
    frame = inbound.try_recv();
    if (!frame) return batch;
  }
}

bool ack_superseded_by_next(std::span<const WireMessage> batch, std::size_t i, const Clock& time) {
  if (i + 1 >= batch.size()) return false;
  const auto* ack = std::get_if<wire::Ack>(&batch[i]);
  const auto* next = std::get_if<wire::Ack>(&batch[i + 1]);
  if (!ack || !next) return false;
  return is_silent_ack(batch[i], time) && is_silent_ack(batch[i + 1], time) &&
         hlc_timestamp_compare(next->upToHlc, ack->upToHlc) >= 0;
}

bool is_silent_ack(const WireMessage& m, const Clock& time) {
  const auto* ack = std::get_if<wire::Ack>(&m);
  return ack && hlc_timestamp_is_acceptable(ack->upToHlc, time.wall_ms());
}

CatchUpFrames::CatchUpFrames(runtime::QueueReceiver<InboundFrame>& inbound, InboundBytes& bytes,
                             const Clock& time, Open open, Handle handle)
    : inbound_(inbound),
      bytes_(bytes),
      time_(time),
      open_(std::move(open)),
      handle_(std::move(handle)) {}

asio::awaitable<Result<LiveStep>> CatchUpFrames::catch_up(asio::awaitable<Result<>> write) {
  catching_up_ = true;
  ended_.reset();
  co_await (write_then_stop(std::move(write)) && take_frames());
  if (!ended_) co_await handle_held();  // what came after the last write
  held_.clear();
  held_requests_ = 0;
  if (!ended_) co_return LiveStep::kContinue;
  Result<LiveStep> ended = std::move(*ended_);
  ended_.reset();
  co_return ended;
}

asio::awaitable<void> CatchUpFrames::write_then_stop(asio::awaitable<Result<>> write) {
  auto written = co_await std::move(write);
  if (!written && !ended_) ended_ = std::unexpected(std::move(written.error()));
  catching_up_ = false;
  room_.notify_one();
}

bool CatchUpFrames::take_frame(std::optional<InboundFrame> frame, std::vector<WireMessage>& acks) {
  if (frame) bytes_.take(frame->data.size());
  OpenedFrame opened = open_(std::move(frame));
  if (!opened.inner) {
    if (!opened.step || *opened.step == LiveStep::kEnd) {
      held_end_ = std::move(opened.step);
      held_.emplace_back();
      return false;
    }
    return true;
  }
  // A refused acknowledgement is answered, so it waits like any other request.
  const bool silent_ack = is_silent_ack(*opened.inner, time_);
  if (silent_ack && held_.empty()) {
    acks.push_back(std::move(*opened.inner));
    return true;
  }
  // Held acknowledgements count too: a peer that sends one request and then only
  // acknowledgements would otherwise grow what is held without bound.
  ++held_requests_;
  held_.push_back(std::move(opened.inner));
  return true;
}

asio::awaitable<void> CatchUpFrames::take_frames() {
  while (catching_up_ && !ended_) {
    if (held_requests_ >= kMaxHeldRequests) {
      co_await room_.notified();
      continue;
    }
    auto won =
        co_await runtime::select(inbound_.recv(asio::deferred), room_.notified(asio::deferred));
    if (won.index() == 1) continue;
    // The frames queued behind it are taken at once, and the acknowledgements among them
    // that need no reply are handled as one batch: the peer acknowledges every event.
    std::optional<InboundFrame> frame = std::move(std::get<0>(won));
    std::vector<WireMessage> acks;
    bool reading = true;
    while (reading) {
      reading = take_frame(std::move(frame), acks);
      if (!reading || held_requests_ >= kMaxHeldRequests || acks.size() >= kMaxBatchFrames) break;
      frame = inbound_.try_recv();
      if (!frame) break;
    }
    if (!acks.empty()) {
      acking_ = true;
      Result<LiveStep> step = co_await handle_(std::move(acks), true);
      acking_ = false;
      acked_.notify_one();
      if (!step || *step == LiveStep::kEnd) ended_ = std::move(step);
    }
    if (!reading) co_return;
  }
}

asio::awaitable<bool> CatchUpFrames::handle_held() {
  while (acking_) co_await acked_.notified();
  // Everything held is one batch, up to the peer's end of the session.
  std::vector<WireMessage> batch;
  bool peer_ended = false;
  while (!held_.empty() && !peer_ended) {
    std::optional<WireMessage> next = std::move(held_.front());
    held_.pop_front();
    if (next) {
      batch.push_back(std::move(*next));
    } else {
      peer_ended = true;
    }
  }
  if (!batch.empty() && !ended_) {
    Result<LiveStep> step = co_await handle_(std::move(batch), false);
    if (!step || *step == LiveStep::kEnd) ended_ = std::move(step);
  }
  if (peer_ended && !ended_) ended_ = std::move(held_end_);
  held_requests_ = 0;
  room_.notify_one();
  co_return !ended_;
}

}  // namespace vyr_core::sync
