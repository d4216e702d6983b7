/*
 * Serves one outbound peer in a loop: take a fresh copy of its record, pick the endpoint, run a
 * session, judge how it ended, save the outcome, then wait. The delay and the two candidate flags
 * carry over from round to round, so the order counts: backoff_ must be settled before
 * record_outcome turns it into a retry time, and the wait decides which endpoint the next round
 * tries. Both free functions run the same class.
 */
#include "sync/client/peer_supervisor.h"

#include "storage/sync_events.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "runtime/select.h"
#include "sync/client/client_session.h"
#include "sync/client/clock_skew_words.h"
#include "sync/client/peer_records.h"
#include "sync/protocol/peer_auth.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using Backoff = std::chrono::nanoseconds;

// Saturates at the cap: 16 s doubled would be 32 s, which a 30 s cap cuts to 30 s.
Backoff doubled(Backoff b, Backoff cap) { return std::min(b * 2, cap); }

class PeerSupervisor {
 public:
  PeerSupervisor(std::shared_ptr<SyncClientContext> ctx, std::shared_ptr<runtime::Notify> wake,
                 SharedEndpointCache cache, std::string peer_id, ClientSessionRunner run_session)
      : ctx_(std::move(ctx)),
        wake_(std::move(wake)),
        cache_(std::move(cache)),
        peer_id_(std::move(peer_id)),
        run_session_(std::move(run_session)),
        backoff_(ctx_->timings.peer_backoff_initial) {}

  asio::awaitable<void> run() {
    for (;;) {
      // Read again each round, so changes made to the record during the last session or wait take
      // effect.
      std::optional<OutboundPeer> attempt = co_await read_record();
      if (!attempt) co_return;
      co_await choose_endpoint(*attempt);
      // Has to come before the session, which takes its watermarks from this copy.
      co_await clear_future_watermarks(*ctx_, *attempt);

      // Compared again after the session: a changed count means a live connection was lost during
      // this attempt and not an earlier one.
      const std::uint64_t lost_before = ctx_->lost_sessions->of(peer_id_);
      auto session = run_session_(ctx_, *attempt);
      Result<> ended = co_await std::move(session);

      std::optional<std::string> error_text;
      bool permanent = false;
      // A session that kept events back for a clock skew did not sync, however it ended.
      if (auto skew = ctx_->clock_skews->of(peer_id_); ended && skew)
        ended = fail("{}", describe_clock_skew(*skew));
      if (ended) {
        backoff_ = ctx_->timings.peer_backoff_initial;
        if (!using_candidate_) co_await remove_candidate();
        publish(storage::sync_event_peer_disconnected(peer_id_));
      } else {
        // The raw text is classified, logged and stored; the event and the outcome get the
        // described wording.
        error_text = ended.error().message();
        permanent = is_permanent_auth_failure(*error_text);
        // A session that was live lost its connection: the peer was reachable a moment
        // ago, so the next attempt comes soon, and the back-off starts over from there.
        if (ctx_->lost_sessions->of(peer_id_) != lost_before) {
          backoff_ = ctx_->timings.liveness.retry_delay;
        }
        client_log().warn("peer session ended: {} peer_id={}", *error_text, peer_id_);
        publish(storage::sync_event_peer_error(peer_id_, describe_peer_auth_failure(*error_text)));
      }
      // This record is optional. An empty failure stands for a clean end and replaces the failure
      // of an earlier attempt.
      if (ctx_->outcomes) {
        ctx_->outcomes->attempt_ended(
            peer_id_,
            error_text ? std::optional(describe_peer_auth_failure(*error_text)) : std::nullopt);
      }
      co_await record_outcome(error_text, permanent);

      // A wake does not resume a suspended peer, because the wait below does not look at wake_.
      if (permanent) {
        client_log().warn(
            "persistent pairing failure suspends automatic retries until peer configuration "
            "changes peer_id={}",
            peer_id_);
        // Nothing signals it: only the discovery supervisor's abort ends this wait.
        runtime::Notify never;
        co_await never.notified();
      }
      co_await wait_for_next_attempt();
    }
  }

 private:
  // Returns a copy, so the read guard is released before the session starts and does not hold up
  // writers while it runs.
  asio::awaitable<std::optional<OutboundPeer>> read_record() {
    auto peers = co_await ctx_->peers->read();
    auto it =
        std::find_if(peers->begin(), peers->end(), [&](const auto& p) { return p.id == peer_id_; });
    if (it == peers->end()) co_return std::nullopt;
    co_return *it;
  }

  asio::awaitable<void> choose_endpoint(OutboundPeer& attempt) {
    // The exchange spends the flag: one timer that found a candidate buys one attempt.
    const bool try_candidate = std::exchange(try_candidate_, false);
    using_candidate_ = false;
    if (!try_candidate) co_return;
    auto cache = co_await cache_->lock();
    // The entry may have expired or been removed since the timer saw it. The attempt then keeps
    // its configured host and port.
    if (auto endpoint = mdns_endpoint_cache_get_fresh(*cache, peer_id_, ctx_->time->mono())) {
      attempt.host = endpoint->host;
      attempt.port = endpoint->port;
      using_candidate_ = true;
    }
  }

  asio::awaitable<void> record_outcome(const std::optional<std::string>& error_text,
                                       bool permanent) {
    // Stays empty after a permanent failure, which clears the stored retry time. Otherwise a wall
    // time of 1,000,000 ms and a 2 s delay give 1,002,000.
    std::optional<std::int64_t> next;
    if (!permanent)
      next = ctx_->time->wall_ms() +
             std::chrono::duration_cast<std::chrono::milliseconds>(backoff_).count();
    co_await record_session_outcome(*ctx_, peer_id_, error_text, next);
  }

  asio::awaitable<void> wait_for_next_attempt() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, backoff_);
    auto fired =
        co_await runtime::select(timer.async_wait(asio::deferred), wake_->notified(asio::deferred));
    // The index follows the argument order of select: 0 is the timer, 1 the wake. A wake does not
    // set try_candidate_, so the retry goes to the configured endpoint.
    if (fired.index() == 1) {
      backoff_ = ctx_->timings.peer_backoff_initial;
      client_log().info("trusted mDNS service reappeared; retrying now peer_id={}", peer_id_);
      co_return;
    }
    // The candidate has had its turn, however it went. Dropping it keeps the next timer from
    // finding the same entry, and doubling here makes a configured attempt and its candidate
    // attempt cost one back-off step together.
    if (using_candidate_) {
      co_await remove_candidate();
      backoff_ = doubled(backoff_, ctx_->timings.peer_backoff_max);
      co_return;
    }
    bool fresh;
    {
      auto cache = co_await cache_->lock();
      fresh = mdns_endpoint_cache_get_fresh(*cache, peer_id_, ctx_->time->mono()).has_value();
    }
    if (fresh) {
      // The delay is left as it is, so the candidate's attempt records the same wait as the one
      // before it.
      try_candidate_ = true;
    } else {
      backoff_ = doubled(backoff_, ctx_->timings.peer_backoff_max);
    }
  }

  asio::awaitable<void> remove_candidate() {
    auto cache = co_await cache_->lock();
    mdns_endpoint_cache_remove(*cache, peer_id_);
  }

  void publish(storage::SyncEvent event) { (void)ctx_->sync_events.send(std::move(event)); }

  // Must stay declared before backoff_, whose initialiser reads the timings through it.
  std::shared_ptr<SyncClientContext> ctx_;
  std::shared_ptr<runtime::Notify> wake_;
  SharedEndpointCache cache_;
  std::string peer_id_;
  ClientSessionRunner run_session_;
  Backoff backoff_;
  bool try_candidate_ = false;
  // Stays set through the wait that follows the attempt, which needs it to know that the candidate
  // was used.
  bool using_candidate_ = false;
};

}  // namespace

asio::awaitable<void> run_peer_supervisor_loop(std::shared_ptr<SyncClientContext> context,
                                               std::shared_ptr<runtime::Notify> wake,
                                               SharedEndpointCache endpoint_cache,
                                               std::string peer_id,
                                               ClientSessionRunner run_session) {
  // Lives in this coroutine's frame, so it outlasts every suspension inside run().
  PeerSupervisor supervisor(std::move(context), std::move(wake), std::move(endpoint_cache),
                            std::move(peer_id), std::move(run_session));
  co_await supervisor.run();
}

asio::awaitable<void> run_peer_supervisor_loop(std::shared_ptr<SyncClientContext> context,
                                               std::shared_ptr<runtime::Notify> wake,
                                               SharedEndpointCache endpoint_cache,
                                               std::string peer_id) {
  return run_peer_supervisor_loop(std::move(context), std::move(wake), std::move(endpoint_cache),
                                  std::move(peer_id), run_sync_client_session);
}

}  // namespace vyr_core::sync
