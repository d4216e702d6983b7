/*
 * Builds an event from the caller's fields plus a clock stamp and a random UUID, appends it to the
 * log, and hands it to the two senders only once the append reports it as taken. The in-chat
 * variant first looks up the profile in the chat's facts and then follows the same path. Retention
 * selection stands apart: it filters the messages it is given and records nothing, so the caller
 * has to act on the ids it gets back.
 */
#include "storage/recording.h"

#include <limits>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "storage/chat_facts.h"

namespace vyr_core::storage {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A version-4 UUID, hyphenated, lower case.
std::string random_uuid() {
  // One generator for each thread, so concurrent recordings share no generator state and need no
  // lock.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// now - days, saturating at the smallest value instead of wrapping.
std::int64_t retention_cutoff(std::int64_t now, std::uint32_t days) {
  std::int64_t span = static_cast<std::int64_t>(days) * kDayMs;  // < 2^59: no overflow
  // Tested by adding span to the minimum, because now - span could itself overflow, which is
  // undefined for signed integers. With now = 100'000'000 and days = 1 the cutoff is 13'600'000.
  if (now < std::numeric_limits<std::int64_t>::min() + span)
    return std::numeric_limits<std::int64_t>::min();
  return now - span;
}

}  // namespace

Result<ChatEventWire> record_local_event(const Recorder& recorder, std::string_view origin_device,
                                         std::string_view chat_id, ChatEventKind kind,
                                         json::Value payload, std::string_view profile_id,
                                         std::string_view profile_name) {
  ChatEventWire event;
  event.v = 1;
  event.type = chat_event_kind_name(kind);
  event.hlc = hlc_clock_tick(recorder.clock, recorder.wall.wall_ms());
  event.eventId = random_uuid();
  event.originDevice = origin_device;
  event.chatId = chat_id;
  event.profileId = profile_id;
  event.profileName = profile_name;
  event.payload = std::move(payload);

  // The outer result carries a store failure, the inner bool whether the event was taken; both
  // must hold before anything is sent.
  auto stored = event_log_append(recorder.log, event);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fail(std::string(kSuppressedByTombstone));
  // After the store, so that a receiver reading the chat on the announcement finds it.
  recorder.bus.send(event);
  recorder.sync_events.send_event_authored(event.chatId, event.eventId);
  return event;
}

Result<ChatEventWire> record_local_event_in_chat(const Recorder& recorder,
                                                 std::string_view origin_device,
                                                 std::string_view chat_id, ChatEventKind kind,
                                                 json::Value payload) {
  std::string profile_id, profile_name;
  if (auto facts = event_log_chat_facts(recorder.log, chat_id)) {
    profile_id = std::move(facts->profileId);
    profile_name = std::move(facts->profileName);
  }
  return record_local_event(recorder, origin_device, chat_id, kind, std::move(payload), profile_id,
                            profile_name);
}

std::vector<std::string> retention_expired_message_ids(const ChatMetadata& metadata,
                                                       std::span<const Message> messages,
                                                       std::int64_t now) {
  std::vector<std::string> expired;
  if (!metadata.retentionDays || *metadata.retentionDays == 0) return expired;
  std::int64_t cutoff = retention_cutoff(now, *metadata.retentionDays);
  for (const Message& m : messages) {
    // Strict on age, inclusive on reminders: a message created exactly at the cutoff is kept,
    // while a reminder due exactly at now no longer protects one.
    if (m.createdAt < cutoff && !m.isStarred && (!m.reminderAt || *m.reminderAt <= now))
      expired.push_back(m.id);
  }
  return expired;
}

bool BroadcastSyncEvents::send_event_authored(const std::string& chat_id,
                                              const std::string& event_id) {
  return events_.send(storage::sync_event_event_authored(chat_id, event_id));
}

}  // namespace vyr_core::storage
