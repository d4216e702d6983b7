// Reading chats, and creating, changing and deleting them.
#include <algorithm>
#include <optional>
#include <vector>

#include "commands/command_support.h"
#include "json/codec.h"
#include "profile/data_dir.h"
#include "storage/eventlog.h"
#include "storage/materialize.h"
#include "storage/stored_chat.h"
#include "sync/blobs/blob.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_desktop {

namespace {

// One chat of the chat list.
struct ChatSummary {
  std::string id;
  std::string name;
  // A reference in the form store_picture builds: the prefix avatar, a slash, the blob's hash and
  // .jpg.
  std::optional<std::string> avatarFile;
  std::int64_t createdAt = 0;
  bool isPinned = false;
  bool isArchived = false;
  bool isProtected = false;
  std::vector<std::string> tags;
  // When this is empty, the sort in list_chats takes it as 0, which puts the chat behind the dated
  // ones of its group.
  std::optional<std::int64_t> lastMessageAt;
  std::optional<std::string> lastMessagePreview;
  std::uint64_t messageCount = 0;
  std::optional<std::string> bubbleColor;
  bool bubbleGradient = false;
  bool hideName = false;
  std::string profileId;
  std::string profileName;
};

}  // namespace
}  // namespace vyr_desktop

namespace vyr_desktop {
namespace {

// Gives the JSON key of each field to vc::json::write, which picks this function by its Tag
// argument. A field added to the struct reaches the page only once it is listed here as well.
constexpr auto json_record(vc::json::Tag<ChatSummary>) {
  using S = ChatSummary;
  namespace j = vc::json;
  return j::record<S>(
      "ChatSummary", j::required("id", &S::id), j::required("name", &S::name),
      j::optional("avatarFile", &S::avatarFile), j::required("createdAt", &S::createdAt),
      j::required("isPinned", &S::isPinned), j::required("isArchived", &S::isArchived),
      j::required("isProtected", &S::isProtected), j::required("tags", &S::tags),
      j::optional("lastMessageAt", &S::lastMessageAt),
      j::optional("lastMessagePreview", &S::lastMessagePreview),
      j::required("messageCount", &S::messageCount), j::optional("bubbleColor", &S::bubbleColor),
      j::required("bubbleGradient", &S::bubbleGradient), j::required("hideName", &S::hideName),
      j::required("profileId", &S::profileId), j::required("profileName", &S::profileName));
}

// Takes the view by value and moves the strings out of it, so the caller gives the view up. The
// messages are dropped with it, and only their number is kept.
ChatSummary summary_of(vc::storage::ChatView view) {
  auto& m = view.metadata;
  return ChatSummary{.id = std::move(m.id),
                     .name = std::move(m.name),
                     .avatarFile = std::move(m.avatarFile),
                     .createdAt = m.createdAt,
                     .isPinned = m.isPinned,
                     .isArchived = m.isArchived,
                     .isProtected = m.isProtected,
                     .tags = std::move(m.tags),
                     .lastMessageAt = view.lastMessageAt,
                     .lastMessagePreview = std::move(view.lastMessagePreview),
                     .messageCount = view.messages.size(),
                     .bubbleColor = std::move(m.bubbleColor),
                     .bubbleGradient = m.bubbleGradient,
                     .hideName = m.hideName,
                     .profileId = std::move(view.profileId),
                     .profileName = std::move(view.profileName)};
}

// Builds the chat list in three steps: the ids are read from the log, the events of each chat are
// folded into a summary, and the summaries are sorted. A chat whose events give no view is left
// out without an error.
CommandOutcome list_chats(const std::shared_ptr<AppState>& state, const CommandArgs&,
                          const boost::asio::any_io_executor&) {
  auto ids = vc::storage::event_log_list_chat_ids(*state->event_log);
  if (!ids) return outcome_error(ids.error());
  // One slot for each id, filled by index, so the summaries follow the order of the ids whatever
  // order the chats are read in. A slot left empty marks a chat that gave no view.
  std::vector<std::optional<ChatSummary>> folded(ids->size());
  auto read = vc::storage::event_log_read_chats(
      *state->event_log, *ids, [&](std::size_t i, std::vector<vc::ChatEventWire> events) {
        // The keystore is not asked here, unlike in get_chat, so a summary holds only what can be
        // folded without a key.
        if (auto view = vc::storage::materialize_chat_locked(std::move(events)))
          folded[i] = summary_of(std::move(*view));
      });
  // A failed read fails the whole list, even when some of the slots are filled already.
  if (!read) return outcome_error(read.error());
  std::vector<ChatSummary> summaries;
  summaries.reserve(ids->size());
  for (std::optional<ChatSummary>& summary : folded)
    if (summary) summaries.push_back(std::move(*summary));
  // The sort is stable, so chats that tie on all three tests keep the order in which their ids
  // came.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const ChatSummary& a, const ChatSummary& b) {
                     // Pinned chats come first, then the latest message decides, then the later
                     // creation. A pinned chat whose last message is at 500 thus stands before an
                     // unpinned one at 900.
                     if (a.isPinned != b.isPinned) return a.isPinned;
                     auto la = a.lastMessageAt.value_or(0), lb = b.lastMessageAt.value_or(0);
                     if (la != lb) return la > lb;
                     return a.createdAt > b.createdAt;
                   });
  std::string out;
  vc::json::write(summaries, out);
  return out;
}

// The chat with only its newest messages: what the page draws first when it opens a long
// chat, before the whole chat has crossed into it. `olderMessages` counts the messages
// left out before them; the other keys are the whole chat's. Read around a message, the
// messages are those around it, and `newerMessages` counts the ones left out after them.
struct NewestOfChat {
  vc::ChatMetadata metadata;
  std::vector<vc::Message> messages;
  std::optional<std::int64_t> lastMessageAt;
  std::optional<std::string> lastMessagePreview;
  bool isUnlocked = false;
  std::string profileId;
  std::string profileName;
  std::uint64_t olderMessages = 0;
  // No value means that the newest messages were read. A value of 0 is different: the chat was
  // read around a message, and nothing lies after the part returned.
  std::optional<std::uint64_t> newerMessages;
};

// The key newerMessages is left out of the JSON altogether when it has no value, so a plain read
// of the newest messages does not show it.
constexpr auto json_record(vc::json::Tag<NewestOfChat>) {
  using V = NewestOfChat;
  namespace j = vc::json;
  return j::record<V>(
      "NewestOfChat", j::required("metadata", &V::metadata), j::required("messages", &V::messages),
      j::optional("lastMessageAt", &V::lastMessageAt),
      j::optional("lastMessagePreview", &V::lastMessagePreview),
      j::required("isUnlocked", &V::isUnlocked), j::required("profileId", &V::profileId),
      j::required("profileName", &V::profileName), j::required("olderMessages", &V::olderMessages),
      j::optional("newerMessages", &V::newerMessages).omit_when_empty());
}

// `count` messages of the chat: the newest, or, when `around` names one of its messages,
// those with that message in their middle (moved in from either end of the chat).
NewestOfChat part_of(const vc::storage::ChatView& view, std::size_t count,
                     const std::optional<std::string>& around) {
  // The number kept is capped by the length of the chat, which keeps the range below inside the
  // messages. Asking for 50 of a chat of 8 gives all 8, with 0 older ones.
  const std::size_t total = view.messages.size(), kept = std::min(count, total);
  std::size_t older = total - kept;
  std::optional<std::uint64_t> newer;
  if (around) {
    auto at = std::ranges::find(view.messages, *around, &vc::Message::id);
    // An id that is not in the chat is no error: the newest messages are returned, and newer stays
    // empty.
    if (at != view.messages.end()) {
      const auto target = static_cast<std::size_t>(at - view.messages.begin());
      // Half of the kept messages go before the target. The inner min keeps the unsigned
      // subtraction from going below zero, the outer one keeps the part from running past the end.
      // With 100 messages and 20 kept, target 50 gives 40 older and 40 newer, target 3 gives 0 and
      // 80, and target 95 gives 80 and 0.
      older = std::min(total - kept, target - std::min(target, kept / 2));
      newer = total - older - kept;
    }
  }
  const auto first = view.messages.begin() + static_cast<std::ptrdiff_t>(older);
  // These are copies, because the view belongs to the caller and stays as it is. Only the kept
  // messages are copied, so the cost follows the count asked for, not the length of the chat.
  return NewestOfChat{
      .metadata = view.metadata,
      .messages = std::vector<vc::Message>(first, first + static_cast<std::ptrdiff_t>(kept)),
      .lastMessageAt = view.lastMessageAt,
      .lastMessagePreview = view.lastMessagePreview,
      .isUnlocked = view.isUnlocked,
      .profileId = view.profileId,
      .profileName = view.profileName,
      .olderMessages = older,
      .newerMessages = newer};
}

CommandOutcome get_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                        const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  // What the keystore answers is handed on without a check, so a missing key does not end the
  // command at this point.
  auto key = vc::storage::protection_keystore_get(*state->keystore, chat_id);
  // Folded as the log is read, and kept: the page's read of the newest messages and its
  // read of the whole chat after it fold the chat once.
  auto view = vc::storage::read_stored_chat_view(*state->event_log, chat_id, key);
  if (!view) return outcome_error(view.error());
  // The read went well but gave no view of the chat, which is answered with null and not with an
  // error.
  if (!*view) return outcome_null();
  std::string out;
  // The argument around has an effect only together with newest; without newest the whole view is
  // written.
  if (auto newest = args.get<std::optional<std::uint32_t>>("newest"))
    vc::json::write(part_of(**view, *newest, args.get<std::optional<std::string>>("around")), out);
  else
    vc::json::write(**view, out);
  return out;
}

// Records a chat's whole changed record.
CommandOutcome record_metadata(const AppState& state, std::string_view chat_id,
                               const vc::ChatMetadata& metadata) {
  StateRecorder recorder(state);
  // The event carries the full metadata, not just the change. A caller must therefore start from
  // load_chat_metadata and alter only its own fields, or the event would record the others as
  // blank.
  auto recorded = vc::storage::record_local_event_in_chat(
      recorder.get(), state.device_id, chat_id, vc::ChatEventKind::ChatMetadataChanged,
      vc::chat_metadata_to_json_value(metadata));
  if (!recorded) return outcome_error(recorded.error());
  return outcome_null();
}

// An empty id would pass, since all_of holds for no characters; author_create_chat asks only when
// the id is set.
bool valid_profile_id(std::string_view id) {
  if (id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A chat comes into being with its first metadata event under a new id; no other event is recorded
// here. The answer is that id, which the page needs for further commands.
CommandOutcome author_create_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                  const boost::asio::any_io_executor&) {
  auto name = vc::trim_white_space(args.get<std::string>("name"));
  if (name.empty()) return outcome_error("name cannot be empty");
  auto profile_id = vc::trim_white_space(args.get<std::string>("profileId"));
  auto profile_name = vc::trim_white_space(args.get<std::string>("profileName"));
  // Comparing the two tests refuses just the mixed cases: an ID of "p1" with a blank name gives
  // false != true. Both were trimmed before, so spaces alone count as empty.
  if (profile_id.empty() != profile_name.empty())
    return outcome_error("profile ID and name must either both be empty or both be set");
  if (!profile_id.empty() && !valid_profile_id(profile_id))
    return outcome_error("invalid profile ID");
  // The size is in bytes, not letters: a name of 60 letters that take two bytes each just fits
  // into the 120.
  if (profile_name.size() > 120) return outcome_error("profile name is too long");
  vc::ChatMetadata metadata{.id = vc::new_uuid_v4(), .name = std::string(name)};
  metadata.createdAt = vc::now_unix_ms();
  StateRecorder recorder(*state);
  // The profile travels beside the metadata, as arguments of the event; a ChatView likewise keeps
  // it outside its metadata.
  auto recorded = vc::storage::record_local_event(
      recorder.get(), state->device_id, metadata.id, vc::ChatEventKind::ChatMetadataChanged,
      vc::chat_metadata_to_json_value(metadata), profile_id, profile_name);
  if (!recorded) return outcome_error(recorded.error());
  return outcome_string(metadata.id);
}

// Changes only what the page has sent: an argument left out keeps the value loaded from the log.
// The changes gather in one copy that is recorded at the end, so a blank name returns before
// anything is written. A call without changes still records an event.
CommandOutcome author_update_chat_meta(const std::shared_ptr<AppState>& state,
                                       const CommandArgs& args,
                                       const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  auto metadata = load_chat_metadata(*state->event_log, chat_id);
  if (!metadata) return outcome_error(metadata.error());
  if (const auto& name = args.get<std::optional<std::string>>("name")) {
    auto trimmed = vc::trim_white_space(*name);
    if (trimmed.empty()) return outcome_error("name cannot be empty");
    metadata->name = std::string(trimmed);
  }
  if (auto v = args.get<std::optional<bool>>("isPinned")) metadata->isPinned = *v;
  if (auto v = args.get<std::optional<bool>>("isArchived")) metadata->isArchived = *v;
  if (const auto& tags = args.get<std::optional<std::vector<std::string>>>("tags")) {
    // The list sent replaces the old one. Tags are trimmed and blank ones dropped, so " a " and "
    // " leave just "a"; an empty list removes all tags, and duplicates stay.
    metadata->tags.clear();
    for (const auto& tag : *tags) {
      auto trimmed = vc::trim_white_space(tag);
      if (!trimmed.empty()) metadata->tags.emplace_back(trimmed);
    }
  }
  if (auto v = args.get<std::optional<bool>>("remoteMessagesOnLeft"))
    metadata->remoteMessagesOnLeft = *v;
  if (auto days = args.get<std::optional<std::uint32_t>>("retentionDays")) {
    // Values from 1 to 3650 set the retention, and others, such as 0 or 4000, remove it. The page
    // needs such a value to turn retention off, since leaving the argument out keeps the old
    // setting.
    if (*days >= 1 && *days <= 3650)
      metadata->retentionDays = *days;
    else
      metadata->retentionDays.reset();
  }
  return record_metadata(*state, chat_id, *metadata);
}

// Stores a picture chosen by the page; its blob reference under `prefix`.
vc::Result<std::string> store_picture(const AppState& state, const std::string& source,
                                      std::string_view prefix) {
  // The file is read whole, because the hash that names the blob is taken over all its bytes.
  auto bytes = read_source_file(source);
  if (!bytes) return vc::fail("read source: {}", bytes.error().message());
  if (bytes->empty()) return vc::fail("empty image file");
  auto hash = vc::sync::sha256_hex(*bytes);
  if (!hash) return vc::fail("persist blob: {}", hash.error().message());
  // Stored under the hash of its content, so choosing the same picture again leads to the same
  // name.
  if (auto put = vc::sync::blob_store_put_bytes(state.blob_store, *hash, "image", *bytes); !put)
    return vc::fail("persist blob: {}", put.error().message());
  // The ending is .jpg whatever the format of the picture, which is not looked at here; it is the
  // ending the store uses for the media type "image".
  return fmt::format("{}/{}.jpg", prefix, *hash);
}

// The field is a template argument, so avatar and background share these steps. Their order
// matters: a chat whose metadata cannot be loaded fails before a blob is stored, and the blob is
// stored before the event that names it, so no event is recorded for a picture that could not be
// put.
template <std::optional<std::string> vc::ChatMetadata::*Field>
CommandOutcome set_picture(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                           std::string_view prefix) {
  const auto& chat_id = args.get<std::string>("chatId");
  auto metadata = load_chat_metadata(*state->event_log, chat_id);
  if (!metadata) return outcome_error(metadata.error());
  auto reference = store_picture(*state, args.get<std::string>("sourcePath"), prefix);
  if (!reference) return outcome_error(reference.error());
  (*metadata).*Field = std::move(*reference);
  // If this fails, the blob stays in the store although the chat does not name it.
  return record_metadata(*state, chat_id, *metadata);
}

CommandOutcome author_set_chat_avatar(const std::shared_ptr<AppState>& state,
                                      const CommandArgs& args,
                                      const boost::asio::any_io_executor&) {
  return set_picture<&vc::ChatMetadata::avatarFile>(state, args, "avatar");
}

CommandOutcome author_set_chat_background(const std::shared_ptr<AppState>& state,
                                          const CommandArgs& args,
                                          const boost::asio::any_io_executor&) {
  return set_picture<&vc::ChatMetadata::backgroundFile>(state, args, "background");
}

// Removes the reference and not the blob: unlike author_delete_chat, this schedules no collection.
// Clearing a field that is already empty succeeds and records an event too.
template <std::optional<std::string> vc::ChatMetadata::*Field>
CommandOutcome clear_picture(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                             const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  auto metadata = load_chat_metadata(*state->event_log, chat_id);
  if (!metadata) return outcome_error(metadata.error());
  ((*metadata).*Field).reset();
  return record_metadata(*state, chat_id, *metadata);
}

CommandOutcome author_delete_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                  const boost::asio::any_io_executor& ex) {
  const auto& chat_id = args.get<std::string>("chatId");
  // The metadata is not used further. Loading it makes sure that no tombstone is recorded for a
  // chat whose metadata cannot be read.
  if (auto metadata = load_chat_metadata(*state->event_log, chat_id); !metadata)
    return outcome_error(metadata.error());
  auto payload = vc::json::Value::object();
  payload.put("chatId", chat_id);
  StateRecorder recorder(*state);
  auto recorded = vc::storage::record_local_event_in_chat(recorder.get(), state->device_id, chat_id,
                                                          vc::ChatEventKind::ChatTombstoned,
                                                          std::move(payload));
  if (!recorded) return outcome_error(recorded.error());
  std::vector<vc::ChatEventWire> only{*recorded};
  // The tombstone just recorded becomes the chat's only event, which drops the messages but keeps
  // the fact of the deletion. An error here comes after the tombstone was recorded, so it does not
  // mean that nothing has changed.
  if (auto replaced = vc::storage::event_log_replace_chat(*state->event_log, chat_id, only);
      !replaced)
    return outcome_error(replaced.error());
  // This must follow the replacement: while the old events are in the log, they still name the
  // chat's blobs, and a collection would keep them. It is also the one use of the executor among
  // the commands here.
  schedule_blob_gc(state, ex);
  return outcome_null();
}

}  // namespace

// The template run_inline_command makes a registry handler out of a plain function that takes the
// state, the arguments and an executor.
void register_chat_read_commands(CommandRegistry& registry) {
  registry.add("list_chats", run_inline_command<list_chats>);
  registry.add("get_chat", run_inline_command<get_chat>);
}

// The two clear commands are the same template with a different field, so a further picture field
// would need only its own registration here.
void register_chat_meta_commands(CommandRegistry& registry) {
  registry.add("author_create_chat", run_inline_command<author_create_chat>);
  registry.add("author_update_chat_meta", run_inline_command<author_update_chat_meta>);
  registry.add("author_set_chat_avatar", run_inline_command<author_set_chat_avatar>);
  registry.add("author_set_chat_background", run_inline_command<author_set_chat_background>);
  registry.add("author_clear_chat_avatar",
               run_inline_command<clear_picture<&vc::ChatMetadata::avatarFile>>);
  registry.add("author_clear_chat_background",
               run_inline_command<clear_picture<&vc::ChatMetadata::backgroundFile>>);
  registry.add("author_delete_chat", run_inline_command<author_delete_chat>);
}

}  // namespace vyr_desktop
