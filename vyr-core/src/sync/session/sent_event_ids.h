#pragma once
// The identifiers of the events a session has sent, so that an event both read by the
// catch-up and heard on the local bus goes out once. A catch-up of the whole store puts
// every identifier here, so it is the store's own compact set: identifiers in the form
// this system writes are held as their 16 bytes, any other text as itself, and no two
// texts share an entry.

#include "storage/event_ids.h"

namespace vyr_core::sync {

using SentEventIds = storage::EventIdSet;

}  // namespace vyr_core::sync
