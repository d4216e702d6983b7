/*
 * Hands out the stored events after a given stamp in batches. Opening a reader only keeps the log
 * and the stamp; the first next_batch reads the graveyard and the chats into memory, filters and
 * sorts them, and later calls move slices out behind a cursor. Events stored after that load are
 * not seen by this reader, so a later pass needs a new one.
 */
#include "sync/catch_up.h"

#include <algorithm>
#include <iterator>

#include "log.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"

namespace vyr_core::sync {

struct CatchUpReader::State {
  std::shared_ptr<const storage::EventLog> log;
  std::optional<HlcTimestamp> since;
  bool loaded = false;
  std::vector<ChatEventWire> events;
  std::size_t next = 0;

  // Everything at once, sorted stably so that equal stamps keep the order graveyard
  // first, then the chats in listing order.
  void load() {
    // Set before the reads, so that a store with no events is not read again on the next call.
    loaded = true;
    // The store's reads take its own per-chat locks; they change nothing we can see.
    auto& store = const_cast<storage::EventLog&>(*log);
    if (auto chats = storage::chat_graveyard_read(store)) events = std::move(*chats);
    if (auto ids = storage::event_log_list_chat_ids(store)) {
      for (const auto& id : *ids) {
        auto read = storage::event_log_read_chat(store, id);
        if (!read) {
          log::logger("vyr_core::sync::catch_up")
              .warn("catch-up skips chat {}: {}", id, read.error().render());
          continue;
        }
        std::move(read->begin(), read->end(), std::back_inserter(events));
      }
    }
    if (since) {
      std::erase_if(events, [&](const ChatEventWire& e) {
        // An event stamped exactly `since` is dropped too; only later ones remain.
        return hlc_timestamp_compare(e.hlc, *since) <= 0;
      });
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const ChatEventWire& a, const ChatEventWire& b) {
                       return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
                     });
  }
};

CatchUpReader::CatchUpReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CatchUpReader::CatchUpReader(CatchUpReader&&) noexcept = default;
CatchUpReader& CatchUpReader::operator=(CatchUpReader&&) noexcept = default;
// Defaulted here, where State is complete, as its unique_ptr needs in order to delete it.
CatchUpReader::~CatchUpReader() = default;

Result<CatchUpReader> CatchUpReader::open(std::shared_ptr<const storage::EventLog> log,
                                          std::optional<HlcTimestamp> since) {
  auto state = std::make_unique<State>();
  state->log = std::move(log);
  state->since = std::move(since);
  return CatchUpReader(std::move(state));
}

Result<bool> CatchUpReader::next_batch(std::vector<ChatEventWire>& out, std::size_t max_events) {
  State& s = *state_;
  if (!s.loaded) s.load();
  if (s.next >= s.events.size() || max_events == 0) return false;
  // With 5 events and a maximum of 2, the calls append 2, 2 and 1, and the fourth returns false.
  const std::size_t n = std::min(max_events, s.events.size() - s.next);
  auto first = s.events.begin() + static_cast<std::ptrdiff_t>(s.next);
  std::move(first, first + static_cast<std::ptrdiff_t>(n), std::back_inserter(out));
  s.next += n;
  return true;
}

}  // namespace vyr_core::sync
