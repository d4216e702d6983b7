/*
 * Holds the handshakes under way in a bounded list where a newcomer always gets in, at the cost of
 * an older entry when there is no room. The list and the slot share a shutdown signal, which admit
 * triggers for the entry it pushes out. Slots keep the state alive through a shared pointer and
 * remove their entry by id under its mutex.
 */
#include "sync/server/handshake_queue.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "sync/server/server.h"

namespace vyr_core::sync {

namespace detail {
struct HandshakeQueueState {
  struct Entry {
    std::uint64_t id;
    boost::asio::ip::address address;
    std::string text;
    std::shared_ptr<runtime::ShutdownSignal> signal;
  };
  std::size_t cap;
  std::size_t per_address;
  std::mutex mutex;
  std::deque<Entry> entries;  // oldest first
  std::uint64_t next_id = 0;
};
}  // namespace detail

void HandshakeSlot::release() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  auto& entries = queue_->entries;
  auto it = std::ranges::find(entries, id_, &detail::HandshakeQueueState::Entry::id);
  if (it != entries.end()) entries.erase(it);
  queue_.reset();
}

HandshakeQueue::HandshakeQueue(std::size_t cap, std::size_t per_address)
    : state_(std::make_shared<detail::HandshakeQueueState>()) {
  state_->cap = std::max<std::size_t>(cap, 1);
  // The cap is raised to at least 1 first, since clamp needs its bounds in order. With a cap of 4,
  // a per-address limit of 10 becomes 4 and 0 becomes 1.
  state_->per_address = std::clamp<std::size_t>(per_address, 1, state_->cap);
}

HandshakeQueue::Admitted HandshakeQueue::admit(const boost::asio::ip::tcp::endpoint& peer) {
  auto signal = std::make_shared<runtime::ShutdownSignal>();
  std::optional<std::string> pushed;
  std::shared_ptr<runtime::ShutdownSignal> push;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& entries = state_->entries;
    const auto same_address = [&](const auto& e) { return e.address == peer.address(); };
    auto victim = entries.end();
    // The address limit is tested first, so a busy address displaces its own oldest entry, not a
    // stranger's. With cap 3, limit 2 and entries A, B, B, another B removes the first B although
    // A is older.
    if (static_cast<std::size_t>(std::ranges::count_if(entries, same_address)) >=
        state_->per_address)
      victim = std::ranges::find_if(entries, same_address);
    else if (entries.size() >= state_->cap)
      victim = entries.begin();
    if (victim != entries.end()) {
      // Out of the queue first: its slot's later release finds nothing to remove.
      push = std::move(victim->signal);
      pushed = std::move(victim->text);
      entries.erase(victim);
    }
    id = state_->next_id++;
    entries.push_back({id, peer.address(), socket_address_text(peer), signal});
  }
  // Triggered after the mutex is released, so a handshake that wakes and releases its slot does
  // not have to wait for this call.
  if (push) push->trigger();
  return Admitted{HandshakeSlot(state_, id, std::move(signal)), std::move(pushed)};
}

std::size_t HandshakeQueue::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace vyr_core::sync
