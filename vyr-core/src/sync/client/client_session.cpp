/*
 * Dials one paired peer, proves both sides know the shared secret, and then keeps a live exchange
 * of events and blobs going until either side ends it. The handshake yields a websocket and a
 * sealed channel; what it proved is stored in the peer's record before the loop starts. The loop
 * runs beside a reader that feeds it frames through a queue and a watch for silence, and the first
 * of the three to finish stops the others. Session state sits in one object that the loop reaches
 * by reference, so that object must outlive the loop. How the session ended decides whether the
 * peer counts as lost.
 */
#include "sync/client/client_session.h"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "log.h"
#include "runtime/queue.h"
#include "runtime/time.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/blobs/blob_refs.h"
#include "sync/client/client_frames.h"
#include "sync/client/client_transport.h"
#include "sync/client/clock_skew_words.h"
#include "sync/client/peer_records.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/session/live_loop.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sweeps counted before a scan for missing blobs is due. The count goes on while downloads are in
// flight, so an overdue scan runs on the first idle sweep.
constexpr std::uint32_t kTicksPerReconcile = 4;
constexpr std::string_view kClosedBeforeWelcome = "connection closed before encrypted Welcome";
constexpr std::string_view kOversized = "peer sent an oversized wire frame";

// A websocket close, an HTTP end of stream and a bare TCP end all count as the peer leaving: an
// error before the Welcome, but a normal end in the live loop.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
         ec == asio::error::eof;
}

// Default-constructible, as the time limit's task result must be.
struct Handshaken {
  // Held by pointer, so the stream keeps its address when this struct is moved; the session later
  // holds references to it.
  std::unique_ptr<WebSocket> ws;
  std::optional<SecureChannel> channel;
  std::string welcome_name;
};

// Reads until a sealed Welcome is accepted or something fails. `channel` doubles as the state:
// empty means no Hello has been sent yet, set means only sealed messages are still expected. It
// has no time limit of its own; the caller wraps it in one.
asio::awaitable<Result<Handshaken>> handshake(std::shared_ptr<SyncClientContext> ctx,
                                              OutboundPeer peer, SyncTransportMode mode) {
  auto opened = co_await open_transport(ctx, peer, mode);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<WebSocket> ws = std::move(*opened);
  std::optional<SecureChannel> channel;
  beast::flat_buffer buffer;
  for (;;) {
    // A read appends to the buffer, so without this the next message would be parsed together with
    // the previous one.
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (is_end_of_stream(ec)) co_return fail("{}", kClosedBeforeWelcome);
    if (ec == websocket::error::message_too_big) co_return fail("{}", kOversized);
    if (ec) co_return fail("{}", ec.message());
    // Binary frames, and below them texts that do not parse, are passed over during the handshake.
    // The live loop is stricter: there a text that cannot be read ends the session.
    if (ws->got_binary()) continue;
    if (buffer.size() > kMaxSyncMessageBytes) co_return fail("{}", kOversized);
    auto message = wire_message_from_json_str(beast::buffers_to_string(buffer.data()));
    if (!message) continue;
    if (auto* challenge = std::get_if<wire::Challenge>(&*message)) {
      if (channel) co_return fail("duplicate Challenge after Hello");
      if (challenge->transport != kTransportName) {
        co_return fail("peer does not support required encrypted transport {}; upgrade required",
                       kTransportName);
      }
      // One nonce goes into both the signature and the channel keys, and the Hello carries it to
      // the peer. It is moved into the Hello only after both uses.
      std::string client_nonce = random_client_nonce_b64();
      auto auth = hello_auth_v2_mac(peer.secretB64, challenge->nonce, client_nonce, ctx->device_id,
                                    kTransportName);
      if (!auth) co_return fail("could not sign challenge");
      auto derived = secure_channel_client(peer.secretB64, challenge->nonce, client_nonce);
      if (!derived) co_return std::unexpected(std::move(derived.error()));
      const WireMessage hello = wire::Hello{ctx->device_id,          ctx->device_name,
                                            std::move(*auth),        std::string(kTransportName),
                                            std::move(client_nonce), peer.lastReceivedHlc};
      auto sent = co_await send_plain_message(*ws, hello);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      // Set only once the Hello is out. From here a second Challenge is refused and sealed frames
      // can be opened.
      channel.emplace(std::move(*derived));
    } else if (auto* error = std::get_if<wire::Error>(&*message)) {
      co_return fail("peer rejected us: {}: {}", error->code, error->message);
    } else if (std::holds_alternative<wire::Secure>(*message)) {
      if (!channel) co_return fail("secure frame arrived before Challenge");
      auto inner = open_secure_frame(*channel, std::move(*message));
      if (!inner) co_return std::unexpected(std::move(inner.error()));
      // A server that refuses us after the Challenge says why under the channel: the
      // person must see that cause, not that a Welcome is missing.
      if (auto* refusal = std::get_if<wire::Error>(&*inner))
        co_return fail("peer rejected us: {}: {}", refusal->code, refusal->message);
      auto* welcome = std::get_if<wire::Welcome>(&*inner);
      if (!welcome) co_return fail("expected encrypted Welcome");
      // Opening the frame shows that the sender has the secret, not which device it is. An id
      // equal to ours, or different from the peer we dialled, is refused before anything is
      // stored.
      auto same = check_peer_identity(ctx->device_id, peer.id, welcome->deviceId);
      if (!same) co_return std::unexpected(std::move(same.error()));
      co_return Handshaken{std::move(ws), std::move(channel), std::move(welcome->name)};
    }
  }
}

// What the handshake proved, saved step by step so that each save is one consistent list.
asio::awaitable<void> record_authenticated_peer(SyncClientContext& ctx, const OutboundPeer& peer,
                                                std::string welcome_name) {
  // The closures below keep this pointer instead of a copy. That holds because each change is
  // awaited here, while the caller's `peer` is still alive.
  const OutboundPeer* session = &peer;
  std::function<bool(OutboundPeer&)> promote = [session](OutboundPeer& p) {
    // The stored address may differ from the one that was dialled. The dialled one has just been
    // proven, so it replaces the stored one; an equal address reports no change.
    if (p.host == session->host && p.port == session->port) return false;
    client_log().info(
        "promoting authenticated peer endpoint peer_id={} old_host={} new_host={} port={}",
        session->id, p.host, session->host, session->port);
    p.host = session->host;
    p.port = session->port;
    return true;
  };
  auto promoted = co_await change_stored_peer(ctx, peer.id, std::move(promote));
  if (promoted && !*promoted) {
    client_log().warn("could not persist authenticated peer endpoint: {}",
                      promoted->error().render());
  }
  // A name that trims to nothing leaves the stored name alone. `trimmed` is a local outside the
  // closure, which refers to it until the change has been awaited.
  if (auto name = trim_device_name_80(welcome_name)) {
    std::string trimmed = std::move(*name);
    std::function<bool(OutboundPeer&)> rename = [&trimmed](OutboundPeer& p) {
      return outbound_peer_apply_welcome_name(p, trimmed);
    };
    (void)co_await change_stored_peer(ctx, peer.id, std::move(rename));
  }
  const Clock* time = ctx.time;
  // A completed handshake also wipes the last error and the planned retry, so the record no longer
  // shows a failure from an earlier attempt.
  std::function<bool(OutboundPeer&)> authenticated = [session, time](OutboundPeer& p) {
    p.lastAuthenticatedAt = time->wall_ms();
    p.lastAuthenticatedHost = session->host;
    p.lastAuthenticatedPort = session->port;
    p.lastError.reset();
    p.nextRetryAt.reset();
    return true;
  };
  (void)co_await change_stored_peer(ctx, peer.id, std::move(authenticated));
}

using Step = LiveStep;

// A plain coroutine function, not a coroutine lambda: its parameters are kept in the coroutine's
// own frame, while a lambda's captures would be gone if the lambda were destroyed during the wait.
asio::awaitable<bool> await_noting_stop(BetweenCatchUpWrites between,
                                        std::shared_ptr<bool> stopped) {
  const bool go_on = co_await between();
  if (!go_on) *stopped = true;
  co_return go_on;
}

// `between`, which also notes when it stops the pass.
BetweenCatchUpWrites noting_stop(BetweenCatchUpWrites between, std::shared_ptr<bool> stopped) {
  // An empty function stays empty. Wrapped, it would look callable and then fail when called.
  if (!between) return between;
  return [between = std::move(between), stopped = std::move(stopped)] {
    return await_noting_stop(between, stopped);
  };
}

// The client's side of the live loop: an inbound message the session cannot take ends it
// with an error, and one timer sweeps stalled downloads and reconciles missing blobs.
class ClientLive final : public LiveHandler {
 public:
  // `commits_` is built from callbacks that refer to `s_`, so `s_` has to be declared, and thereby
  // constructed, before it.
  ClientLive(std::shared_ptr<SyncClientContext> ctx, WebSocket& ws, SecureChannel& channel,
             std::string peer_id, std::string peer_name, std::optional<HlcTimestamp> watermark,
             runtime::BroadcastReceiver<ChatEventWire>::Id own_bus, LivenessWatch& liveness,
             SessionRecord& record)
      : s_(std::move(ctx), ws, channel, std::move(peer_id), std::move(watermark), own_bus),
        liveness_(liveness),
        record_(record),
        commits_(s_.ctx->event_log, client_acknowledgements(s_), client_publications(s_),
                 s_.peer_id) {
    s_.peer_name = std::move(peer_name);
  }
  // The callbacks and the session handed to the loop point into this object; a copy would still
  // refer to the original's state.
  ClientLive(const ClientLive&) = delete;
  // However the session ends: a stop unwinds the task past any save it would await.
  ~ClientLive() { save_pending_watermarks_now(*s_.ctx, s_.saves); }

  LiveSession session() {
    return {.ws = s_.ws,
            .channel = s_.channel,
            .peer_id = s_.peer_id,
            .sent_ids = s_.sent_event_ids,
            .sent_cursor = s_.sent_watermark,
            .commits = commits_,
            .saves = s_.saves,
            .time = *s_.ctx->time,
            .transfers = s_.incoming_transfers,
            .user_cancelled = s_.user_cancelled_blobs,
            .blob_dir = s_.ctx->blob_dir,
            .sync_events = s_.ctx->sync_events,
            .log = client_log(),
            .liveness = liveness_,
            .record = record_,
            .arrivals = &s_.arrivals,
            .sent_stamps = &s_.unanswered,
            .on_written = count_written_events(s_)};
  }
  std::vector<LiveTimer> timers() const { return {{s_.ctx->timings.sweep_period, true}}; }

  // Turns what the reader queued into a decrypted message or a reason to stop. An absent frame or
  // an orderly close ends the session without an error; an oversized text, an unreadable envelope
  // or a failed decryption ends it with one.
  OpenedFrame open_frame(std::optional<InboundFrame> frame) override {
    using K = InboundFrame::Kind;
    if (!frame) return {Step::kEnd, {}};
    if (frame->kind == K::kFailed) {
      if (is_end_of_stream(frame->error)) {
        record_.end("closed by the peer");
        return {Step::kEnd, {}};
      }
      if (frame->error == websocket::error::message_too_big) return {fail("{}", kOversized), {}};
      // Marks a broken connection, as opposed to a peer that broke the rules. The end of the
      // session reads this flag to decide whether the peer joins the lost sessions.
      record_.connection_lost = true;
      return {fail("{}", frame->error.message()), {}};
    }
    if (frame->kind == K::kBinary) return {};
    if (frame->data.size() > kMaxSyncMessageBytes) return {fail("{}", kOversized), {}};
    auto received = read_received_frame(frame->data);
    if (!received) return {fail("malformed secure envelope"), {}};
    auto inner = open_secure_frame(s_.channel, std::move(*received));
    if (!inner) return {std::unexpected(std::move(inner.error())), {}};
    return {Step::kContinue, std::move(*inner)};
  }

  asio::awaitable<Result<Step>> on_frames(std::vector<WireMessage> messages,
                                          BatchEnd end) override {
    auto ingested = co_await ingest_server_batch(std::move(messages), s_, commits_, end);
    if (!ingested) co_return std::unexpected(std::move(ingested.error()));
    co_return Step::kContinue;
  }

  // A pass that did not run to its end (a stop, a failed write) leaves the outcome
  // catching up: what it had still to send never went out.
  asio::awaitable<Result<>> write_catch_up(CatchUpPass pass,
                                           BetweenCatchUpWrites between) override {
    const auto& outcomes = s_.ctx->outcomes;
    if (outcomes) outcomes->catch_up(s_.peer_id, true);
    // Shared, because the wrapped function and the coroutines it starts each hold a copy and must
    // all set the same flag.
    auto stopped = std::make_shared<bool>(false);
    auto written = co_await send_pending_events(s_, pass == CatchUpPass::kAfterLag,
                                                noting_stop(std::move(between), stopped));
    // Cleared only after a pass that neither failed nor was stopped. A stopped pass can still
    // return success, so `written` alone would not tell.
    if (outcomes && written && !*stopped) outcomes->catch_up(s_.peer_id, false);
    co_return written;
  }

  asio::awaitable<Result<>> request_blob(std::string hash, std::string media_type) override {
    IngestSession in = client_ingest_session(s_);
    // The qualifier is needed: inside this class the plain name means this method, which takes
    // other arguments.
    co_return co_await sync::request_blob(in, std::move(hash), std::move(media_type));
  }

  asio::awaitable<Result<Step>> on_timer(std::size_t) override {
    // Reported before the check below, so a skew is made known even on the tick that ends the
    // session.
    co_await report_clock_skew();
    const SyncClientContext& ctx = *s_.ctx;
    if (held_back_events_due()) {
      client_log().info(
          "ending the session to exchange the events a clock skew held back peer_id={}",
          s_.peer_id);
      co_return Step::kEnd;
    }
    // Read anew on each tick, so a change of mode affects the running session's next sweep. Every
    // mode but localOnly gets the relayed limit, even if this connection happens to be a local
    // one.
    const SyncTransportMode mode = *co_await ctx.transport_mode->read();
    const auto limit = mode == SyncTransportMode::localOnly ? ctx.timings.stall_timeout
                                                            : ctx.timings.relayed_stall_timeout;
    BroadcastBlobEvents events(ctx.sync_events);
    sweep_stalled_incoming_blobs_client(s_.incoming_transfers, limit, events, s_.fetch_backoff);
    // With no downloads, ticks 1 to 3 stop here and tick 4 scans. If a download is in flight from
    // tick 4 to tick 6, the count reaches 7 and the scan runs then. The increment stands first so
    // that busy ticks count too.
    if (++ticks_ < kTicksPerReconcile || !s_.incoming_transfers.empty()) co_return Step::kContinue;
    ticks_ = 0;
    auto scanned = co_await missing_blob_scan_task(
        ctx.event_log, std::make_shared<const std::filesystem::path>(ctx.blob_dir),
        ctx.download_limit->load());
    // The counter is already reset, so a failed scan is tried again only after another full round
    // of ticks.
    if (!scanned) co_return Step::kContinue;
    auto wanted = filter_requestable_blob_refs(std::move(*scanned), s_.incoming_transfers,
                                               s_.peer_missing_blobs, s_.user_cancelled_blobs,
                                               s_.fetch_backoff, 1);
    for (MissingBlob& blob : wanted) {
      auto requested = co_await request_blob(std::move(blob.hash), std::move(blob.mediaType));
      if (!requested) co_return std::unexpected(std::move(requested.error()));
    }
    co_return Step::kContinue;
  }

  // Also for the session's end when no stop cut it short.
  asio::awaitable<void> save_watermarks() override {
    co_await save_pending_watermarks(*s_.ctx, s_.saves);
    co_await s_.arrivals.save(true);
  }

 private:
  // Events refused for their clocks are exchanged again only by a new session, from the
  // watermarks that stopped below them: ours once this clock accepts the peer's, theirs a
  // while after the peer refused, since how far its clock lags is not known here.
  bool held_back_events_due() const {
    const Clock& time = *s_.ctx->time;
    if (s_.refused_by_us && hlc_timestamp_is_acceptable(*s_.refused_by_us, time.wall_ms()))
      return true;
    // Measured on the monotonic clock, so setting the wall clock neither hastens nor delays it.
    // With a period of one hour, a refusal at monotonic time m is due from exactly m plus one
    // hour.
    return s_.peer_refused_at &&
           time.mono() - *s_.peer_refused_at >= s_.ctx->timings.skew_reoffer_period;
  }

  // A clock skew keeps events back without ending the session: the person hears of it
  // (lastError, the interface's "peer-error") while the session lasts, once per change.
  asio::awaitable<void> report_clock_skew() {
    auto skew = s_.ctx->clock_skews->of(s_.peer_id);
    if (!skew) co_return;
    std::string words = describe_clock_skew(*skew);
    // The comparison is of the finished text, so a changed record that reads the same is not
    // reported again.
    if (words == reported_skew_) co_return;
    reported_skew_ = words;
    client_log().warn("{} peer_id={}", words, s_.peer_id);
    (void)s_.ctx->sync_events.send(storage::sync_event_peer_error(s_.peer_id, words));
    co_await record_last_error(*s_.ctx, s_.peer_id, std::move(words));
  }

  // Declared first and so destroyed last among the members: `commits_`, which refers to it, goes
  // before it.
  ClientSessionState s_;
  LivenessWatch& liveness_;
  SessionRecord& record_;
  std::uint32_t ticks_ = 0;
  std::string reported_skew_;
  GroupCommit commits_;  // acknowledges through the state above
};

}  // namespace

bool outbound_peer_apply_welcome_name(OutboundPeer& record, std::string name) {
  // A first announcement leaves the label as it is: label "A" and announced "B" give
  // authenticatedName "B" and label still "A".
  if (!record.authenticatedName) {
    record.authenticatedName = std::move(name);
    return true;
  }
  if (*record.authenticatedName == name) return false;
  // Compared before authenticatedName is overwritten, since the old name is what tells a followed
  // label from a chosen one. From old name "A" to "B", label "A" becomes "B" but label "C" stays.
  if (record.label == *record.authenticatedName) record.label = name;
  record.authenticatedName = std::move(name);
  return true;
}

asio::awaitable<Result<>> run_sync_client_session(std::shared_ptr<SyncClientContext> ctx,
                                                  OutboundPeer peer) {
  const SyncTransportMode mode = *co_await ctx->transport_mode->read();
  // The time limit's result wraps the handshake's own; flattening leaves one error to check. On a
  // timeout the unfinished handshake is dropped along with any connection it had opened.
  auto timed = flatten(
      co_await runtime::timeout(ctx->timings.handshake_timeout, handshake(ctx, peer, mode)));
  if (!timed && timed.error().kind() == ErrorKind::kTimedOut) {
    co_return fail("handshake timed out");
  }
  if (!timed) co_return std::unexpected(std::move(timed.error()));
  Handshaken session = std::move(*timed);
  // What a skew record tells is always of the peer's latest session.
  ctx->clock_skews->clear(peer.id);
  // Taken before the next line moves the name away. A blank announced name falls back to the
  // label.
  std::string peer_name = trim_device_name_80(session.welcome_name).value_or(peer.label);
  co_await record_authenticated_peer(*ctx, peer, std::move(session.welcome_name));
  if (ctx->outcomes) ctx->outcomes->session_began(peer.id, ctx->time->mono());

  // Subscribed before the interface hears of the connection, so that a command it sends
  // in answer is not lost; what the bus carries meanwhile the catch-up sends as well.
  auto bus = ctx->event_bus.subscribe();
  // Both subscriptions exist before the connected event is sent, and both are later moved into the
  // loop.
  auto commands = ctx->blob_commands.subscribe();
  (void)ctx->sync_events.send(storage::sync_event_peer_connected(peer.id, std::nullopt, peer.id));
  const Clock* time = ctx->time;
  std::function<bool(OutboundPeer&)> seen = [time](OutboundPeer& p) {
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(*ctx, peer.id, std::move(seen));

  // Taken from the record this session was started with, not from the stored list, so catch-up
  // starts where the caller's copy stood.
  std::optional<HlcTimestamp> watermark = peer.lastSentHlc;
  WebSocket& ws = *session.ws;
  SecureChannel& channel = *session.channel;
  auto [inbound_tx, inbound_rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes inbound_bytes;
  SessionRecord record(client_log(), peer.id, fmt::format("{}:{}", peer.host, peer.port));
  const LivenessTimings& timings = ctx->timings.liveness;
  LivenessWatch liveness(ws, inbound_bytes, timings, nullptr);
  liveness.on_end([&record, &timings](LivenessEnd) { record.end(no_answer_text(timings)); });
  // `bus.id()` has to be read here, before the receiver is moved into the loop below. The loop is
  // declared after `side` and so destroyed before it.
  ClientLive side(ctx, ws, channel, peer.id, std::move(peer_name), std::move(watermark), bus.id(),
                  liveness, record);
  LiveLoop loop(side, side.session(), side.timers(), std::move(bus), std::move(commands),
                std::move(inbound_rx), inbound_bytes);
  // The first to return cancels the other two, and `index()` names it: 0 the loop, 1 the reader, 2
  // the watch. A returned error counts as finishing just as success does.
  auto ended =
      co_await (loop.run() || read_inbound_frames(ws, std::move(inbound_tx), inbound_bytes) ||
                liveness.run());
  co_await side.save_watermarks();
  // Silence, whatever error the closed socket gave; like a failed read or write, a lost
  // session whose peer was reachable.
  if (liveness.ended_by()) {
    ctx->lost_sessions->add(peer.id);
    co_return fail("{}", no_answer_text(timings));
  }
  // Only the loop's result carries an error to pass on. If it failed because the connection broke,
  // the peer is also noted as lost; a peer that broke the protocol is not.
  if (ended.index() == 0 && !std::get<0>(ended)) {
    record.end(std::get<0>(ended).error().render());
    if (record.connection_lost) ctx->lost_sessions->add(peer.id);
    co_return std::move(std::get<0>(ended));
  }
  record.end("ended");
  co_return Result<>();
}

}  // namespace vyr_core::sync
