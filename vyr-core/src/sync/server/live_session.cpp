// The live phase of a server session: one task that handles, one at a time and each to
// completion, the peer's frames (a batch of those already read at each wake-up), locally
// recorded events, the user's blob requests and two timers. A reader on the same strand
// feeds the peer's frames through a bounded queue, since a socket read cannot be abandoned
// by a select without losing data.
//
// A catch-up (the first one, and one after the local bus lagged) keeps taking the peer's
// frames while it writes (CatchUpFrames).

#include <unordered_set>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "profile/pairings.h"
#include "runtime/queue.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/group_commit.h"
#include "sync/protocol/inbound_frames.h"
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

using Step = LiveStep;

class LiveLoop {
 public:
  LiveLoop(ServerSessionState& s, runtime::BroadcastReceiver<ChatEventWire> bus,
           runtime::BroadcastReceiver<BlobDownloadRequest> downloads,
           runtime::QueueReceiver<InboundFrame> inbound, InboundBytes& inbound_bytes,
           std::chrono::seconds stall_timeout)
      : s_(s),
        bus_(std::move(bus)),
        downloads_(std::move(downloads)),
        inbound_(std::move(inbound)),
        inbound_bytes_(inbound_bytes),
        stall_timeout_(stall_timeout),
        commits_(s.ctx->event_log, server_acknowledgements(s, report_inbound_error)),
        open_([this](std::optional<InboundFrame> frame) { return open_frame(std::move(frame)); }),
        held_(inbound_, inbound_bytes_, *s.ctx->time, open_,
              [this](std::vector<WireMessage> batch) { return on_batch(std::move(batch)); }) {}
  LiveLoop(const LiveLoop&) = delete;
  // However the session ends: a stop unwinds the task past any save it would await.
  ~LiveLoop() { save_pending_ack_now(s_); }

  // Sends the catch-up after `since`, then serves the session. Ends with an error only
  // when a download the user asked for cannot begin.
  asio::awaitable<Result<>> run(std::optional<HlcTimestamp> since) {
    const Result<Step> first = co_await catch_up(since, "catchup error");
    if (!first) co_return std::unexpected(first.error());
    if (*first == Step::kEnd) co_return Result<>();
    auto ex = co_await asio::this_coro::executor;
    runtime::Interval housekeeping(ex, s_.ctx->timings.housekeeping_period);
    runtime::Interval revocation(ex, s_.ctx->timings.revocation_period);
    for (;;) {
      auto won = co_await runtime::select(
          inbound_.recv(asio::deferred), bus_.recv(asio::deferred), downloads_.recv(asio::deferred),
          housekeeping.tick(asio::deferred), revocation.tick(asio::deferred),
          s_.ack_saves.due(asio::deferred), commits_.appended(asio::deferred));
      if (won.index() == 6) {  // an append returned
        if (co_await acknowledge_appended() == Step::kEnd) co_return Result<>();
        continue;
      }
      // What else the session writes comes after the events it has taken are
      // acknowledged, as it would one frame at a time (a revocation flushes them itself;
      // a watermark save writes nothing to the peer).
      const bool may_write = won.index() >= 1 && won.index() <= 3;
      if (may_write && !commits_.idle() && co_await flush_commits() == Step::kEnd) {
        co_return Result<>();
      }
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
  // Opens frames in the order they arrived, as the channel's sequence numbers require.
  OpenedFrame open_frame(std::optional<InboundFrame> frame) {
    if (!frame) return {Step::kEnd, {}};
    if (frame->kind == InboundFrame::Kind::kFailed) {
      if (frame->error != websocket::error::closed) {
        server_log().debug("ws recv error: {}", frame->error.message());
      }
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

  static void report_inbound_error(const Error& e) {
    server_log().warn("inbound error: {}", e.render());
  }

  // Never fails: a message the server cannot take is logged and passed over. Returns once
  // every event taken is acknowledged unless `end` says more frames wait.
  asio::awaitable<Result<Step>> on_batch(std::vector<WireMessage> batch, BatchEnd end = {}) {
    const IngestVerdict verdict =
        co_await ingest_client_batch(std::move(batch), s_, commits_, report_inbound_error, end);
    co_return verdict == IngestVerdict::kEndSession ? Step::kEnd : Step::kContinue;
  }

  asio::awaitable<Step> flush_commits() {
    const IngestVerdict verdict =
        co_await ingest_client_batch({}, s_, commits_, report_inbound_error);
    co_return verdict == IngestVerdict::kEndSession ? Step::kEnd : Step::kContinue;
  }

  // An append returned: its events are acknowledged and the next one starts.
  asio::awaitable<Step> acknowledge_appended() {
    const IngestVerdict verdict = co_await ingest_client_batch(
        {}, s_, commits_, report_inbound_error, {.bytes = 0, .defer = true});
    co_return verdict == IngestVerdict::kEndSession ? Step::kEnd : Step::kContinue;
  }

  // The batch's last events may still be appending when it returns: the loop wakes for
  // their append's end.
  asio::awaitable<Result<Step>> on_frame(std::optional<InboundFrame> frame) {
    OpenedBatch batch = take_opened_batch(std::move(frame), inbound_, inbound_bytes_, open_);
    const bool going_on = batch.end && *batch.end == Step::kContinue;
    const BatchEnd end{batch.bytes, going_on, inbound_bytes_.waiting() > 0};
    if (!batch.messages.empty() || !end.defer) {
      Result<Step> step = co_await on_batch(std::move(batch.messages), end);
      if (!step || *step == Step::kEnd) co_return step;
    }
    co_return std::move(batch.end);
  }

  // One catch-up pass, taking the peer's frames meanwhile; kEnd when the peer ended the
  // session during it, never an error (a failed pass is logged).
  asio::awaitable<Result<Step>> catch_up(std::optional<HlcTimestamp> since,
                                         std::string_view failure) {
    co_return co_await held_.catch_up(write_catch_up(since, failure));
  }

  // A catch-up that failed is logged; the session goes on.
  asio::awaitable<Result<>> write_catch_up(std::optional<HlcTimestamp> since,
                                           std::string_view failure) {
    BetweenCatchUpWrites between = [this] { return held_.handle_held(); };
    auto caught = co_await stream_catch_up_events(*s_.ctx, s_.ws, s_.channel, s_.peer_device_id,
                                                  since, s_.sent_cursor, &s_.sent_event_ids,
                                                  std::move(between));
    if (!caught) server_log().warn("{}: {}", failure, caught.error().render());
    co_return Result<>();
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
      publish_sync_event(*s_.ctx, storage::sync_event_blob_failed(request.hash, "cancelled"));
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
    if (co_await flush_commits() == Step::kEnd) co_return Step::kEnd;
    co_await send_sealed_error(s_.ws, s_.channel, "pairing_revoked",
                               "Pairing credential was revoked or rotated; pair again");
    co_return Step::kEnd;
  }

  ServerSessionState& s_;
  runtime::BroadcastReceiver<ChatEventWire> bus_;
  runtime::BroadcastReceiver<BlobDownloadRequest> downloads_;
  runtime::QueueReceiver<InboundFrame> inbound_;
  InboundBytes& inbound_bytes_;
  std::chrono::seconds stall_timeout_;
  std::uint32_t ticks_ = 0;
  GroupCommit commits_;
  OpenFrame open_;
  CatchUpFrames held_;  // after inbound_ and open_, which it borrows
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
  auto [inbound_tx, inbound_rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes inbound_bytes;
  LiveLoop loop(s, std::move(bus), std::move(downloads), std::move(inbound_rx), inbound_bytes,
                is_loopback(peer_ip) ? t.loopback_stall_timeout : t.stall_timeout);
  auto ended = co_await (loop.run(since) ||
                         read_inbound_frames(s.ws, std::move(inbound_tx), inbound_bytes));
  co_await save_pending_ack(s);
  if (ended.index() == 0) {
    auto& result = std::get<0>(ended);
    if (!result) co_return std::move(result);
  }
  co_await stamp_last_seen(s);
  co_return Result<>();
}

}  // namespace vyr_core::sync
