// The live phase of a server session: the shared live loop (live_loop.h) with the server's
// side of it.

#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/error.hpp>

#include "log.h"
#include "profile/pairings.h"
#include "runtime/queue.h"
#include "runtime/runtime.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/protocol/careful_close.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/server/server_log.h"
#include "sync/server/server_session.h"
#include "sync/session/live_loop.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kTicksPerReconcile = 4;
constexpr std::size_t kReconcileScanMax = 32;

// Runs as a blocking task, apart from the session's coroutine, so it carries its own copies and a
// share of the log and touches no session state.
struct MissingScan {
  std::shared_ptr<storage::EventLog> log;
  std::filesystem::path blob_dir;
  std::uint64_t limit;
  std::vector<MissingBlob> operator()() const {
    return blob_store_missing_refs(*log, blob_dir, limit, kReconcileScanMax);
  }
};

// Picks the stall timeout in run_live_session. For IPv4 the top byte alone decides, so the whole
// 127 block counts: 0x7F000001 shifted right by 24 bits is 127. For IPv6 only the one loopback
// address does.
bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

using Step = LiveStep;

// The server's side of the live loop: the peer's frames are ingested (a message the server
// cannot take is logged and passed over), a failed catch-up is logged and the session goes
// on, and two timers run: the blob housekeeping and the revocation watch.
class ServerLive final : public LiveHandler {
 public:
  // These are positions in the list that timers() returns; on_timer gets the same number back, so
  // the order there and the values here must change together.
  static constexpr std::size_t kHousekeeping = 0;
  static constexpr std::size_t kRevocation = 1;

  ServerLive(ServerSessionState& s, std::chrono::seconds stall_timeout, LivenessWatch& liveness,
             SessionRecord& record)
      : s_(s),
        liveness_(liveness),
        record_(record),
        stall_timeout_(stall_timeout),
        commits_(s.ctx->event_log, server_acknowledgements(s), server_publications(s),
                 s.peer_device_id) {}
  ServerLive(const ServerLive&) = delete;
  // However the session ends: a stop unwinds the task past any save it would await.
  ~ServerLive() { save_pending_ack_now(s_); }

  // The loop works on the session state and commits_ through this, so the handler must outlive the
  // loop; run_live_session keeps to that by declaring side before loop.
  LiveSession session() {
    return {.ws = s_.ws,
            .channel = s_.channel,
            .peer_id = s_.peer_device_id,
            .sent_ids = s_.sent_event_ids,
            .sent_cursor = s_.sent_cursor,
            .commits = commits_,
            .saves = s_.ack_saves,
            .time = *s_.ctx->time,
            .transfers = s_.incoming_transfers,
            .user_cancelled = s_.user_cancelled_blobs,
            .blob_dir = s_.ctx->blob_dir,
            .sync_events = s_.ctx->sync_events,
            .log = server_log(),
            .liveness = liveness_,
            .record = record_,
            .arrivals = &s_.arrivals};
  }
  std::vector<LiveTimer> timers() const {
    // A revocation flushes the events taken itself, and only when it ends the session.
    return {{s_.ctx->timings.housekeeping_period, true},
            {s_.ctx->timings.revocation_period, false}};
  }

  OpenedFrame open_frame(std::optional<InboundFrame> frame) override {
    if (!frame) return {Step::kEnd, {}};
    if (frame->kind == InboundFrame::Kind::kFailed) {
      const bool closed = frame->error == websocket::error::closed ||
                          frame->error == beast::http::error::end_of_stream ||
                          frame->error == asio::error::eof;
      record_.end(closed ? std::string("closed by the peer") : frame->error.message());
      return {Step::kEnd, {}};
    }
    if (frame->kind == InboundFrame::Kind::kBinary) return {};
    // The size is checked before the parse, so oversized text is never parsed; a frame of exactly
    // the limit still passes.
    if (frame->data.size() > kMaxSyncMessageBytes) return {Step::kEnd, {}};
    auto received = read_received_frame(frame->data);
    if (!received) return {Step::kEnd, {}};
    auto inner = open_secure_frame(s_.channel, std::move(*received));
    if (!inner) {
      server_log().warn("secure inbound rejected: {}", inner.error().message());
      return {Step::kEnd, {}};
    }
    return {Step::kContinue, std::move(*inner)};
  }

  // Never fails.
  asio::awaitable<Result<Step>> on_frames(std::vector<WireMessage> messages,
                                          BatchEnd end) override {
    const IngestVerdict verdict =
        co_await ingest_client_batch(std::move(messages), s_, commits_, end);
    co_return verdict == IngestVerdict::kEndSession ? Step::kEnd : Step::kContinue;
  }

  // A catch-up that failed is logged; the session goes on.
  asio::awaitable<Result<>> write_catch_up(CatchUpPass pass,
                                           BetweenCatchUpWrites between) override {
    auto caught =
        co_await stream_catch_up_events(s_, pass == CatchUpPass::kAfterLag, std::move(between));
    if (!caught) {
      const std::string_view failure =
          pass == CatchUpPass::kFirst ? "catchup error" : "re-catchup after lag failed";
      server_log().warn("{}: {}", failure, caught.error().render());
    }
    co_return Result<>();
  }

  asio::awaitable<Result<>> request_blob(std::string hash, std::string media_type) override {
    IngestSession in = server_ingest_session(s_);
    // The sync:: is needed: inside the class the plain name finds this member, which hides the
    // shared function.
    co_return co_await sync::request_blob(in, std::move(hash), std::move(media_type));
  }

  asio::awaitable<Result<Step>> on_timer(std::size_t which) override {
    if (which == kRevocation) co_return co_await on_revocation_check();
    co_await on_housekeeping();
    co_return Step::kContinue;
  }

  asio::awaitable<void> save_watermarks() override { co_await save_pending_ack(s_); }

 private:
  asio::awaitable<void> on_housekeeping() {
    // Swept first, so that a stalled transfer dropped here no longer holds back the reconcile
    // below.
    sweep_stalled_incoming_blobs(s_, stall_timeout_);
    // The count goes on while transfers are open: ticks 1 to 3 return, and if tick 4 finds a
    // transfer running, the first later tick without one reconciles. Only then does the count
    // start over.
    if (++ticks_ < kTicksPerReconcile || !s_.incoming_transfers.empty()) co_return;
    ticks_ = 0;
    co_await reconcile();
  }

  asio::awaitable<void> reconcile() {
    MissingScan scan{s_.ctx->event_log, s_.ctx->blob_dir, s_.ctx->file_download_limit->load()};
    auto scanned = co_await runtime::run_blocking(std::move(scan));
    if (!scanned) co_return;
    // Looked at again because the scan was awaited and a transfer may have begun meanwhile: then
    // the limit is 0 and nothing is requested, otherwise one blob, so that reconciling fetches one
    // at a time.
    const std::size_t limit = s_.incoming_transfers.empty() ? 1 : 0;
    auto wanted = filter_requestable_blob_refs(std::move(*scanned), s_.incoming_transfers,
                                               s_.peer_missing_blobs, s_.user_cancelled_blobs,
                                               s_.fetch_backoff, limit);
    IngestSession in = server_ingest_session(s_);
    for (auto& blob : wanted) {
      auto requested = co_await sync::request_blob(in, blob.hash, blob.mediaType);
      if (!requested) {
        server_log().warn("begin blob receive failed: {}", requested.error().render());
        co_return;
      }
      server_log().debug("reconcile: requesting blob {} ({})", blob.hash, blob.mediaType);
    }
  }

  asio::awaitable<Result<Step>> on_revocation_check() {
    bool still_paired = false;
    {
      // The read lock ends with this block, so that flushing and sending to the peer below do not
      // keep writers of the pairings waiting.
      auto pairings = co_await s_.ctx->pairings->read();
      for (const Pairing& p : *pairings) {
        // Both must match: a slot that kept its id but was given a new secret counts as revoked
        // for this session.
        if (p.id == s_.pairing_id && p.secretB64 == s_.pairing_secret) still_paired = true;
      }
    }
    if (still_paired) co_return Step::kContinue;
    record_.end("refused: pairing revoked");
    // An empty batch without a defer flushes the events already taken and acknowledges them before
    // the refusal goes out. If their append fails, the session ends without the refusal.
    if (co_await on_frames({}, {}) == Step::kEnd) co_return Step::kEnd;
    co_await send_sealed_error(s_.ws, s_.channel, "pairing_revoked",
                               "Pairing credential was revoked or rotated; pair again");
    co_return Step::kEnd;
  }

  ServerSessionState& s_;
  LivenessWatch& liveness_;
  SessionRecord& record_;
  std::chrono::seconds stall_timeout_;
  std::uint32_t ticks_ = 0;
  GroupCommit commits_;
};

// A position belongs to a claimed slot's current secret and phone: a revoked or removed slot,
// a reissued secret or a phone of another claim leaves a key that no session will match
// again; and a peer that asks for everything (no sinceHlc) has lost what its position said
// it held.
struct DropStalePositions {
  std::shared_ptr<storage::ArrivalJournal> journal;
  std::unordered_set<std::string> current;  // the keys of the claimed slots
  std::string asking_all;                   // empty: none
  Result<> operator()() const {
    return journal->drop_positions([this](std::string_view k) {
      // Keys without this prefix are left alone. Of the rest, a key is dropped when no claimed
      // slot has it, or when its peer is the one now asking for everything.
      if (!k.starts_with("server:")) return false;
      return k == asking_all || !current.contains(std::string(k));
    });
  }
};

asio::awaitable<void> open_arrival_position(ServerSessionState& s, bool has_since) {
  auto journal = s.ctx->event_log->arrivals;
  if (!journal) co_return;
  std::string key = server_arrival_key(s.pairing_id, s.peer_device_id, s.pairing_secret);
  DropStalePositions drop{journal, {}, has_since ? std::string() : key};
  {
    auto pairings = co_await s.ctx->pairings->read();
    for (const Pairing& p : *pairings) {
      if (p.phoneId) drop.current.insert(server_arrival_key(p.id, *p.phoneId, p.secretB64));
    }
  }
  // flatten joins a failure to run the task with one from the journal itself. Either is only
  // logged: the session sets up its arrivals all the same.
  auto dropped = flatten(co_await runtime::run_blocking(std::move(drop)));
  if (!dropped) server_log().warn("arrival positions not updated: {}", dropped.error().render());
  s.arrivals = ArrivalSends(std::move(journal), std::move(key), s.peer_device_id);
  if (!has_since) s.arrivals.forget_start();
}

asio::awaitable<void> stamp_last_seen(ServerSessionState& s) {
  const std::int64_t now = s.ctx->time->wall_ms();
  auto stamp = [&s, now](std::vector<Pairing>& list) {
    for (Pairing& p : list) {
      // The secret is compared as well, so a session whose credential was reissued does not mark
      // the slot's new holder as seen.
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

// Sets up the state first, then runs three tasks side by side: the loop, the reader that feeds its
// queue, and the liveness watch. Whichever finishes first ends the others. After that the order
// matters: the live place is freed, the watermark and arrivals are saved, the connection is
// closed, and last the pairing is stamped.
asio::awaitable<Result<>> run_live_session(
    ServerSessionState& s, runtime::BroadcastReceiver<ChatEventWire> bus,
    runtime::BroadcastReceiver<BlobDownloadRequest> downloads, std::optional<HlcTimestamp> since,
    asio::ip::address peer_ip) {
  // Both start at the Hello's stamp and then part: sent_cursor moves on as events go out, while
  // catch_up_since stays, because each later pass starts from it again.
  s.sent_cursor = since;
  s.catch_up_since = since;
  co_await open_arrival_position(s, since.has_value());
  s.own_bus = bus.id();
  const auto& t = s.ctx->timings;
  auto [inbound_tx, inbound_rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes inbound_bytes;
  SessionRecord record(server_log(), s.peer_device_id, s.peer);
  LivenessWatch liveness(s.ws, inbound_bytes, t.liveness, s.probe);
  liveness.on_end([&s, &record, &t](LivenessEnd why) {
    s.live.reset();
    record.end(why == LivenessEnd::kReplaced ? std::string("replaced")
                                             : no_answer_text(t.liveness));
  });
  // The device may come back at once on a new connection: its place is free as soon as
  // its close reaches us, before the close is answered.
  s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) s.live.reset();
  });
  ServerLive side(s, is_loopback(peer_ip) ? t.loopback_stall_timeout : t.stall_timeout, liveness,
                  record);
  LiveLoop loop(side, side.session(), side.timers(), std::move(bus), std::move(downloads),
                std::move(inbound_rx), inbound_bytes);
  auto ended =
      co_await (loop.run() || read_inbound_frames(s.ws, std::move(inbound_tx), inbound_bytes) ||
                liveness.run());
  // Taken off before the close below, so that frames read while closing no longer run a callback
  // that refers to this session.
  s.ws.control_callback();
  s.live.reset();
  // Saved here while the task can still wait for the lock; the handler's destructor tries again
  // without waiting, for a task stopped before this line.
  co_await save_pending_ack(s);
  co_await s.arrivals.save(true);
  // However it ended, a close or refusal written last must not be lost to a reset.
  co_await close_carefully(s.ws, websocket::close_code::normal);
  // Index 0 is the loop, the only one of the three whose result is looked at. Its error is
  // returned before stamp_last_seen, so a session that failed this way leaves lastSeenAt
  // unchanged.
  if (ended.index() == 0) {
    auto& result = std::get<0>(ended);
    if (!result) {
      record.end(result.error().render());
      co_return std::move(result);
    }
  }
  record.end("ended");
  co_await stamp_last_seen(s);
  co_return Result<>();
}

}  // namespace vyr_core::sync
