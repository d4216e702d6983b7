#pragma once
// Where one session's peer stands in the store's arrival journal (storage/arrival_journal.h),
// and how the peer's acknowledgements move it.
//
// An Ack carries only the stamp of the event it acknowledges, and events go out in an order
// that is not the journal's; so each event sent is queued with the journal sequence that
// everything sent up to it covers (entries sent or passed over by then), and an Ack that
// names a queued event raises the position to that event's cover. Acks come in the order
// the events were sent, so the events queued before the one acknowledged are done too:
// acknowledged, or refused (for their clock, say), which must not hold the position back.
//
// Used on the session's task only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/hlc.h"
#include "storage/arrival_journal.h"

namespace vyr_core::sync {

class ArrivalSends {
 public:
  // `key` names the peer's position; `source` is what the journal records of events the
  // peer sent (never sent back to it). A null journal: the store keeps none, and every
  // call does nothing.
  ArrivalSends(std::shared_ptr<storage::ArrivalJournal> journal, std::string key,
               std::string source);
  ArrivalSends() = default;  // disabled

  bool enabled() const { return journal_ != nullptr; }
  storage::ArrivalJournal* journal() const { return journal_.get(); }
  const std::string& source() const { return source_; }
  // The position the session began with; none: the peer gets the whole store once.
  const std::optional<std::uint64_t>& start() const { return start_; }
  // The peer starts again from none (it asked for everything): the first raise replaces
  // what was recorded.
  void forget_start() {
    start_.reset();
    cover_ = acked_ = 0;
  }
  // Whether the peer needs the whole store: no position, and no whole pass sent yet.
  bool needs_whole() const { return !start_ && !whole_sent_; }
  void whole_sent() { whole_sent_ = true; }
  // The sequence the session's passes have covered so far (sent or passed over).
  std::uint64_t covered() const { return cover_; }

  // Whether the journal holds settled entries past what the session covered.
  bool behind() const;
  // An event frame went out.
  void sent(const HlcTimestamp& hlc);
  // Every entry up to `seq` was sent or passed over.
  void cover(std::uint64_t seq);
  // The peer acknowledged the event of that stamp; true when the position rose.
  bool acked(const HlcTimestamp& up_to);
  // Writes the positions when the last write is older than a second (or `now_due`); on the
  // blocking pool. A failure is logged: the position is only a shortcut.
  boost::asio::awaitable<void> save(bool now_due = false);

 private:
  struct Pending {
    HlcTimestamp hlc;
    std::uint64_t cover = 0;
    // Sent once the session had a base (a position, or a whole pass written): only then
    // does the cover say where the peer stands.
    bool based = false;
  };
  bool based() const { return start_ || whole_sent_; }
  void raise(std::uint64_t seq, bool based);

  std::shared_ptr<storage::ArrivalJournal> journal_;
  std::string key_;
  std::string source_;
  std::optional<std::uint64_t> start_;
  std::uint64_t cover_ = 0;
  std::uint64_t acked_ = 0;
  bool whole_sent_ = false;
  std::deque<Pending> pending_;
  bool unsaved_ = false;
  std::optional<std::chrono::steady_clock::time_point> saved_at_;
};

// The keys of the positions file: a server's peer by its pairing slot, the phone it was
// claimed by and a digest of the slot's secret (a reissued secret leaves the old position
// behind); a client's peer by its entry in peers.json.
std::string server_arrival_key(std::string_view pairing_id, std::string_view phone_id,
                               std::string_view secret);
std::string server_arrival_slot_prefix(std::string_view pairing_id);
std::string client_arrival_key(std::string_view peer_id);

}  // namespace vyr_core::sync
