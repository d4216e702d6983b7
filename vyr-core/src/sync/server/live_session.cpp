// The live phase of a server session: one task that handles, one at a time and each to
// completion, the peer's frames, locally recorded events, the user's blob requests and two
// timers. A reader on the same strand feeds the peer's frames through a one-slot queue,
// since a socket read cannot be abandoned by a select without losing data.
//
// A catch-up (the first one, and one after the local bus lagged) keeps taking the peer's
// frames while it writes: the peer acknowledges every event, and a server that read none
// of those until its catch-up was written would fill the peer's send buffer, the peer
// would stop reading, and both would wait for good. Acknowledgements are handled as they
// come (they write nothing); every other message, and any acknowledgement behind one, is
// held, in order, until the catch-up is between two writes, since only one task may
// write the socket.

#include <deque>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "log.h"
#include "pairings.h"
#include "runtime/queue.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/secure_frame.h"
#include "sync/server/server_session.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxUserDownloads = 8;
constexpr std::uint32_t kTicksPerReconcile = 4;
constexpr std::size_t kReconcileScanMax = 32;
// Messages that need a reply, held during a catch-up before the peer is left unread.
constexpr std::size_t kMaxHeldRequests = 256;

spdlog::logger& server_log() { return log::logger(kServerLogTarget); }

struct InboundFrame {
  enum class Kind { kText, kBinary, kClosed, kFailed };
  Kind kind;
  std::string data;  // the text, or the read error
};

asio::awaitable<void> read_frames(WebSocket& ws, runtime::QueueSender<InboundFrame> out) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    InboundFrame frame{InboundFrame::Kind::kText, {}};
    if (ec == websocket::error::closed) {
      frame.kind = InboundFrame::Kind::kClosed;
    } else if (ec) {
      frame = {InboundFrame::Kind::kFailed, ec.message()};
    } else {
      frame = {ws.got_binary() ? InboundFrame::Kind::kBinary : InboundFrame::Kind::kText,
               beast::buffers_to_string(buffer.data())};
    }
    const bool last =
        frame.kind == InboundFrame::Kind::kClosed || frame.kind == InboundFrame::Kind::kFailed;
    auto [send_ec, sent] = co_await out.send(std::move(frame), asio::as_tuple(asio::use_awaitable));
    if (send_ec || !sent) co_return;
    if (last) break;
  }
  // The loop decides when the session ends, after it has handled every frame queued
  // before the end of the stream; until then this reader only waits to be cancelled.
  runtime::Notify never;
  co_await never.notified();
}

struct MissingScan {
  std::shared_ptr<storage::EventLog> log;
  std::filesystem::path blob_dir;
  std::uint64_t limit;
  std::vector<MissingBlob> operator()() const {
    return blob_store_missing_refs(*log, blob_dir, limit, kReconcileScanMax);
  }
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

enum class Step { kContinue, kEnd };

class LiveLoop {
 public:
  LiveLoop(ServerSessionState& s, runtime::BroadcastReceiver<ChatEventWire> bus,
           runtime::BroadcastReceiver<BlobDownloadRequest> downloads,
           runtime::QueueReceiver<InboundFrame> inbound, std::chrono::seconds stall_timeout)
      : s_(s),
        bus_(std::move(bus)),
        downloads_(std::move(downloads)),
        inbound_(std::move(inbound)),
        stall_timeout_(stall_timeout) {}
  LiveLoop(const LiveLoop&) = delete;
  // However the session ends: a stop unwinds the task past any save it would await.
  ~LiveLoop() { save_pending_ack_now(s_); }

  // Sends the catch-up after `since`, then serves the session. Ends with an error only
  // when a download the user asked for cannot begin.
  asio::awaitable<Result<>> run(std::optional<HlcTimestamp> since) {
    const Step first = co_await catch_up(since, "catchup error");
    if (first == Step::kEnd) co_return Result<>();
    auto ex = co_await asio::this_coro::executor;
    runtime::Interval housekeeping(ex, s_.ctx->timings.housekeeping_period);
    runtime::Interval revocation(ex, s_.ctx->timings.revocation_period);
    for (;;) {
      auto won = co_await runtime::select(
          inbound_.recv(asio::deferred), bus_.recv(asio::deferred), downloads_.recv(asio::deferred),
          housekeeping.tick(asio::deferred), revocation.tick(asio::deferred),
          s_.ack_saves.due(asio::deferred));
      Result<Step> step = Step::kContinue;
      switch (won.index()) {
        case 0:
          step = co_await on_frame(std::move(std::get<0>(won)));
          break;
        case 1:
          step = co_await on_bus(std::move(std::get<1>(won)));
          break;
        case 2:
          step = co_await on_download(std::move(std::get<2>(won)));
          break;
        case 3:
          co_await on_housekeeping();
          break;
        case 4:
          step = co_await on_revocation_check();
          break;
        default:
          co_await save_pending_ack(s_);
          break;
      }
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == Step::kEnd) co_return Result<>();
    }
  }

 private:
  // A frame opened: its inner message, or what the session does without one.
  struct Opened {
    Step step = Step::kContinue;
    std::optional<WireMessage> inner;
  };

  // Opens frames in the order they arrived, as the channel's sequence numbers require.
  Opened open_frame(std::optional<InboundFrame> frame) {
    if (!frame || frame->kind == InboundFrame::Kind::kClosed) return {Step::kEnd, {}};
    if (frame->kind == InboundFrame::Kind::kFailed) {
      server_log().debug("ws recv error: {}", frame->data);
      return {Step::kEnd, {}};
    }
    if (frame->kind == InboundFrame::Kind::kBinary) return {};
    if (frame->data.size() > kMaxWebSocketMessageBytes) return {Step::kEnd, {}};
    auto received = read_received_frame(frame->data);
    if (!received) return {Step::kEnd, {}};
    auto inner = open_secure_frame(s_.channel, std::move(*received));
    if (!inner) {
      server_log().warn("secure inbound rejected: {}", inner.error().message());
      return {Step::kEnd, {}};
    }
    return {Step::kContinue, std::move(*inner)};
  }

  asio::awaitable<Step> on_inner(WireMessage inner) {
    auto verdict = co_await ingest_client_events(std::move(inner), s_);
    if (!verdict) {
      server_log().warn("inbound error: {}", verdict.error().render());
      co_return Step::kContinue;
    }
    co_return *verdict == IngestVerdict::kEndSession ? Step::kEnd : Step::kContinue;
  }

  asio::awaitable<Result<Step>> on_frame(std::optional<InboundFrame> frame) {
    Opened opened = open_frame(std::move(frame));
    if (!opened.inner) co_return opened.step;
    co_return co_await on_inner(std::move(*opened.inner));
  }

  // One catch-up pass, taking the peer's frames meanwhile; kEnd when the peer ended the
  // session during it.
  asio::awaitable<Step> catch_up(std::optional<HlcTimestamp> since, std::string_view failure) {
    catching_up_ = true;
    peer_ended_ = false;
    co_await (write_catch_up(since, failure) && take_frames_while_catching_up());
    if (!peer_ended_) co_await handle_held();  // what came after the last write
    held_.clear();
    held_requests_ = 0;
    co_return peer_ended_ ? Step::kEnd : Step::kContinue;
  }

  asio::awaitable<void> write_catch_up(std::optional<HlcTimestamp> since,
                                       std::string_view failure) {
    BetweenCatchUpWrites between = [this] { return handle_held(); };
    auto caught = co_await stream_catch_up_events(*s_.ctx, s_.ws, s_.channel, s_.peer_device_id,
                                                  since, s_.sent_cursor, &s_.sent_event_ids,
                                                  std::move(between));
    if (!caught) server_log().warn("{}: {}", failure, caught.error().render());
    catching_up_ = false;
    room_.notify_one();
  }

  asio::awaitable<void> take_frames_while_catching_up() {
    while (catching_up_ && !peer_ended_) {
      if (held_requests_ >= kMaxHeldRequests) {
        co_await room_.notified();
        continue;
      }
      auto won = co_await runtime::select(inbound_.recv(asio::deferred),
                                          room_.notified(asio::deferred));
      if (won.index() == 1) continue;
      Opened opened = open_frame(std::move(std::get<0>(won)));
      if (!opened.inner) {
        if (opened.step == Step::kEnd) {
          held_.emplace_back();
          co_return;
        }
        continue;
      }
      // A refused acknowledgement is answered, so it waits like any other request.
      const auto* ack = std::get_if<wire::Ack>(&*opened.inner);
      const bool silent_ack =
          ack && hlc_timestamp_is_acceptable(ack->upToHlc, s_.ctx->time->wall_ms());
      if (silent_ack && held_.empty()) {
        acking_ = true;
        (void)co_await on_inner(std::move(*opened.inner));
        acking_ = false;
        acked_.notify_one();
        continue;
      }
      if (!silent_ack) ++held_requests_;
      held_.push_back(std::move(opened.inner));
    }
  }

  // Handles the held messages in their order; false once the session is to end.
  asio::awaitable<bool> handle_held() {
    while (acking_) co_await acked_.notified();
    while (!held_.empty() && !peer_ended_) {
      std::optional<WireMessage> next = std::move(held_.front());
      held_.pop_front();
      if (!next) {
        peer_ended_ = true;
        break;
      }
      const Step step = co_await on_inner(std::move(*next));
      if (step == Step::kEnd) peer_ended_ = true;
    }
    held_requests_ = 0;
    room_.notify_one();
    co_return !peer_ended_;
  }

  asio::awaitable<Result<Step>> on_bus(std::expected<ChatEventWire, runtime::RecvError> got) {
    if (!got) {
      if (got.error().kind == runtime::RecvError::Kind::closed) co_return Step::kEnd;
      std::optional<HlcTimestamp> since = s_.sent_cursor;
      co_return co_await catch_up(since, "re-catchup after lag failed");
    }
    const ChatEventWire& event = *got;
    // An event recorded out of stamp order may sit at or below the cursor and still be
    // news to the peer: only an event this session already sent is skipped.
    if (event.originDevice == s_.peer_device_id || s_.sent_event_ids.contains(event.eventId)) {
      co_return Step::kContinue;
    }
    auto sent = co_await send_event_frame(s_.ws, s_.channel, event);
    if (!sent) co_return Step::kEnd;
    s_.sent_event_ids.insert(event.eventId);
    if (!s_.sent_cursor || hlc_timestamp_compare(event.hlc, *s_.sent_cursor) > 0) {
      s_.sent_cursor = event.hlc;
    }
    co_return Step::kContinue;
  }

  asio::awaitable<Result<Step>> on_download(
      std::expected<BlobDownloadRequest, runtime::RecvError> got) {
    if (!got) co_return Step::kContinue;
    BlobDownloadRequest& request = *got;
    if (!blob_name_is_valid(request.hash, request.mediaType)) co_return Step::kContinue;
    if (request.cancel) {
      if (s_.incoming_transfers.erase(request.hash) > 0) {
        server_log().debug("blob {}: cancelled by user", request.hash);
      }
      s_.user_cancelled_blobs.insert(request.hash);
      const WireMessage cancel = wire::BlobCancel{request.hash};
      (void)co_await send_secure_frame(s_.ws, s_.channel, cancel);
      publish_sync_event(*s_.ctx, sync_event_blob_failed(request.hash, "cancelled"));
      co_return Step::kContinue;
    }
    s_.user_cancelled_blobs.erase(request.hash);
    if (blob_store_contains(s_.ctx->blob_dir, request.hash, request.mediaType) ||
        s_.incoming_transfers.contains(request.hash) ||
        s_.incoming_transfers.size() >= kMaxUserDownloads) {
      co_return Step::kContinue;
    }
    auto requested = co_await request_blob(s_, request.hash, request.mediaType);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    co_return Step::kContinue;
  }

  asio::awaitable<void> on_housekeeping() {
    sweep_stalled_incoming_blobs(s_, stall_timeout_);
    if (++ticks_ < kTicksPerReconcile || !s_.incoming_transfers.empty()) co_return;
    ticks_ = 0;
    co_await reconcile();
  }

  asio::awaitable<void> reconcile() {
    MissingScan scan{s_.ctx->event_log, s_.ctx->blob_dir, s_.ctx->file_download_limit->load()};
    auto scanned = co_await runtime::run_blocking(std::move(scan));
    if (!scanned) co_return;
    const std::size_t limit = s_.incoming_transfers.empty() ? 1 : 0;
    auto wanted = filter_requestable_blob_refs(std::move(*scanned), s_.incoming_transfers,
                                               s_.peer_missing_blobs, s_.user_cancelled_blobs,
                                               s_.fetch_backoff, limit);
    for (auto& blob : wanted) {
      auto requested = co_await request_blob(s_, blob.hash, blob.mediaType);
      if (!requested) {
        server_log().warn("begin blob receive failed: {}", requested.error().render());
        co_return;
      }
      if (!*requested) {
        server_log().warn("send blob reconcile request failed: {}", requested->error().message());
        co_return;
      }
      server_log().debug("reconcile: requesting blob {} ({})", blob.hash, blob.mediaType);
    }
  }

  asio::awaitable<Result<Step>> on_revocation_check() {
    bool still_paired = false;
    {
      auto pairings = co_await s_.ctx->pairings->read();
      for (const Pairing& p : *pairings) {
        if (p.id == s_.pairing_id && p.secretB64 == s_.pairing_secret) still_paired = true;
      }
    }
    if (still_paired) co_return Step::kContinue;
    co_await send_sealed_error(s_.ws, s_.channel, "pairing_revoked",
                               "Pairing credential was revoked or rotated; pair again");
    co_return Step::kEnd;
  }

  ServerSessionState& s_;
  runtime::BroadcastReceiver<ChatEventWire> bus_;
  runtime::BroadcastReceiver<BlobDownloadRequest> downloads_;
  runtime::QueueReceiver<InboundFrame> inbound_;
  std::chrono::seconds stall_timeout_;
  std::uint32_t ticks_ = 0;
  // While a catch-up runs: the messages held for it (none: the peer ended the session),
  // how many of them are not acknowledgements, and whether one is being handled.
  std::deque<std::optional<WireMessage>> held_;
  std::size_t held_requests_ = 0;
  bool catching_up_ = false;
  bool peer_ended_ = false;
  bool acking_ = false;
  runtime::Notify room_;   // the writer made room or finished
  runtime::Notify acked_;  // an acknowledgement was handled
};

asio::awaitable<void> stamp_last_seen(ServerSessionState& s) {
  const std::int64_t now = s.ctx->time->wall_ms();
  auto stamp = [&s, now](std::vector<Pairing>& list) {
    for (Pairing& p : list) {
      if (p.id == s.pairing_id && p.secretB64 == s.pairing_secret) {
        p.lastSeenAt = now;
        break;
      }
    }
  };
  auto pairings = co_await s.ctx->pairings->write();
  (void)save_pairing_change(*s.ctx, *pairings, stamp);
}

}  // namespace

asio::awaitable<Result<>> run_live_session(
    ServerSessionState& s, runtime::BroadcastReceiver<ChatEventWire> bus,
    runtime::BroadcastReceiver<BlobDownloadRequest> downloads, std::optional<HlcTimestamp> since,
    asio::ip::address peer_ip) {
  s.sent_cursor = since;
  const auto& t = s.ctx->timings;
  auto [inbound_tx, inbound_rx] = runtime::make_queue<InboundFrame>(1);
  LiveLoop loop(s, std::move(bus), std::move(downloads), std::move(inbound_rx),
                is_loopback(peer_ip) ? t.loopback_stall_timeout : t.stall_timeout);
  auto ended = co_await (loop.run(since) || read_frames(s.ws, std::move(inbound_tx)));
  co_await save_pending_ack(s);
  if (ended.index() == 0) {
    auto& result = std::get<0>(ended);
    if (!result) co_return std::move(result);
  }
  co_await stamp_last_seen(s);
  co_return Result<>();
}

}  // namespace vyr_core::sync
