// Sending messages of every kind, changing them and deleting them.
#include <algorithm>

#include "commands/command_support.h"
#include "profile/data_dir.h"
#include "storage/authoring.h"
#include "storage/recording.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_transfer.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_desktop {

namespace {

using vc::Message;
using vc::MessageType;

// A new message of the state's device, made now; the reply fields come later.
Message new_message(const AppState& state, std::string_view chat_id, MessageType type) {
  // editedAt is left unset here; change_message sets it on a later change.
  Message m;
  m.id = vc::new_uuid_v4();
  m.chatId = std::string(chat_id);
  m.createdAt = vc::now_unix_ms();
  m.type = type;
  m.authorDeviceId = state.device_id;
  return m;
}

vc::RichTextBlock paragraph(vc::RichTextSpan span) {
  return vc::RichTextBlock{.type = vc::BlockType::Paragraph, .spans = {std::move(span)}};
}

// Fills the reply fields and records the new message.
vc::Result<> send(const AppState& state, const CommandArgs& args, Message message) {
  // The reply fields are filled before recording because the event carries the whole message. A
  // blank replyToId counts as no reply, and an unknown id is kept without a preview or time.
  const auto& chat_id = args.get<std::string>("chatId");
  message = attach_reply_to_new_message(state, chat_id, std::move(message),
                                        args.get<std::optional<std::string>>("replyToId"));
  return author_message_event(state, chat_id, vc::ChatEventKind::MessageCreated, message);
}

CommandOutcome null_or_error(const vc::Result<>& done) {
  if (!done) return outcome_error(done.error());
  return outcome_null();
}

CommandOutcome author_send_text(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                const boost::asio::any_io_executor&) {
  // Trimming affects the ends alone, so "  word\n" becomes "word" while a line break between two
  // words stays. The emptiness check comes before the chat is touched, so blank text for an
  // unknown chat still answers "empty message".
  auto text = vc::trim_white_space(args.get<std::string>("text"));
  if (text.empty()) return outcome_error("empty message");
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::Text);
  m.content.push_back(paragraph(vc::RichTextSpan{.text = std::string(text)}));
  return null_or_error(send(*state, args, std::move(m)));
}

CommandOutcome author_send_message(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                   const boost::asio::any_io_executor&) {
  const auto& content = args.get<std::vector<vc::RichTextBlock>>("content");
  // One span with visible text or an inline image is enough, in whichever block it sits. A message
  // without blocks, or whose blocks have no spans, fails too, since any_of over nothing is false.
  bool something = std::any_of(content.begin(), content.end(), [](const vc::RichTextBlock& b) {
    return std::any_of(b.spans.begin(), b.spans.end(), [](const vc::RichTextSpan& s) {
      return !vc::is_blank(s.text) || s.inlineImage.has_value();
    });
  });
  if (!something) return outcome_error("empty message");
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::Text);
  // Stored as sent: blank spans and outer spaces stay, so "Hi " keeps its space, unlike in
  // author_send_text.
  m.content = content;
  return null_or_error(send(*state, args, std::move(m)));
}

CommandOutcome author_send_checklist(const std::shared_ptr<AppState>& state,
                                     const CommandArgs& args, const boost::asio::any_io_executor&) {
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::Checklist);
  for (const auto& item : args.get<std::vector<std::string>>("items")) {
    // Blank entries are dropped rather than refused: "", " a ", "b" gives two items, "a" and "b".
    // Each kept item gets its own id, by which toggle_checklist_item finds it later.
    auto text = vc::trim_white_space(item);
    if (text.empty()) continue;
    m.checklistItems.push_back(
        vc::ChecklistItem{.id = vc::new_uuid_v4(), .text = std::string(text), .checked = false});
  }
  // Checked after the blanks are gone, so a list of spaces is refused like an empty one. Nothing
  // has been recorded at this point.
  if (m.checklistItems.empty()) return outcome_error("checklist has no items");
  return null_or_error(send(*state, args, std::move(m)));
}

// Stores bytes as a blob of `media_type`; its hash.
vc::Result<std::string> persist_blob(const AppState& state, const vc::Bytes& bytes,
                                     std::string_view media_type) {
  // The hash of the content is the blob's name, so sending the same bytes twice refers to one
  // name. Callers store the blob before they record the message, so no recorded message names a
  // blob that failed to store; if recording then fails, the blob stays in the store.
  auto hash = vc::sync::sha256_hex(bytes);
  if (!hash) return vc::fail("persist blob: {}", hash.error().message());
  if (auto put = vc::sync::blob_store_put_bytes(state.blob_store, *hash, media_type, bytes); !put)
    return vc::fail("persist blob: {}", put.error().message());
  return hash;
}

CommandOutcome author_send_image(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                 const boost::asio::any_io_executor&) {
  auto bytes = read_source_file(args.get<std::string>("sourcePath"));
  if (!bytes) return outcome_error(fmt::format("read source: {}", bytes.error().message()));
  // Refused before anything is stored; author_send_file, by contrast, accepts an empty file.
  if (bytes->empty()) return outcome_error("empty image file");
  auto hash = persist_blob(*state, *bytes, "image");
  if (!hash) return outcome_error(hash.error());
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::Image);
  // The image travels as a paragraph with an empty text and an inlineImage. The name ends in .jpg
  // whatever the source was, even a .png; the bytes are stored unchanged.
  m.content.push_back(
      paragraph(vc::RichTextSpan{.inlineImage = fmt::format("images/{}.jpg", *hash)}));
  return null_or_error(send(*state, args, std::move(m)));
}

CommandOutcome author_send_voice(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                 const boost::asio::any_io_executor&) {
  // The decoding is strict: white space inside, missing padding or stray bits before the padding
  // are errors.
  auto bytes = vc::base64_decode(args.get<std::string>("bytesB64"));
  if (!bytes) return outcome_error(fmt::format("bad base64: {}", bytes.error().message()));
  if (bytes->empty()) return outcome_error("empty voice payload");
  auto hash = persist_blob(*state, *bytes, "voice");
  if (!hash) return outcome_error(hash.error());
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::Voice);
  m.voiceFile = fmt::format("voice/{}.m4a", *hash);
  // Taken over without a range check, so a negative duration is stored as given; without one the
  // field stays empty.
  m.voiceDurationMs = args.get<std::optional<std::int64_t>>("durationMs");
  // Copied first, because the message is moved into send() and its id is needed for the answer.
  auto id = m.id;
  if (auto sent = send(*state, args, std::move(m)); !sent) return outcome_error(sent.error());
  return outcome_string(id);
}

CommandOutcome author_send_file(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                const boost::asio::any_io_executor&) {
  std::filesystem::path source(args.get<std::string>("sourcePath"));
  // The check comes before the import opens the path: a FIFO without a writer could otherwise
  // block the command.
  if (auto ok = check_source_file(source); !ok)
    return outcome_error(fmt::format("import file: {}", ok.error().message()));
  auto imported = vc::sync::blob_store_import_file(state->blob_store, source, "file");
  if (!imported) return outcome_error(fmt::format("import file: {}", imported.error().message()));
  std::string name(vc::trim_white_space(args.get<std::string>("displayName")));
  // A blank display name falls back to the last part of the path, but the name has to be valid
  // UTF-8 to go into the message. A path with no last part, or one with other bytes, gives "File".
  if (name.empty()) {
    auto last = source.filename().string();
    name = !last.empty() && vc::utf8_is_valid(last) ? last : "File";
  }
  auto m = new_message(*state, args.get<std::string>("chatId"), MessageType::File);
  m.fileAttachments.push_back(
      vc::FileAttachment{.file = fmt::format("files/{}.bin", imported->hash),
                         .name = std::move(name),
                         .mimeType = std::nullopt,
                         .sizeBytes = static_cast<std::int64_t>(imported->size)});
  return null_or_error(send(*state, args, std::move(m)));
}

// The change of one message: checks it and changes it in place; an error text refuses.
using MessageChange = std::optional<std::string> (*)(Message& m, const CommandArgs& args);

// The change is a template argument, so each instance has the plain signature of a command and can
// be registered directly, with no wrapper around it.
template <MessageChange Change>
CommandOutcome change_message(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                              const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  auto key = vc::storage::protection_keystore_get(*state->keystore, chat_id);
  // The change starts from the message as the log now has it, so repeated toggles build on each
  // other. A deleted message is not found here.
  auto message = vc::storage::load_chat_message(*state->event_log, chat_id,
                                                args.get<std::string>("messageId"), key);
  if (!message) return outcome_error(message.error());
  // A refusal leaves the log as it was, since the change was made to the loaded copy alone.
  if (auto refused = Change(*message, args)) return outcome_error(std::move(*refused));
  // Stars, reactions and reminders set the edit time as well, not just changes of the text.
  message->editedAt = vc::now_unix_ms();
  // The event carries the complete message after the change, not the difference.
  return null_or_error(
      author_message_event(*state, chat_id, vc::ChatEventKind::MessageEdited, *message));
}

std::optional<std::string> toggle_star(Message& m, const CommandArgs&) {
  // Calling this twice restores the star but records two edits, so a repeated call is not
  // harmless.
  m.isStarred = !m.isStarred;
  return std::nullopt;
}

std::optional<std::string> toggle_reaction(Message& m, const CommandArgs& args) {
  // Trimmed before the search, so " A " and "A" are one reaction. Removing and adding again moves
  // it to the end: from A, B, toggling A gives B, and toggling it again gives B, A.
  std::string emoji(vc::trim_white_space(args.get<std::string>("emoji")));
  auto found = std::find(m.reactions.begin(), m.reactions.end(), emoji);
  if (found != m.reactions.end())
    m.reactions.erase(found);
  else
    m.reactions.push_back(std::move(emoji));
  return std::nullopt;
}

std::optional<std::string> set_reminder(Message& m, const CommandArgs& args) {
  // A missing value clears the reminder. The time is not checked, so a negative one is stored.
  m.reminderAt = args.get<std::optional<std::int64_t>>("reminderAt");
  return std::nullopt;
}

std::optional<std::string> toggle_checklist_item(Message& m, const CommandArgs& args) {
  if (m.type != MessageType::Checklist) return "not a checklist message";
  const auto& item_id = args.get<std::string>("itemId");
  for (auto& item : m.checklistItems) {
    if (item.id == item_id) {
      item.checked = !item.checked;
      return std::nullopt;
    }
  }
  return "checklist item not found";
}

std::optional<std::string> toggle_text_checklist_block(Message& m, const CommandArgs& args) {
  if (m.type != MessageType::Text) return "not a text message";
  // The index counts the blocks of the message, not just those with a marker.
  auto index = args.get<std::uint64_t>("blockIndex");
  if (index >= m.content.size()) return "checklist block not found";
  auto& block = m.content[index];
  if (block.spans.empty()) return "checklist marker not found";
  // A marker counts at the very start of the block's first span; one in a later span is not seen.
  auto& text = block.spans.front().text;
  // The size is tested first so that text[3] exists. "[ ]" alone is too short, and "[ ]x" has no
  // space after the marker, so both are refused.
  if (text.size() < 4 || text[3] != ' ') return "checklist marker not found";
  auto marker = std::string_view(text).substr(0, 3);
  // The marker and its replacement are three bytes each, so the rest of the text stays in place.
  // Checking writes a small x, while a capital one is also recognised: "[X] b" becomes "[ ] b".
  if (marker == "[ ]")
    text.replace(0, 3, "[x]");
  else if (marker == "[x]" || marker == "[X]")
    text.replace(0, 3, "[ ]");
  else
    return "checklist marker not found";
  return std::nullopt;
}

std::optional<std::string> edit_text(Message& m, const CommandArgs& args) {
  if (m.type != MessageType::Text) return "only TEXT messages support plaintext edit from desktop";
  // The new blocks replace the whole content; the reactions, star, reminder and reply fields of
  // the loaded message are kept.
  m.content = args.get<std::vector<vc::RichTextBlock>>("blocks");
  return std::nullopt;
}

// The checks made before the message is read.
CommandOutcome author_toggle_reaction(const std::shared_ptr<AppState>& state,
                                      const CommandArgs& args,
                                      const boost::asio::any_io_executor& ex) {
  // This has to stand before change_message, which loads the message first: with a blank emoji the
  // answer is the same whether or not the message exists.
  if (vc::is_blank(args.get<std::string>("emoji"))) return outcome_error("emoji is empty");
  return change_message<toggle_reaction>(state, args, ex);
}

CommandOutcome author_edit_text(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                                const boost::asio::any_io_executor& ex) {
  const auto& blocks = args.get<std::vector<vc::RichTextBlock>>("blocks");
  // Stricter than author_send_message: an inline image does not count, so an edit needs some
  // visible text.
  bool something = std::any_of(blocks.begin(), blocks.end(), [](const vc::RichTextBlock& b) {
    return std::any_of(b.spans.begin(), b.spans.end(),
                       [](const vc::RichTextSpan& s) { return !vc::is_blank(s.text); });
  });
  if (!something) return outcome_error("edit cannot be empty");
  return change_message<edit_text>(state, args, ex);
}

CommandOutcome author_delete_message(const std::shared_ptr<AppState>& state,
                                     const CommandArgs& args,
                                     const boost::asio::any_io_executor& ex) {
  auto payload = vc::json::Value::object();
  payload.put("messageId", args.get<std::string>("messageId"));
  StateRecorder recorder(*state);
  // The event carries just the message id; the content is not loaded. Deleting the same message
  // again is refused here with an error.
  auto recorded = vc::storage::record_local_event_in_chat(
      recorder.get(), state->device_id, args.get<std::string>("chatId"),
      vc::ChatEventKind::MessageTombstoned, std::move(payload));
  if (!recorded) return outcome_error(recorded.error());
  // Reached after the deletion is recorded, so a refused one schedules no collection.
  schedule_blob_gc(state, ex);
  return outcome_null();
}

}  // namespace

// The names are what callers pass to run a command. Changes whose checks need the loaded message
// are registered as change_message itself; those with a check on the arguments alone go through
// their own function first.
void register_authoring_commands(CommandRegistry& registry) {
  registry.add("author_send_text", run_inline_command<author_send_text>);
  registry.add("author_send_message", run_inline_command<author_send_message>);
  registry.add("author_send_checklist", run_inline_command<author_send_checklist>);
  registry.add("author_send_image", run_inline_command<author_send_image>);
  registry.add("author_send_voice", run_inline_command<author_send_voice>);
  registry.add("author_send_file", run_inline_command<author_send_file>);
  registry.add("author_edit_text", run_inline_command<author_edit_text>);
  registry.add("author_toggle_star", run_inline_command<change_message<toggle_star>>);
  registry.add("author_toggle_reaction", run_inline_command<author_toggle_reaction>);
  registry.add("author_set_reminder", run_inline_command<change_message<set_reminder>>);
  registry.add("author_toggle_checklist_item",
               run_inline_command<change_message<toggle_checklist_item>>);
  registry.add("author_toggle_text_checklist_block",
               run_inline_command<change_message<toggle_text_checklist_block>>);
  registry.add("author_delete_message", run_inline_command<author_delete_message>);
}

}  // namespace vyr_desktop
