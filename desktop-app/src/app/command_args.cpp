/*
 * Describes each command of the page as data and turns one call's JSON text into typed values by
 * that description. The text is parsed once into buffered content; the command's argument
 * definitions are then walked in table order, and each value found is checked and stored as the
 * variant alternative its ArgType stands for. Optional arguments that are null or absent get an
 * empty optional instead. The first argument that fails ends the reading, and its message is
 * wrapped with the key and the command name. The table is built on first use and not changed
 * afterwards, so views and pointers into it can be kept.
 */
#include "app/command_args.h"

#include <limits>

#include <fmt/format.h>

#include "json/codec.h"
#include "json/read.h"
#include "json/value.h"

namespace vyr_desktop {
namespace {

namespace json = vyr_core::json;
using enum ArgType;
using json::Content;
using json::Kind;

// The order of the arguments in an entry is the order in which they are read, so it decides which
// of several bad arguments is reported. Keys that an entry does not list are not looked up, so
// extra keys in a call pass unnoticed. Names and keys are views of string literals and need no
// owner.
std::vector<CommandDef> build_table() {
  auto cmd = [](std::string_view name, std::vector<ArgDef> args = {}) {
    return CommandDef{name, std::move(args)};
  };
  auto with_app = [](CommandDef def) {
    def.takes_app = true;
    return def;
  };
  const ArgDef chat{"chatId", kText};
  const ArgDef message{"messageId", kText};
  const ArgDef reply{"replyToId", kOptText};
  const ArgDef hash{"hash", kText};
  const ArgDef media{"mediaType", kText};
  std::vector<CommandDef> t = {
      cmd("list_chats"),
      cmd("get_chat", {chat, {"newest", kOptCount}, {"around", kOptText}}),
      cmd("author_send_text", {chat, {"text", kText}, reply}),
      cmd("author_send_message", {chat, {"content", kBlockList}, reply}),
      cmd("author_send_checklist", {chat, {"items", kTextList}, reply}),
      cmd("author_send_image", {chat, {"sourcePath", kText}, reply}),
      cmd("author_send_voice", {chat, {"bytesB64", kText}, {"durationMs", kOptInt}, reply}),
      cmd("author_send_file", {chat, {"sourcePath", kText}, {"displayName", kText}, reply}),
      cmd("author_edit_text", {chat, message, {"blocks", kBlockList}}),
      cmd("author_toggle_star", {chat, message}),
      cmd("author_toggle_reaction", {chat, message, {"emoji", kText}}),
      cmd("author_set_reminder", {chat, message, {"reminderAt", kOptInt}}),
      cmd("author_toggle_checklist_item", {chat, message, {"itemId", kText}}),
      cmd("author_toggle_text_checklist_block", {chat, message, {"blockIndex", kIndex}}),
      cmd("author_delete_message", {chat, message}),
      cmd("author_create_chat", {{"name", kText}, {"profileId", kText}, {"profileName", kText}}),
      cmd("author_update_chat_meta", {chat,
                                      {"name", kOptText},
                                      {"isPinned", kOptFlag},
                                      {"isArchived", kOptFlag},
                                      {"tags", kOptTextList},
                                      {"remoteMessagesOnLeft", kOptFlag},
                                      {"retentionDays", kOptCount}}),
      cmd("author_set_chat_avatar", {chat, {"sourcePath", kText}}),
      cmd("author_set_chat_background", {chat, {"sourcePath", kText}}),
      cmd("author_clear_chat_avatar", {chat}),
      cmd("author_clear_chat_background", {chat}),
      cmd("author_delete_chat", {chat}),
      cmd("protect_chat", {chat, {"pin", kText}}),
      cmd("unlock_chat", {chat, {"pin", kText}}),
      cmd("lock_chat", {chat}),
      cmd("change_chat_pin", {chat, {"oldPin", kText}, {"newPin", kText}}),
      cmd("get_settings"),
      cmd("update_settings", {{"settings", kSettings}}),
      cmd("get_desktop_prefs"),
      cmd("update_desktop_prefs", {{"prefs", kPrefs}}),
      cmd("get_update_support"),
      cmd("author_transcribe_voice", {chat, message}),
      cmd("transcription_status"),
      with_app(cmd("transcription_setup")),
      with_app(cmd("transcription_select_model", {{"modelId", kText}})),
      with_app(cmd("transcription_download_model")),
      cmd("transcription_delete_model"),
      cmd("transcription_remove_unused_models"),
      cmd("transcription_open_folder"),
      cmd("list_pairings"),
      cmd("create_pairing", {{"label", kText}}),
      cmd("replace_pairing", {{"id", kText}}),
      cmd("delete_pairing", {{"id", kText}}),
      cmd("pair_accept", {{"sessionId", kText}, {"label", kText}}),
      cmd("pair_reject", {{"sessionId", kText}}),
      cmd("list_pair_attempts"),
      cmd("add_peer", {{"payloadJson", kText}}),
      cmd("list_peers"),
      cmd("delete_peer", {{"id", kText}}),
      cmd("set_peer_enabled", {{"id", kText}, {"enabled", kFlag}}),
      cmd("list_lan_ips"),
      cmd("set_advertised_host", {{"host", kText}}),
      cmd("get_advertised_host"),
      cmd("get_device_identity"),
      cmd("get_server_status"),
      cmd("force_full_resync"),
      cmd("read_blob", {hash, media}),
      cmd("blob_exists", {hash, media}),
      cmd("blob_evicted", {hash, media}),
      cmd("evict_blob", {hash, media}),
      cmd("save_blob", {hash, media, {"dest", kText}}),
      cmd("download_blob_anyway", {hash, media}),
      cmd("cancel_blob_download", {hash, media}),
      cmd("image_view", {hash}),
      cmd("save_image", {hash, {"dest", kText}}),
      with_app(cmd("copy_image", {hash})),
      cmd("collect_unused_blobs", {{"dryRun", kFlag}}),
      cmd("scrub_deleted_message_content"),
      cmd("apply_chat_retention"),
      cmd("purge_chat_tombstones"),
      cmd("export_backup", {{"destPath", kText}}),
      cmd("import_backup", {{"srcPath", kText}}),
      cmd("run_automatic_backup"),
  };
  // Found by name after the table is built, so renaming the entry above without this string would
  // leave takes_state at its default of true.
  for (auto& def : t) {
    if (def.name == "list_lan_ips") def.takes_state = false;
  }
  return t;
}

// The value as the reader's messages name it.
std::string describe(const Content& v) {
  // Scalars are quoted with their value, while arrays and objects are only named by their shape,
  // so a message does not carry their contents.
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Kind::kU64:
      return fmt::format("integer `{}`", v.as_u64());
    case Kind::kI64:
      return fmt::format("integer `{}`", v.as_i64());
    case Kind::kDouble:
      return fmt::format("floating point `{}`", v.as_double());
    case Kind::kString:
      return fmt::format("string \"{}\"", v.as_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

// Returns the bare error, which converts to an expected of any value type with a string error, so
// the list reader and the value reader can both return it directly. The number 5 given for a text
// reads: invalid type: integer `5`, expected a string.
std::unexpected<std::string> type_error(const Content& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

using Read = std::expected<ArgValue, std::string>;

// Stops at the first item that is not a string. Null has no special meaning inside a list: ["a",
// null] is refused with "invalid type: null, expected a string". An empty array gives an empty
// list, which an optional argument keeps distinct from no list.
std::expected<std::vector<std::string>, std::string> read_text_list(const Content& v) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return type_error(item, "a string");
    out.push_back(item.as_string());
  }
  return out;
}

// The record's own reader judges the fields; only its rendered message is kept, so that the caller
// can wrap it like the other errors.
template <class T>
Read read_record(const Content& v) {
  auto record = json::from_content<T>(v);
  if (!record) return std::unexpected(record.error().render());
  return ArgValue(std::move(*record));
}

// A present, non-null value of the argument's type.
Read read_present(ArgType type, const Content& v) {
  // Required and optional forms share one check but store different alternatives, such as
  // std::string against std::optional<std::string>. CommandArgs::get asks for the exact
  // alternative, so a value stored in the wrong form would make std::get throw there.
  switch (type) {
    case kText:
    case kOptText:
      if (!v.is_string()) return type_error(v, "a string");
      if (type == kText) return ArgValue(v.as_string());
      return ArgValue(std::optional<std::string>(v.as_string()));
    case kOptInt:
      if (v.kind() == Kind::kI64) return ArgValue(std::optional<std::int64_t>(v.as_i64()));
      // The range is checked before the cast, so the cast cannot change the value:
      // 9223372036854775807 is accepted, and one more falls to the "invalid value" message below.
      if (v.kind() == Kind::kU64 && v.as_u64() <= std::numeric_limits<std::int64_t>::max()) {
        return ArgValue(std::optional<std::int64_t>(static_cast<std::int64_t>(v.as_u64())));
      }
      if (v.kind() == Kind::kU64) {
        return std::unexpected(fmt::format("invalid value: {}, expected i64", describe(v)));
      }
      return type_error(v, "i64");
    case kOptCount:
      // 4294967295 is the largest count accepted; 4294967296 would be cut to 0 by the cast without
      // this check.
      if (v.kind() == Kind::kU64 && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
        return ArgValue(std::optional<std::uint32_t>(static_cast<std::uint32_t>(v.as_u64())));
      }
      // An integer outside the range is an invalid value, whereas another kind, a floating point
      // number included, is an invalid type.
      if (v.kind() == Kind::kU64 || v.kind() == Kind::kI64) {
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
      }
      return type_error(v, "u32");
    case kOptFlag:
    case kFlag:
      if (!v.is_bool()) return type_error(v, "a boolean");
      if (type == kFlag) return ArgValue(v.as_bool());
      return ArgValue(std::optional<bool>(v.as_bool()));
    case kIndex:
      if (v.kind() == Kind::kU64) return ArgValue(v.as_u64());
      // Signed content is refused whatever its value, so a negative index cannot wrap into a huge
      // unsigned one.
      if (v.kind() == Kind::kI64) {
        return std::unexpected(fmt::format("invalid value: {}, expected u64", describe(v)));
      }
      return type_error(v, "u64");
    case kOptTextList:
    case kTextList: {
      auto list = read_text_list(v);
      if (!list) return std::unexpected(std::move(list.error()));
      if (type == kTextList) return ArgValue(std::move(*list));
      return ArgValue(std::optional<std::vector<std::string>>(std::move(*list)));
    }
    case kBlockList:
      return read_record<std::vector<vyr_core::RichTextBlock>>(v);
    case kSettings:
      return read_record<vyr_core::AppSettings>(v);
    case kPrefs:
      return read_record<vyr_core::DesktopPrefs>(v);
  }
  // Each ArgType returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return type_error(v, "a value");
}

// Must agree with none_of: an optional type left out here would have its null or absence treated
// as an error.
bool optional_type(ArgType type) {
  return type == kOptText || type == kOptInt || type == kOptCount || type == kOptFlag ||
         type == kOptTextList;
}

// The empty optional still carries its type, so a command can fetch an omitted argument with the
// same get<T> as a given one. Call it only for types that optional_type accepts, since the default
// branch hands an empty text list to whatever remains.
ArgValue none_of(ArgType type) {
  switch (type) {
    case kOptText:
      return std::optional<std::string>();
    case kOptInt:
      return std::optional<std::int64_t>();
    case kOptCount:
      return std::optional<std::uint32_t>();
    case kOptFlag:
      return std::optional<bool>();
    default:
      return std::optional<std::vector<std::string>>();
  }
}

// For get_chat with a number as chatId the whole text is: invalid args `chatId` for command
// `get_chat`: invalid type: integer `5`, expected a string.
std::unexpected<std::string> invalid(const CommandDef& def, const ArgDef& arg,
                                     std::string_view why) {
  return std::unexpected(
      fmt::format("invalid args `{}` for command `{}`: {}", arg.key, def.name, why));
}

}  // namespace

std::span<const CommandDef> command_table() {
  // A function-local static is initialised once even when threads race for the first call. The
  // spans and the pointers from find_command refer to its storage, so it must stay unmodified.
  static const std::vector<CommandDef> table = build_table();
  return table;
}

const CommandDef* find_command(std::string_view name) {
  for (const auto& def : command_table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// On success the result holds one entry for each argument of the table, omitted optional ones
// included; CommandArgs::get relies on this, as it aborts on a key it does not find.
std::expected<CommandArgs, std::string> read_command_args(const CommandDef& def,
                                                          std::string_view args_json,
                                                          bool bytes_payload) {
  CommandArgs out;
  // A command without arguments accepts whatever was sent, even a bytes payload or malformed JSON,
  // because nothing is parsed.
  if (def.args.empty()) return out;
  const ArgDef& first = def.args.front();
  // Failures that concern the whole payload are blamed on the first argument, as the message
  // format needs a key. This relies on the return above, which ensures there is one.
  if (bytes_payload) {
    return invalid(def, first,
                   fmt::format("command {} expected a value for key {} but the IPC call used a "
                               "bytes payload",
                               def.name, first.key));
  }
  // Empty text counts as an empty object, so the call fails with the name of its first required
  // key rather than with a parse error.
  auto parsed = json::parse_json_content(args_json.empty() ? "{}" : args_json);
  if (!parsed) return invalid(def, first, parsed.error().render());
  if (!parsed->is_object()) return invalid(def, first, type_error(*parsed, "a map").error());
  for (const auto& arg : def.args) {
    const Content* v = parsed->find(arg.key);
    // Null and absent are the same for an optional argument. For a required one they differ:
    // absence is reported as a missing key here, while null goes on to read_present and is refused
    // there as an invalid type. Past this block the pointer is therefore not null.
    if (v == nullptr || v->is_null()) {
      if (optional_type(arg.type)) {
        out.add(arg.key, none_of(arg.type));
        continue;
      }
      if (v == nullptr) {
        return invalid(def, arg,
                       fmt::format("command {} missing required key {}", def.name, arg.key));
      }
    }
    auto value = read_present(arg.type, *v);
    if (!value) return invalid(def, arg, value.error());
    // The key stored is the table's view, not one into the call's text, so the result may outlive
    // args_json.
    out.add(arg.key, std::move(*value));
  }
  return out;
}

}  // namespace vyr_desktop
