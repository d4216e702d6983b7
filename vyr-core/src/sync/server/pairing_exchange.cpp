/*
 * Takes one pairing request from a phone through to its reply, the closing of the connection and a
 * record of the outcome. A request must first pass a limit per address, then the discoverable
 * flag, then key derivation from the phone's public key. After that the phone gets a challenge,
 * and the coroutine sleeps on a oneshot whose sender sits in the context's pending map under a
 * random id. Whoever takes that sender supplies the decision, which becomes an encrypted
 * acceptance or a plain rejection. The limiter, the pending map and the attempt list are shared
 * between connections, so each is reached through its lock.
 */
#include "sync/server/pairing_exchange.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "log.h"
#include "runtime/time.h"
#include "storage/protection.h"
#include "sync/protocol/pair_crypto.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::chrono::seconds kRateWindow{60};
constexpr std::chrono::seconds kRateHistory{300};
constexpr std::size_t kMaxRequestsPerWindow = 4;
// A phone that never answers our Close must not hold the task for ever.
constexpr std::chrono::seconds kCloseLimit{5};

// Whether one more request from the address may pass now; a passing one is counted.
asio::awaitable<bool> admit_pair_request(SyncServerContext& ctx, const std::string& peer_ip) {
  const Clock::MonoTime now = ctx.time->mono();
  // The time was read before waiting for the lock, so another request may have stored a later
  // arrival meanwhile; such an arrival counts as age zero instead of a negative one.
  auto age = [&](Clock::MonoTime t) { return now > t ? now - t : Clock::MonoTime::duration{}; };
  auto limiter = co_await ctx.shared_state->pair_rate_limiter.lock();
  auto& arrivals = (*limiter)[peer_ip];
  while (!arrivals.empty() && age(arrivals.front()) > kRateHistory) arrivals.pop_front();
  std::size_t recent = 0;
  for (auto t : arrivals) recent += age(t) <= kRateWindow ? 1 : 0;
  // Only earlier admitted requests are counted: with four in the last 60 seconds this one still
  // passes, with five it is refused. A refused request is not stored, so retrying does not prolong
  // the wait.
  if (recent > kMaxRequestsPerWindow) co_return false;
  arrivals.push_back(now);
  co_return true;
}

asio::awaitable<void> close_connection(WebSocket& ws) {
  websocket::stream_base::timeout limits{};
  // In Beast this limit covers the closing handshake too, which is what bounds the async_close
  // below.
  limits.handshake_timeout = kCloseLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  const websocket::close_reason no_code;
  (void)co_await ws.async_close(no_code, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> send_reply(WebSocket& ws, const WireMessage& reply) {
  (void)co_await send_plain_message(ws, reply);
}

PairAttempt attempt_of(const SyncServerContext& ctx, const wire::PairRequest& request,
                       const std::string& peer_ip, std::string outcome) {
  // The time is taken when the outcome is known, so after a wait for the user it is later than the
  // request's arrival.
  return PairAttempt{ctx.time->wall_ms(), peer_ip, request.phoneId, request.phoneName,
                     std::move(outcome)};
}

// Waits for the user's decision; the reply to send and the outcome to record.
struct Answer {
  WireMessage reply;
  std::string outcome;
};

// The wait ran out (kTimedOut), or the decision's sender went away unanswered.
Answer answer_of(Result<PairDecision> waited, const PairCryptoSession& session) {
  // Must come before the general failure test, which would otherwise report a timeout as
  // cancelled.
  if (!waited && waited.error().kind() == ErrorKind::kTimedOut)
    return {wire::PairReject{"timeout"}, "timeout"};
  if (!waited) return {wire::PairReject{"cancelled"}, "cancelled"};
  if (auto* reject = std::get_if<PairRejectDecision>(&*waited)) {
    return {wire::PairReject{reject->reason}, "rejected"};
  }
  const auto& payload = std::get<PairAcceptDecision>(*waited).payload_json;
  auto sealed = pair_crypto_seal(ByteView(session.key), as_bytes(payload));
  if (!sealed) {
    // The cause stays in the log; the phone learns only that the server failed.
    log::logger(kServerLogTarget).error("pair: aes-gcm seal failed: {}", sealed.error().message());
    return {wire::PairReject{"server-error"}, "server-error"};
  }
  return {wire::PairAccept{std::move(sealed->nonce), std::move(sealed->ciphertext)}, "accepted"};
}

}  // namespace

asio::awaitable<void> handle_pair_request(wire::PairRequest request, WebSocket& ws,
                                          std::shared_ptr<SyncServerContext> ctx, std::string peer,
                                          std::string peer_ip) {
  if (!co_await admit_pair_request(*ctx, peer_ip)) {
    PairAttempt attempt = attempt_of(*ctx, request, peer_ip, "rate-limited");
    co_await record_pair_attempt(*ctx->shared_state, std::move(attempt));
    co_await close_connection(ws);
    co_return;
  }
  bool discoverable = false;
  {
    // The inner scope releases the lock before any network write, so a slow phone cannot hold up
    // others that need the flag.
    auto flag = co_await ctx->shared_state->discoverable.read();
    discoverable = *flag;
  }
  if (!discoverable) {
    const WireMessage reject = wire::PairReject{"discovery-off"};
    co_await send_reply(ws, reject);
    co_await close_connection(ws);
    PairAttempt attempt = attempt_of(*ctx, request, peer_ip, "discovery-off");
    co_await record_pair_attempt(*ctx->shared_state, std::move(attempt));
    co_return;
  }
  auto session = pair_crypto_derive_session(request.phonePubKey);
  if (!session) {
    log::logger(kServerLogTarget)
        .warn("pair: bad phone pubkey from {}: {}", peer, session.error().message());
    const WireMessage reject = wire::PairReject{"bad-pubkey"};
    co_await send_reply(ws, reject);
    co_await close_connection(ws);
    PairAttempt attempt = attempt_of(*ctx, request, peer_ip, "bad-pubkey");
    co_await record_pair_attempt(*ctx->shared_state, std::move(attempt));
    co_return;
  }
  const WireMessage challenge = wire::PairChallenge{session->desktopPubKey};
  // With the challenge undelivered there is nobody to decide about: nothing is registered or
  // announced, and no attempt is recorded.
  if (!co_await send_plain_message(ws, challenge)) co_return;

  std::string session_id = storage::random_base64_16();
  auto [decision_tx, decision_rx] = runtime::make_oneshot<PairDecision>();
  {
    // Registered before the event is published, so that a decision made at once already finds its
    // sender.
    auto pending = co_await ctx->pending_pair_requests->lock();
    pending->insert_or_assign(session_id, std::move(decision_tx));
  }
  publish_sync_event(
      *ctx, storage::sync_event_pair_requested(session_id, peer, request.phoneId, request.phoneName,
                                               session->safetyCode));
  auto waited = co_await runtime::timeout(ctx->timings.pair_decision_wait, decision_rx.receive());
  {
    // Runs after every outcome of the wait. After a timeout it removes the unused sender, so a
    // late decision finds no entry under this id.
    auto pending = co_await ctx->pending_pair_requests->lock();
    pending->erase(session_id);
  }
  // Flattening merges the timeout's own error with the oneshot's, leaving one result to examine.
  Answer answer = answer_of(flatten(std::move(waited)), *session);
  co_await send_reply(ws, answer.reply);
  co_await close_connection(ws);
  PairAttempt attempt = attempt_of(*ctx, request, peer_ip, std::move(answer.outcome));
  co_await record_pair_attempt(*ctx->shared_state, std::move(attempt));
}

asio::awaitable<void> record_pair_attempt(SyncSharedState& state, PairAttempt attempt) {
  // Oldest attempts sit at the front and are dropped before the new one is added, so the list does
  // not grow past kMaxPairAttempts.
  auto attempts = co_await state.pair_attempts.write();
  while (attempts->size() >= kMaxPairAttempts) attempts->pop_front();
  attempts->push_back(std::move(attempt));
}

}  // namespace vyr_core::sync
