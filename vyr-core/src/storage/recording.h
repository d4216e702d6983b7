#pragma once
// Recording the events authored on this device: stamped by the device's clock, given a
// fresh identifier, stored through the event store and, once stored, announced on the
// event bus (from which sync sessions forward it to peers) and to the interface as an
// "event-authored" sync event. Also the retention rule that picks a chat's expired
// messages, which the retention command then deletes one by one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/value.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/hlc.h"
#include "records/message.h"
#include "runtime/broadcast.h"
#include "storage/eventlog.h"
#include "storage/sync_events.h"
#include "wall_clock.h"

namespace vyr_core::storage {

// The process's event bus as recording sees it.
class EventBusSender {
 public:
  virtual ~EventBusSender() = default;
  // Hands a copy of the event to every subscribed receiver without blocking; false when
  // none is subscribed.
  virtual bool send(const ChatEventWire& event) = 0;
};

// The channel of sync events to the interface, as recording sees it.
class SyncEventSender {
 public:
  virtual ~SyncEventSender() = default;
  // Sends the "event-authored" sync event without blocking; false when nobody listens.
  virtual bool send_event_authored(const std::string& chat_id, const std::string& event_id) = 0;
};

// The one implementation over the process's event bus: a copy of each recorded event to
// every subscriber, from which every sync session forwards it.
class BroadcastEventBus final : public EventBusSender {
 public:
  explicit BroadcastEventBus(runtime::BroadcastSender<ChatEventWire> bus) : bus_(std::move(bus)) {}
  bool send(const ChatEventWire& event) override { return bus_.send(event); }

 private:
  runtime::BroadcastSender<ChatEventWire> bus_;
};

// The one implementation over the process's sync events: "event-authored" with chatId and eventId.
class BroadcastSyncEvents final : public SyncEventSender {
 public:
  explicit BroadcastSyncEvents(runtime::BroadcastSender<storage::SyncEvent> events)
      : events_(std::move(events)) {}
  bool send_event_authored(const std::string& chat_id, const std::string& event_id) override;

 private:
  runtime::BroadcastSender<storage::SyncEvent> events_;
};

// What every recording uses; all borrowed, all shared by the process.
struct Recorder {
  HlcClock& clock;
  EventLog& log;
  EventBusSender& bus;
  SyncEventSender& sync_events;
  const Clock& wall = system_clock();
};

inline constexpr std::string_view kSuppressedByTombstone =
    "event suppressed by an existing deletion tombstone";

// Records one event: ticks the clock (which stays advanced whatever follows), stores the
// event (v 1, a new random UUID) and announces it; announcing never fails a recording.
// A store error is returned unchanged; an event the store refuses (deleted chat or
// message, a deletion already recorded or naming no message) gives kSuppressedByTombstone.
// Nothing is announced unless the event was stored.
Result<ChatEventWire> record_local_event(const Recorder& recorder, std::string_view origin_device,
                                         std::string_view chat_id, ChatEventKind kind,
                                         json::Value payload, std::string_view profile_id,
                                         std::string_view profile_name);

// The same with the chat's profile: that of its latest event with a non-empty profileId
// (empty texts when none, or when the chat cannot be read).
Result<ChatEventWire> record_local_event_in_chat(const Recorder& recorder,
                                                 std::string_view origin_device,
                                                 std::string_view chat_id, ChatEventKind kind,
                                                 json::Value payload);

// The identifiers of the messages past the chat's retentionDays at `now` (ms since the
// epoch), in list order: created before now - retentionDays days, not starred, and no
// reminder after now. None when retentionDays is absent or 0.
std::vector<std::string> retention_expired_message_ids(const ChatMetadata& metadata,
                                                       std::span<const Message> messages,
                                                       std::int64_t now);

}  // namespace vyr_core::storage
