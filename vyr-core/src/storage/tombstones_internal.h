#pragma once
// What the event store's modules share of the graveyards: the steps of a deletion for a
// caller that already holds the chat's lock.

#include "errors.h"
#include "records/chat_event.h"
#include "storage/chat_log.h"
#include "storage/eventlog.h"

namespace vyr_core::storage::detail {

// event_log_record_chat_tombstone for a caller that holds the chat's lock.
Result<bool> record_chat_tombstone_locked(EventLog& log, const ChatEventWire& event);

}  // namespace vyr_core::storage::detail
