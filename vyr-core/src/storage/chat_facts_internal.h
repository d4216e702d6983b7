#pragma once
// The event store's side of the kept chat facts (chat_facts.h): the append's update.

#include <filesystem>
#include <string_view>

#include "chat_event.h"

namespace vyr_core::storage::detail {

// Called by an append once `line` (the event's text with its line feed) is written to the
// log at `path`, under the chat's lock: the kept facts take the event in when nothing but
// that line came between them and the log as it is now, and are dropped otherwise (then
// learnt again on the next call).
void chat_facts_note_append(const std::filesystem::path& path, const ChatEventWire& event,
                            std::string_view line);

}  // namespace vyr_core::storage::detail
