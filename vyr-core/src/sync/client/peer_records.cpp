/*
 * Edits a peer's stored entry on behalf of sessions and supervisors: take the list's write lock,
 * find the entry by id, change it, save the list before the lock goes. Watermark changes are the
 * exception, as they may stay in memory until a WatermarkSaves object, shared by the calls of a
 * session, says a save is due or a later call flushes them. A peer deleted in the meantime is
 * skipped without an error.
 */
#include "sync/client/peer_records.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "log.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxStoredErrorChars = 240;

OutboundPeer* find_peer(std::vector<OutboundPeer>& peers, std::string_view id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == id; });
  return it == peers.end() ? nullptr : &*it;
}

// A missing watermark isn't bad: there is nothing to clear.
bool watermark_is_bad(const std::optional<HlcTimestamp>& mark, std::int64_t now) {
  return mark && !hlc_timestamp_is_acceptable(*mark, now);
}

}  // namespace

asio::awaitable<std::optional<Result<>>> change_stored_peer(
    SyncClientContext& ctx, std::string peer_id, std::function<bool(OutboundPeer&)> change,
    WatermarkSaves* saves) {
  // Held until the save returns, so two changes can't reach the file in the opposite order.
  auto peers = co_await ctx.peers->write();
  OutboundPeer* p = find_peer(*peers, peer_id);
  if (!p || !change(*p)) co_return std::nullopt;
  // Reached after the change is already in memory; success here means accepted, not yet written.
  if (saves && !saves->save_now()) co_return Result<>();
  co_return ctx.save_peers(ctx.peers_path, *peers);
}

asio::awaitable<void> raise_peer_watermark(SyncClientContext& ctx, std::string peer_id,
                                           std::optional<HlcTimestamp> OutboundPeer::*mark,
                                           HlcTimestamp hlc, WatermarkSaves& saves) {
  const Clock* time = ctx.time;
  std::function<bool(OutboundPeer&)> raise = [mark, hlc = std::move(hlc), time](OutboundPeer& p) {
    // A stamp that doesn't advance the mark returns false, which leaves lastSeenAt as it was and
    // asks for no save.
    if (!hlc_timestamp_advance(p.*mark, hlc)) return false;
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(ctx, std::move(peer_id), std::move(raise), &saves);
}

asio::awaitable<void> save_pending_watermarks(SyncClientContext& ctx, WatermarkSaves& saves) {
  // A cheap test before the lock; the answer that counts is take_pending's, made once the lock is
  // held.
  if (!saves.pending()) co_return;
  // Locked before the pending save is taken: a wait cut short leaves it to the exit path.
  auto peers = co_await ctx.peers->write();
  if (saves.take_pending()) (void)ctx.save_peers(ctx.peers_path, *peers);
}

void save_pending_watermarks_now(SyncClientContext& ctx, WatermarkSaves& saves) {
  if (!saves.pending()) return;
  // The order of the condition matters: when the lock can't be had, take_pending isn't called and
  // the change remains marked as pending.
  if (auto peers = ctx.peers->try_write(); peers && saves.take_pending())
    (void)ctx.save_peers(ctx.peers_path, **peers);
}

asio::awaitable<void> clear_future_watermarks(SyncClientContext& ctx, OutboundPeer& attempt) {
  // One reading of the clock serves both checks, and their results are applied to both copies, so
  // attempt and the stored entry lose the same marks.
  const std::int64_t now = ctx.time->wall_ms();
  const bool sent_bad = watermark_is_bad(attempt.lastSentHlc, now);
  const bool received_bad = watermark_is_bad(attempt.lastReceivedHlc, now);
  if (!sent_bad && !received_bad) co_return;
  auto clear = [&](OutboundPeer& p) {
    if (sent_bad) p.lastSentHlc.reset();
    if (received_bad) p.lastReceivedHlc.reset();
  };
  clear(attempt);
  auto peers = co_await ctx.peers->write();
  if (OutboundPeer* stored = find_peer(*peers, attempt.id)) {
    clear(*stored);
    (void)save_peer_file(ctx.peers_path, *peers);
  }
  client_log().warn("cleared future-skewed sync watermark peer_id={}", attempt.id);
}

asio::awaitable<void> record_session_outcome(SyncClientContext& ctx, std::string peer_id,
                                             std::optional<std::string> error_text,
                                             std::optional<std::int64_t> next_retry_at) {
  auto peers = co_await ctx.peers->write();
  OutboundPeer* stored = find_peer(*peers, peer_id);
  if (!stored) co_return;
  // A session that ended without an error leaves the previous lastError in place, while
  // nextRetryAt below is overwritten either way.
  if (error_text) stored->lastError = std::string(utf8_prefix(*error_text, kMaxStoredErrorChars));
  stored->nextRetryAt = next_retry_at;
  (void)save_peer_file(ctx.peers_path, *peers);
}

asio::awaitable<void> record_last_error(SyncClientContext& ctx, std::string peer_id,
                                        std::string error_text) {
  auto peers = co_await ctx.peers->write();
  OutboundPeer* stored = find_peer(*peers, peer_id);
  if (!stored) co_return;
  std::string text(utf8_prefix(error_text, kMaxStoredErrorChars));
  // The comparison uses the text after cutting. A 300-character error is stored as 240, so
  // comparing the full text would differ each time and save the file on every repeat.
  if (stored->lastError == text) co_return;
  stored->lastError = std::move(text);
  (void)save_peer_file(ctx.peers_path, *peers);
}

}  // namespace vyr_core::sync
