#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "storage/protection.h"
#include "text/base64.h"

namespace vyr_desktop {
namespace {

using testing::args_of;
using testing::chat_view;
using testing::keys_of;
using testing::log_events;
using testing::log_lines;
using testing::make_chat;
using testing::parse;
using testing::TestApp;

// The chat key derived independently: PBKDF2-HMAC-SHA-256, 250000 rounds, 32 bytes.
vyr_core::storage::ChatKey key_of(const std::string& pin, const std::string& salt_b64) {
  auto salt = *vyr_core::base64_decode(salt_b64);
  EXPECT_EQ(salt.size(), 16u);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                              static_cast<int>(salt.size()), 250000, EVP_sha256(), 32, out.data()),
            1);
  return vyr_core::storage::ChatKey(std::span<const std::uint8_t, 32>(out));
}

std::string salt_of(TestApp& app, const std::string& chat) {
  return chat_view(app, chat).find("metadata")->find("protectionSalt")->as_string();
}

TEST(ProtectChat, SealsEveryMessageEventInPlaceOfTheOriginals) {
  TestApp app;
  auto chat = make_chat(app);
  EXPECT_EQ(app.call("protect_chat", args_of("nope", R"("pin":"")")).text, "PIN cannot be empty");
  EXPECT_EQ(app.call("protect_chat", args_of("nope", R"("pin":"1")")).text, "chat not found");
  for (const char* t : {"one", "two", "three"})
    ASSERT_TRUE(
        app.call("author_send_text", args_of(chat, std::string(R"("text":")") + t + "\"")).ok);
  auto first_id = chat_view(app, chat).find("messages")->as_array()[0].find("id")->as_string();
  ASSERT_TRUE(
      app.call("author_toggle_star", args_of(chat, R"("messageId":")" + first_id + "\"")).ok);
  auto before = log_events(app, chat);
  ASSERT_EQ(before.size(), 5u);

  ASSERT_EQ(app.call("protect_chat", args_of(chat, R"("pin":"  ")")).text, "null");
  auto after = log_events(app, chat);
  ASSERT_EQ(after.size(), 6u);  // two metadata events, four sealed replacements
  EXPECT_EQ(after[1].find("type")->as_string(), "ChatMetadataChanged");
  auto key = key_of("  ", salt_of(app, chat));
  for (int i = 0; i < 4; ++i) {
    const auto& replaced = before[i + 1];
    const auto& sealed = after[i + 2];
    EXPECT_EQ(sealed.find("type")->as_string(), replaced.find("type")->as_string());
    const auto& payload = *sealed.find("payload");
    EXPECT_EQ(keys_of(payload),
              (std::vector<std::string>{"ct", "enc", "nonce", "supersedes", "v"}));
    EXPECT_EQ(payload.find("supersedes")->as_string(), replaced.find("eventId")->as_string());
    EXPECT_EQ(payload.find("enc")->as_string(), "AES-256-GCM");
    EXPECT_EQ(vyr_core::base64_decode(payload.find("nonce")->as_string())->size(), 12u);
    auto plain = vyr_core::storage::decrypt_protected_payload(payload, key);
    ASSERT_TRUE(plain);
    std::string original;
    vyr_core::json::write(*replaced.find("payload"), original);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), original);
  }
  for (const auto& e : after)
    for (const auto& old : before)
      if (old.find("type")->as_string() != "ChatMetadataChanged") {
        EXPECT_NE(e.find("eventId")->as_string(), old.find("eventId")->as_string());
      }
  EXPECT_EQ(app.call("protect_chat", args_of(chat, R"("pin":"x")")).text,
            "chat is already protected");

  // A chat without messages: one metadata event, no rewrite.
  auto empty = make_chat(app);
  ASSERT_EQ(app.call("protect_chat", args_of(empty, R"("pin":"1")")).text, "null");
  EXPECT_EQ(log_lines(app, empty).size(), 2u);
}

TEST(ProtectChat, LockedChatRefusesEveryWriteOfContentAndUnlocksWithItsPin) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"hidden")")).ok);
  ASSERT_EQ(app.call("protect_chat", args_of(chat, R"("pin":"1234")")).text, "null");
  auto id = chat_view(app, chat).find("messages")->as_array()[0].find("id")->as_string();
  EXPECT_TRUE(chat_view(app, chat).find("isUnlocked")->as_bool());
  ASSERT_EQ(app.call("lock_chat", args_of(chat, "")).text, "null");
  ASSERT_EQ(app.call("lock_chat", args_of("never", "")).text, "null");

  auto view = chat_view(app, chat);
  EXPECT_FALSE(view.find("isUnlocked")->as_bool());
  auto placeholder = view.find("messages")->as_array()[0];
  auto locked_id = placeholder.find("id")->as_string();
  EXPECT_TRUE(locked_id.starts_with("locked_"));
  auto list = parse(app.call("list_chats").text).as_array();
  EXPECT_EQ(list[0].find("lastMessagePreview")->as_string(), "Protected message");

  const std::string locked = "chat is locked \u2014 unlock it before sending";
  struct Write {
    std::string command;
    std::string args;
    std::string answer;
  };
  auto dir = app.data_dir().parent_path();
  vyr_core::testing::write_text(dir / "f.bin", "x");
  const std::vector<Write> writes = {
      {"author_send_text", R"("text":"x")", locked},
      {"author_send_message", R"("content":[{"type":"PARAGRAPH","spans":[{"text":"x"}]}])", locked},
      {"author_send_checklist", R"("items":["x"])", locked},
      {"author_send_voice", R"("bytesB64":"AAAA")", locked},
      {"author_send_image", R"("sourcePath":")" + (dir / "f.bin").string() + "\"", locked},
      {"author_send_file", R"("sourcePath":")" + (dir / "f.bin").string() + R"(","displayName":"")",
       locked},
      {"author_toggle_star", R"("messageId":")" + id + "\"", "message not found"},
      {"author_toggle_star", R"("messageId":")" + locked_id + "\"", locked},
      {"author_edit_text",
       R"("messageId":")" + locked_id +
           R"(","blocks":[{"type":"PARAGRAPH","spans":[{"text":"x"}]}])",
       locked},
      {"author_toggle_reaction", R"("messageId":")" + locked_id + R"(","emoji":"A")", locked},
      {"author_set_reminder", R"("messageId":")" + locked_id + "\"", locked},
  };
  auto lines = log_lines(app, chat);
  for (const auto& w : writes) {
    EXPECT_EQ(app.call(w.command, args_of(chat, w.args)).text, w.answer) << w.command;
    EXPECT_EQ(log_lines(app, chat), lines) << w.command;
  }
  // Metadata stays in clear: changing it works while locked and keeps the protection.
  auto salt = salt_of(app, chat);
  ASSERT_EQ(app.call("author_update_chat_meta", args_of(chat, R"("isPinned":true)")).text, "null");
  auto meta = *chat_view(app, chat).find("metadata");
  EXPECT_TRUE(meta.find("isProtected")->as_bool());
  EXPECT_EQ(meta.find("protectionSalt")->as_string(), salt);

  EXPECT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"0000")")).text, "false");
  EXPECT_FALSE(chat_view(app, chat).find("isUnlocked")->as_bool());
  EXPECT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"1234")")).text, "true");
  view = chat_view(app, chat);
  EXPECT_TRUE(view.find("isUnlocked")->as_bool());
  EXPECT_EQ(view.find("messages")->as_array()[0].find("id")->as_string(), id);
  // A wrong PIN leaves the held key alone.
  EXPECT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"0000")")).text, "false");
  EXPECT_TRUE(chat_view(app, chat).find("isUnlocked")->as_bool());
  // Sending now seals without naming a replaced event.
  ASSERT_EQ(app.call("author_send_text", args_of(chat, R"("text":"new")")).text, "null");
  auto last = log_events(app, chat).back();
  EXPECT_EQ(keys_of(*last.find("payload")), (std::vector<std::string>{"ct", "enc", "nonce", "v"}));

  auto plain = make_chat(app);
  EXPECT_EQ(app.call("unlock_chat", args_of(plain, R"("pin":"1")")).text,
            "chat has no protection salt");
}

TEST(ChangeChatPin, ResealsUnderTheNewPinWithTheSameSalt) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"a")")).ok);
  ASSERT_EQ(app.call("protect_chat", args_of(chat, R"("pin":"old")")).text, "null");
  auto salt = salt_of(app, chat);
  auto lines = log_lines(app, chat);
  struct Case {
    std::string chat;
    std::string args;
    std::string answer;
  };
  auto plain = make_chat(app);
  for (const Case& c : std::vector<Case>{
           {"nope", R"("oldPin":"x","newPin":"")", "new PIN cannot be empty"},
           {"nope", R"("oldPin":"x","newPin":"y")", "chat not found"},
           {plain, R"("oldPin":"x","newPin":"y")", "chat is not protected"},
           {chat, R"("oldPin":"bad","newPin":"y")", "wrong current PIN"},
       }) {
    EXPECT_EQ(app.call("change_chat_pin", args_of(c.chat, c.args)).text, c.answer) << c.args;
  }
  EXPECT_EQ(log_lines(app, chat), lines);
  ASSERT_EQ(app.call("change_chat_pin", args_of(chat, R"("oldPin":"old","newPin":"new")")).text,
            "null");
  EXPECT_EQ(salt_of(app, chat), salt);
  auto events = log_events(app, chat);
  ASSERT_EQ(events.size(), lines.size());  // replaced one for one
  auto sealed = *events.back().find("payload");
  EXPECT_TRUE(vyr_core::storage::decrypt_protected_payload(sealed, key_of("new", salt)));
  EXPECT_FALSE(vyr_core::storage::decrypt_protected_payload(sealed, key_of("old", salt)));
  ASSERT_EQ(app.call("lock_chat", args_of(chat, "")).text, "null");
  EXPECT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"old")")).text, "false");
  EXPECT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"new")")).text, "true");
}

}  // namespace
}  // namespace vyr_desktop
