/*
 * Ends blob downloads that stall or go wrong, chooses which missing blobs to request, and clears
 * old temporaries from the blob folder. The public server and client forms forward to shared
 * helpers, so a change in a helper reaches both sides. Erasing a table entry is what discards a
 * download, so whatever is needed from the entry must be read first. A stall also records a
 * back-off failure, which the request filter later consults, while an abort does not. The folder
 * sweep works on files alone and touches none of this session state.
 */
#include "sync/blobs/blob_housekeeping.h"

#include <utility>

#include <fmt/format.h>

#include "log.h"
#include "os/files.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_internal.h"
#include "text/utf8.h"

namespace vyr_core::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHousekeepingTarget = "vyr_core::sync::server";
constexpr std::string_view kClientLogTarget = "vyr_core::sync::client";

void sweep_stalled(IncomingTransfers& transfers, std::chrono::seconds idle_timeout,
                   BlobEventSender& events, BlobFetchBackoff& backoff,
                   std::string_view log_target) {
  // The loop has no step of its own: a kept entry advances the iterator, and an erased one is
  // replaced by its successor.
  for (auto it = transfers.begin(); it != transfers.end();) {
    const IncomingBlob& blob = it->second;
    if (!incoming_blob_idle_at_least(blob, idle_timeout)) {
      ++it;
      continue;
    }
    // The reason names the limit, which the user can act on; the log the measured time.
    (void)events.send_blob_failed(it->first, fmt::format("no data for {}s", idle_timeout.count()));
    // The cast cuts off fractions, so 75.9 s idle is logged as 75.
    const auto idle =
        std::chrono::duration_cast<std::chrono::seconds>(incoming_blob_idle_duration(blob));
    log::logger(log_target)
        .warn("discarding stalled blob transfer {}: {} bytes received, idle {}s", it->first,
              blob.received(), idle.count());
    blob_fetch_backoff_record_failure(backoff, it->first);
    // Must come last: `blob` and `it->first` refer into the entry and dangle once it is erased.
    it = transfers.erase(it);
  }
}

void abort_transfer(BlobEventSender& events, IncomingTransfers& transfers, std::string_view hash,
                    std::string_view reason) {
  // Copied before the erase, because `hash` may be a view of the very key that the erase destroys.
  std::string key(hash);
  if (auto it = transfers.find(key); it != transfers.end()) transfers.erase(it);
  (void)events.send_blob_failed(key, std::string(reason));
}

bool is_incoming_part(std::string_view name) {
  // Prefix and suffix must not share bytes: ".incoming_.part" is the shortest such name.
  return name.size() >= kIncomingPrefix.size() + kIncomingSuffix.size() &&
         name.starts_with(kIncomingPrefix) && name.ends_with(kIncomingSuffix);
}

}  // namespace

void sweep_stalled_incoming_blobs(IncomingTransfers& transfers, std::chrono::seconds idle_timeout,
                                  BlobEventSender& events, BlobFetchBackoff& backoff) {
  sweep_stalled(transfers, idle_timeout, events, backoff, kHousekeepingTarget);
}

void sweep_stalled_incoming_blobs_client(IncomingTransfers& transfers,
                                         std::chrono::seconds idle_timeout, BlobEventSender& events,
                                         BlobFetchBackoff& backoff) {
  sweep_stalled(transfers, idle_timeout, events, backoff, kClientLogTarget);
}

void abort_incoming_blob_transfer(BlobEventSender& events, IncomingTransfers& transfers,
                                  std::string_view hash, std::string_view reason) {
  abort_transfer(events, transfers, hash, reason);
}

void abort_incoming_blob_transfer_client(BlobEventSender& events, IncomingTransfers& transfers,
                                         std::string_view hash, std::string_view reason) {
  abort_transfer(events, transfers, hash, reason);
}

std::vector<MissingBlob> filter_requestable_blob_refs(std::vector<MissingBlob> candidates,
                                                      const IncomingTransfers& transfers,
                                                      const BlobHashSet& peer_missing,
                                                      const BlobHashSet& user_cancelled,
                                                      const BlobFetchBackoff& backoff,
                                                      std::size_t limit) {
  // Kept candidates are moved to the front, in order; the rest are cut off.
  std::size_t kept = 0;
  for (MissingBlob& candidate : candidates) {
    // The limit counts kept candidates, not examined ones, so blocked entries at the front do not
    // use it up. A limit of 0 stops before the first.
    if (kept == limit) break;
    const std::string& hash = candidate.hash;
    if (transfers.contains(hash) || peer_missing.contains(hash) || user_cancelled.contains(hash) ||
        !blob_fetch_backoff_allows(backoff, hash))
      continue;
    // Skips moving an element onto itself, which could lose its strings. With two blocked entries
    // followed by two free ones, indexes 2 and 3 move to 0 and 1, and the resize below leaves two.
    if (&candidates[kept] != &candidate) candidates[kept] = std::move(candidate);
    ++kept;
  }
  candidates.resize(kept);
  return candidates;
}

Result<stdfs::path> sweep_stale_blob_parts(const stdfs::path& blob_dir, const Clock& clock) {
  if (auto made = files::create_dirs(blob_dir); !made)
    return std::unexpected(
        std::move(made.error()).context(fmt::format("create {}", detail::quoted_path(blob_dir))));

  const auto cutoff_ms = detail::unix_ms_before(clock.wall_ms(), kStaleIncomingAge);
  // With no representable cut-off no file can count as older, so the folder is returned unswept.
  if (!cutoff_ms) return blob_dir;

  std::error_code ec;
  stdfs::directory_iterator it(blob_dir, ec);
  // A failure to open or advance the listing sets `ec` and ends the sweep; files already deleted
  // stay deleted and the call still succeeds.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    if (!utf8_is_valid(name) || !is_incoming_part(name)) continue;
    auto modified = detail::modified_unix_ms(entry);
    // A file whose time cannot be read is kept, as is one exactly at the cut-off: only strictly
    // older files go.
    if (!modified || *modified >= *cutoff_ms) continue;
    // Separate from `ec`, which controls the loop: one file that cannot be deleted must not stop
    // the sweep.
    std::error_code ignored;
    stdfs::remove(entry.path(), ignored);
  }
  return blob_dir;
}

Result<stdfs::path> remove_stale_incoming_parts(const stdfs::path& blob_dir, const Clock& clock) {
  return sweep_stale_blob_parts(blob_dir, clock);
}

}  // namespace vyr_core::sync
