#pragma once
// The stored events a peer may still lack, read for a catch-up pass: the chat graveyard
// and every chat log (message graveyard records included), in stamp order, after a given
// stamp. Both the server and the client sessions catch their peers up through it.
//
// A reader belongs to one pass of one session. next_batch does blocking file I/O: call it
// on the blocking pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "chat_event.h"
#include "errors.h"
#include "sync/clock.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

class CatchUpReader {
 public:
  static Result<CatchUpReader> open(std::shared_ptr<const storage::EventLog> log,
                                    std::optional<HlcTimestamp> since);
  CatchUpReader(CatchUpReader&&) noexcept;
  CatchUpReader& operator=(CatchUpReader&&) noexcept;
  ~CatchUpReader();

  // Appends up to `max_events` further events (graveyard + chat logs, stamp order, after
  // `since`) to `out`; false once the end was reached and nothing was appended. A chat
  // that cannot be read is skipped with a warning naming it.
  Result<bool> next_batch(std::vector<ChatEventWire>& out, std::size_t max_events);

 private:
  struct State;
  explicit CatchUpReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vyr_core::sync
