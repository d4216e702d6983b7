#pragma once
// The arguments of the page's commands: the type of each argument, the table of the 72
// command names with their argument keys, and the reading of one call's arguments into
// typed values.
//
// The arguments are parsed once into buffered content that keeps repeated keys, so that a
// record argument (settings, preferences, blocks) is judged by its own reader, which refuses
// a repeated field. A missing or ill-typed argument rejects the call with
//   invalid args `<key>` for command `<name>`: <reader's message>
// before the command's body runs.
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/desktop_prefs.h"
#include "profile/settings.h"
#include "records/rich_text.h"

namespace vyr_desktop {

enum class ArgType {
  kText,         // string, required
  kOptText,      // string, null or absent
  kOptInt,       // signed 64-bit integer, null or absent
  kOptCount,     // 0..4294967295, null or absent
  kOptFlag,      // bool, null or absent
  kOptTextList,  // array of strings, null or absent
  kFlag,         // bool, required
  kIndex,        // unsigned 64-bit integer, required
  kTextList,     // array of strings, required
  kBlockList,    // array of RichTextBlock, required
  kSettings,     // AppSettings, required
  kPrefs,        // DesktopPrefs, required
};

struct ArgDef {
  std::string_view key;
  ArgType type;
};

struct CommandDef {
  std::string_view name;
  std::vector<ArgDef> args;
  bool takes_state = true;  // every command but list_lan_ips
  bool takes_app = false;   // the application handle (events, clipboard)
};

// The 72 commands in table order.
std::span<const CommandDef> command_table();
// Exact, case-sensitive lookup; nullptr for an unknown name.
const CommandDef* find_command(std::string_view name);

using ArgValue = std::variant<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<std::uint32_t>, std::optional<bool>,
                              std::optional<std::vector<std::string>>, bool, std::uint64_t,
                              std::vector<std::string>, std::vector<vyr_core::RichTextBlock>,
                              vyr_core::AppSettings, vyr_core::DesktopPrefs>;

// One call's arguments, read in table order.
class CommandArgs {
 public:
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }
  // The value of `key` as T; the key and type must be the table's (asserted).
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return std::get<T>(v);
    }
    std::abort();
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Reads the arguments of `def` from the call: its JSON text, or a bytes payload. The
// rejection text when an argument cannot be read.
std::expected<CommandArgs, std::string> read_command_args(const CommandDef& def,
                                                          std::string_view args_json,
                                                          bool bytes_payload);

}  // namespace vyr_desktop
