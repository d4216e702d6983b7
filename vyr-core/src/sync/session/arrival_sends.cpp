/*
 * Moves a peer's recorded journal position as a session sends events and the peer acknowledges
 * them. Sends and covers build a queue, an acknowledgement takes its front part off, and raise()
 * is the one place that advances the journal. Saving to disk is separate and spaced out, so the
 * recorded position can be ahead of the file.
 */
#include "sync/session/arrival_sends.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "log.h"
#include "runtime/runtime.h"

namespace vyr_core::sync {
namespace {

constexpr auto kArrivalSaveEvery = std::chrono::seconds(1);

// A digest, never the secret itself: the positions file is not a place for secrets.
std::string secret_digest(std::string_view secret) {
  auto digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  if (!digest) return {};
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", (*digest)[i]);
  return out;
}

struct SavePositions {
  std::shared_ptr<storage::ArrivalJournal> journal;
  Result<> operator()() const { return journal->save_positions(); }
};

}  // namespace

ArrivalSends::ArrivalSends(std::shared_ptr<storage::ArrivalJournal> journal, std::string key,
                           std::string source)
    : journal_(std::move(journal)), key_(std::move(key)), source_(std::move(source)) {
  if (!journal_) return;
  start_ = journal_->position(key_);
  // Without a recorded position both stay 0, and start_ stays empty until the first raise.
  if (start_) cover_ = acked_ = *start_;
}

bool ArrivalSends::behind() const { return journal_ && journal_->settled_end() > cover_; }

void ArrivalSends::sent(const HlcTimestamp& hlc) {
  if (!journal_) return;
  pending_.push_back({hlc, cover_, based()});
}

void ArrivalSends::cover(std::uint64_t seq) {
  if (!journal_) return;
  cover_ = std::max(cover_, seq);
  // With nothing in flight no Ack is due that could carry this cover, so it counts at once.
  if (pending_.empty()) {
    raise(cover_, based());
  } else {
    // Only the newest event takes the new cover. With A and B queued at 10, cover(12) lifts B
    // alone: an Ack of A leaves the position at 10, an Ack of B makes it 12.
    pending_.back().cover = std::max(pending_.back().cover, cover_);
    pending_.back().based = pending_.back().based || based();
  }
}

bool ArrivalSends::acked(const HlcTimestamp& up_to) {
  if (!journal_) return false;
  // Matched by equality, since the queue is in sending order and not in stamp order.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return hlc_timestamp_compare(p.hlc, up_to) == 0;
  });
  if (it == pending_.end()) return false;
  const std::uint64_t covered = it->cover;
  const bool based = it->based;
  pending_.erase(pending_.begin(), std::next(it));
  const bool had = start_.has_value();
  const std::uint64_t before = acked_;
  raise(covered, based);
  // The second test catches a first position of 0, as after a whole pass over an empty journal,
  // where acked_ does not grow.
  return acked_ > before || (!had && start_);
}

void ArrivalSends::raise(std::uint64_t seq, bool based) {
  // The comparison applies only once a position exists, so a peer starting again from none may be
  // set lower than its old record.
  if (!based || (start_ && seq <= acked_)) return;
  // A peer that began from none replaces whatever position was recorded before.
  journal_->advance(key_, seq, !start_);
  start_ = seq;
  acked_ = seq;
  unsaved_ = true;
}

boost::asio::awaitable<void> ArrivalSends::save(bool now_due) {
  if (!journal_ || !unsaved_) co_return;
  const auto now = std::chrono::steady_clock::now();
  if (!now_due && saved_at_ && now - *saved_at_ < kArrivalSaveEvery) co_return;
  saved_at_ = now;
  // Cleared before the await, so a raise during the write marks the positions unsaved again for a
  // later save.
  unsaved_ = false;
  SavePositions job{journal_};  // named: a temporary in the await would be destroyed twice
  auto saved = co_await runtime::run_blocking(std::move(job));
  Result<> outcome = flatten(std::move(saved));
  if (!outcome)
    log::logger("vyr_core::sync::arrivals")
        .warn("arrival positions not saved: {}", outcome.error());
}

std::string server_arrival_key(std::string_view pairing_id, std::string_view phone_id,
                               std::string_view secret) {
  return fmt::format("{}{}:{}", server_arrival_slot_prefix(pairing_id), secret_digest(secret),
                     phone_id);
}

std::string server_arrival_slot_prefix(std::string_view pairing_id) {
  // The closing colon keeps the prefix of slot "p1" from matching the keys of slot "p10".
  return fmt::format("server:{}:", pairing_id);
}

std::string client_arrival_key(std::string_view peer_id) {
  return fmt::format("client:{}", peer_id);
}

}  // namespace vyr_core::sync
