#pragma once
// The identifiers of the events a session has sent or received, so that an event both read
// by the catch-up and heard on the local bus goes out once, and an event the peer sent is
// not sent back when its publication comes round on the bus. Identifiers in the form this
// system writes are held as their 16 bytes, any other text as itself, and no two texts share
// an entry.
//
// Bounded: only the latest `kept` identifiers are held, the oldest forgotten first. What can
// still come round is recent: the bus holds a few hundred publications before it lags (and
// a pass after a lag reads the arrival journal, which names each event's source), and a
// journal pass reads only entries past what the session covered. A forgotten identifier
// costs at most a copy the peer drops by its id; keeping every one cost tens of megabytes
// per session after a fresh device's catch-up of a large store.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "storage/event_ids.h"

namespace vyr_core::sync {

inline constexpr std::size_t kSentEventIdsKept = 65'536;

class SentEventIds {
 public:
  explicit SentEventIds(std::size_t kept = kSentEventIdsKept) : kept_(kept) {}

  bool contains(std::string_view id) const { return ids_.contains(id); }
  // True when the identifier was not held before.
  bool insert(std::string_view id) {
    if (!ids_.insert(id)) return false;
    order_.emplace_back(id);
    if (order_.size() > kept_) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t kept_;
  storage::EventIdSet ids_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace vyr_core::sync
