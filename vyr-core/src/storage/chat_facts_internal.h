#pragma once
// The event store's side of the kept chat facts (chat_facts.h): the append's update.

#include <filesystem>
#include <span>
#include <string_view>

#include "records/chat_event.h"

namespace vyr_core::storage::detail {

// Called by an append once `lines` (the events' texts, each with its line feed, in order)
// are written to the log at `path`, under the chat's lock: the kept facts take the events
// in when nothing but those lines came between them and the log as it is now, and are
// dropped otherwise (then learnt again on the next call).
void chat_facts_note_append(const std::filesystem::path& path,
                            std::span<const ChatEventWire* const> events, std::string_view lines);

}  // namespace vyr_core::storage::detail
