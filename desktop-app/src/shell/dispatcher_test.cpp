/*
 * Checks the path of a page call from its name to its reply: table lookup, registry lookup,
 * refusals before the task starts, argument reading, and what the body receives. Most tests drive
 * a TestApp whose bodies are replaced by an echo, so a successful reply shows what was read and
 * handed over without doing the command's real work. Rejections are compared as text, because that
 * text is what the page gets.
 */
#include "shell/dispatcher.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "harness.h"

namespace vyr_desktop {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// A body that answers with the arguments it was given, so tests see what was read.
boost::asio::awaitable<CommandOutcome> echo_body(CommandContext ctx, CommandArgs args) {
  // The reply is the argument count followed by what the context held, for example "1 state app"
  // for one argument with both pointers set.
  co_return CommandOutcome(std::to_string(args.size()) + (ctx.state ? " state" : " no-state") +
                           (ctx.app ? " app" : ""));
}

TEST(CommandTable, HoldsTheSeventyThreeNamesOnce) {
  // A set drops duplicates, so equal sizes of table and set prove that no name occurs twice.
  std::set<std::string_view> names;
  for (const auto& def : command_table()) names.insert(def.name);
  EXPECT_EQ(command_table().size(), 73u);
  EXPECT_EQ(names.size(), 73u);
  // The set is sorted, so its first element is the alphabetically first name; only its length is
  // compared.
  EXPECT_EQ(names.begin()->size(), std::string_view("add_peer").size());
  std::size_t longest = 0;
  for (auto n : names) longest = std::max(longest, n.size());
  EXPECT_EQ(longest, 34u);
}

TEST(Dispatch, MatchesNamesExactly) {
  TestApp app;
  // Near misses of one real name: other case, a trailing space, camel case, a missing last letter,
  // and the empty name. None may be trimmed, folded or completed into a match.
  for (const char* near : {"Get_chat", "get_chat ", "getChat", "get_cha", ""}) {
    EXPECT_EQ(app.call(near).text, std::string("Command ") + near + " not found");
  }
  // The exact name reaches its body, which answers with the JSON text null; that counts as
  // success, not as a failure.
  auto r = app.call("get_chat", R"({"chatId":"c1"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
}

TEST(Dispatch, TheApplicationHasABodyForEveryCommandOfTheTable) {
  // Guards the pairing of table and registry: a command added to the table without a body would be
  // answered as unknown, and fails here by name.
  auto registry = make_command_registry();
  for (const auto& def : command_table()) EXPECT_NE(registry->find(def.name), nullptr) << def.name;
}

TEST(Dispatch, ANameWithoutABodyInTheRegistryIsUnknown) {
  auto registry = std::make_shared<CommandRegistry>();
  // Only this command has a body, so get_settings passes the table lookup and fails at the
  // registry.
  registry->add("list_lan_ips", echo_body);
  vyr_core::runtime::Runtime runtime;
  CommandDispatcher dispatcher(registry, runtime.executor(), nullptr);
  // The dispatcher is called directly, without a TestApp, so that the call can be inspected
  // afterwards. It gets a reply that does nothing, because an empty one could not show whether it
  // had been moved away.
  vyr_shell::CommandCall call{.name = "get_settings", .reply = [](bool, std::string) {}};
  EXPECT_FALSE(dispatcher.invoke_command_dispatch(call));
  EXPECT_TRUE(call.reply);  // untouched, for the shell's own answer
}

TEST(Dispatch, HandsStateAndApplicationHandleAsTheTableSays) {
  TestApp app({.register_bodies = [](CommandRegistry& r) {
    for (const char* n : {"list_lan_ips", "copy_image", "get_settings"}) r.add(n, echo_body);
  }});
  // A key the command does not declare is neither an error nor counted, hence 0 arguments. The
  // three commands cover neither pointer, both pointers, and state alone.
  EXPECT_EQ(app.call("list_lan_ips", R"({"ignored":1})").text, "0 no-state");
  EXPECT_EQ(app.call("copy_image", R"({"hash":"h"})").text, "1 state app");
  EXPECT_EQ(app.call("get_settings").text, "0 state");
}

struct ArgCase {
  std::string command;
  std::string args;
  std::string rejection;  // empty: accepted
};

// Every type of argument, accepted and refused, across the table's commands.
TEST(Dispatch, ReadsEachArgumentTypeOrRejectsBeforeTheBody) {
  // A value of the wrong kind is an "invalid type", while an integer outside the range is an
  // "invalid value". The limits are tried at their edges: 4294967295 fits u32 and 4294967296 does
  // not, and 9223372036854775808 is one more than i64 holds. Null stands for absence in optional
  // arguments but is refused for required ones. A top level that is not an object is reported
  // against the argument being read, so list_chats, which reads none, accepts even a list.
  const std::vector<ArgCase> cases = {
      // text
      {"get_chat", R"({"chatId":"c"})", ""},
      {"get_chat", R"({})",
       "invalid args `chatId` for command `get_chat`: command get_chat missing required key "
       "chatId"},
      {"get_chat", R"({"chatId":null})",
       "invalid args `chatId` for command `get_chat`: invalid type: null, expected a string"},
      {"get_chat", R"({"chatId":7})",
       "invalid args `chatId` for command `get_chat`: invalid type: integer `7`, expected a "
       "string"},
      // optional text
      {"author_send_text", R"({"chatId":"c","text":"t"})", ""},
      {"author_send_text", R"({"chatId":"c","text":"t","replyToId":null})", ""},
      {"author_send_text", R"({"chatId":"c","replyToId":"r"})",
       "invalid args `text` for command `author_send_text`: command author_send_text missing "
       "required key text"},
      {"author_send_text", R"({"chatId":"c","text":"t","replyToId":false})",
       "invalid args `replyToId` for command `author_send_text`: invalid type: boolean `false`, "
       "expected a string"},
      // optional integer
      {"author_send_voice", R"({"chatId":"c","bytesB64":"AA==","durationMs":1500})", ""},
      {"author_send_voice", R"({"chatId":"c","bytesB64":"AA==","durationMs":-3})", ""},
      {"author_send_voice", R"({"chatId":"c","bytesB64":"AA==","durationMs":null})", ""},
      {"author_send_voice", R"({"chatId":"c","bytesB64":"AA==","durationMs":1500.5})",
       "invalid args `durationMs` for command `author_send_voice`: invalid type: floating point "
       "`1500.5`, expected i64"},
      {"author_send_voice", R"({"chatId":"c","bytesB64":"AA==","durationMs":9223372036854775808})",
       "invalid args `durationMs` for command `author_send_voice`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      // optional count, flags, text lists
      {"author_update_chat_meta", R"({"chatId":"c"})", ""},
      {"author_update_chat_meta",
       R"({"chatId":"c","retentionDays":4294967295,"tags":["a"],"isPinned":true})", ""},
      {"author_update_chat_meta", R"({"chatId":"c","retentionDays":4294967296})",
       "invalid args `retentionDays` for command `author_update_chat_meta`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"author_update_chat_meta", R"({"chatId":"c","retentionDays":-1})",
       "invalid args `retentionDays` for command `author_update_chat_meta`: invalid value: integer "
       "`-1`, expected u32"},
      {"author_update_chat_meta", R"({"chatId":"c","isArchived":"yes"})",
       "invalid args `isArchived` for command `author_update_chat_meta`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"author_update_chat_meta", R"({"chatId":"c","tags":["a",1]})",
       "invalid args `tags` for command `author_update_chat_meta`: invalid type: integer `1`, "
       "expected a string"},
      {"author_send_checklist", R"({"chatId":"c","items":[]})", ""},
      {"author_send_checklist", R"({"chatId":"c","items":null})",
       "invalid args `items` for command `author_send_checklist`: invalid type: null, expected a "
       "sequence"},
      // required flag
      {"set_peer_enabled", R"({"id":"p","enabled":false})", ""},
      {"set_peer_enabled", R"({"id":"p","enabled":null})",
       "invalid args `enabled` for command `set_peer_enabled`: invalid type: null, expected a "
       "boolean"},
      {"collect_unused_blobs", R"({"dryRun":null})",
       "invalid args `dryRun` for command `collect_unused_blobs`: invalid type: null, expected a "
       "boolean"},
      {"collect_unused_blobs", R"({"dryRun":true})", ""},
      // index
      {"author_toggle_text_checklist_block", R"({"chatId":"c","messageId":"m","blockIndex":0})",
       ""},
      {"author_toggle_text_checklist_block", R"({"chatId":"c","messageId":"m","blockIndex":-1})",
       "invalid args `blockIndex` for command `author_toggle_text_checklist_block`: invalid value: "
       "integer `-1`, expected u64"},
      {"author_toggle_text_checklist_block", R"({"chatId":"c","messageId":"m","blockIndex":1.5})",
       "invalid args `blockIndex` for command `author_toggle_text_checklist_block`: invalid type: "
       "floating point `1.5`, expected u64"},
      // records through their own readers
      {"author_edit_text",
       R"({"chatId":"c","messageId":"m","blocks":[{"type":"PARAGRAPH","spans":[{"text":"x","bold":false,"italic":false,"underline":false,"strikethrough":false}]}]})",
       ""},
      {"update_settings", R"({"settings":{"port":1,"deviceName":"d"}})", ""},
      {"update_desktop_prefs", R"({"prefs":{}})", ""},
      // the top-level object
      {"get_chat", R"(["c"])",
       "invalid args `chatId` for command `get_chat`: invalid type: sequence, expected a map"},
      {"get_chat", R"("c")",
       "invalid args `chatId` for command `get_chat`: invalid type: string \"c\", expected a map"},
      {"list_chats", R"([1,2])", ""},
  };
  // Every command gets the echo body, so accepted cases cannot fail for reasons of their own, such
  // as a chat that does not exist.
  TestApp app({.register_bodies = [](CommandRegistry& r) {
    for (const auto& def : command_table()) r.add(def.name, echo_body);
  }});
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    // An accepted case checks only that the call succeeded; a refused one must match the whole
    // message, including the argument's name and the command's name.
    if (c.rejection.empty()) {
      EXPECT_TRUE(r.ok) << c.command << " " << c.args << ": " << r.text;
    } else {
      EXPECT_FALSE(r.ok) << c.command << " " << c.args;
      EXPECT_EQ(r.text, c.rejection) << c.args;
    }
  }
}

TEST(Dispatch, RecordArgumentsRefuseRepeatedAndBadFields) {
  TestApp app({.register_bodies = [](CommandRegistry& r) { r.add("update_settings", echo_body); }});
  // A repeated key inside the record is refused rather than settled in favour of the first or last
  // value. Only the start of the message is fixed here: it names the outer argument, settings, and
  // the rest is left to the record's reader.
  auto repeated =
      app.call("update_settings", R"({"settings":{"port":1,"port":2,"deviceName":"d"}})");
  EXPECT_FALSE(repeated.ok);
  EXPECT_TRUE(repeated.text.starts_with("invalid args `settings` for command `update_settings`: "))
      << repeated.text;
  // The record lacks deviceName, which has no default to fall back on.
  auto missing = app.call("update_settings", R"({"settings":{"port":1}})");
  EXPECT_FALSE(missing.ok);
}

TEST(Dispatch, BytesPayloadFailsTheFirstArgumentOnly) {
  TestApp app({.register_bodies = [](CommandRegistry& r) {
    r.add("author_send_voice", echo_body);
    r.add("list_chats", echo_body);
  }});
  // The payload itself is not refused; the failure arises when the first argument is looked up in
  // it. A command without arguments never looks, so list_chats succeeds with the same kind of
  // call.
  EXPECT_EQ(app.call_bytes("author_send_voice").text,
            "invalid args `chatId` for command `author_send_voice`: command author_send_voice "
            "expected a value for key chatId but the IPC call used a bytes payload");
  EXPECT_TRUE(app.call_bytes("list_chats").ok);
}

TEST(Dispatch, OversizedArgumentsAreRefusedUnparsed) {
  TestApp app({.register_bodies = [](CommandRegistry& r) { r.add("get_chat", echo_body); }});
  // Well-formed JSON with a valid text argument, so nothing but its size can cause the refusal.
  // The wrapping adds 13 characters to the 67108864 of the value, which puts it just over the
  // limit.
  std::string huge = R"({"chatId":")" + std::string(kMaxArgsBytes, 'x') + R"("})";
  auto r = app.call("get_chat", huge);
  EXPECT_FALSE(r.ok);
  // The printed text is cut to 80 characters, so that a failure which echoes the argument does not
  // flood the log.
  EXPECT_NE(r.text.find("exceed"), std::string::npos) << r.text.substr(0, 80);
}

}  // namespace
}  // namespace vyr_desktop
