#pragma once
// The greatest clock stamp already stored, which seeds a process's clock so that every
// stamp it issues sorts after everything in its logs.

#include <optional>

#include "records/hlc.h"

namespace vyr_core::storage {

class EventLog;

// The greatest of every chat log's latest stamp; chats without events and chats whose log
// cannot be read are skipped, of equal stamps the first found is kept. None when the chats
// cannot be listed or none has a stamp. Reads every log: blocking file work.
std::optional<HlcTimestamp> highest_stored_hlc(EventLog& log);

}  // namespace vyr_core::storage
