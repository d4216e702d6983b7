#pragma once
// Shared steps of the command tests: a chat made through the commands, its log's lines and
// the parsed answers.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/read.h"
#include "storage/eventlog.h"
#include "temp_dir.h"

namespace vyr_desktop::testing {

inline vyr_core::json::Value parse(std::string_view text) {
  auto v = vyr_core::json::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : vyr_core::json::Value();
}

// The keys of an object value (sorted, as a parsed value keeps them).
inline std::vector<std::string> keys_of(const vyr_core::json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.members()) keys.push_back(k);
  return keys;
}

// Creates a chat and answers its id.
inline std::string make_chat(TestApp& app, std::string_view name = "Chat") {
  auto r = app.call("author_create_chat", std::string(R"({"name":")") + std::string(name) +
                                              R"(","profileId":"p1","profileName":"Me"})");
  EXPECT_TRUE(r.ok) << r.text;
  return parse(r.text).as_string();
}

inline std::vector<std::string> log_lines(TestApp& app, std::string_view chat_id) {
  auto path = vyr_core::storage::event_log_chat_path(*app.state()->event_log, chat_id);
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  auto text = vyr_core::testing::read_text(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<vyr_core::json::Value> log_events(TestApp& app, std::string_view chat_id) {
  std::vector<vyr_core::json::Value> out;
  for (const auto& line : log_lines(app, chat_id)) out.push_back(parse(line));
  return out;
}

// The chat as get_chat answers it.
inline vyr_core::json::Value chat_view(TestApp& app, std::string_view chat_id) {
  auto r = app.call("get_chat", std::string(R"({"chatId":")") + std::string(chat_id) + "\"}");
  EXPECT_TRUE(r.ok) << r.text;
  return parse(r.text);
}

inline std::string args_of(std::string_view chat_id, std::string_view rest) {
  return std::string(R"({"chatId":")") + std::string(chat_id) + "\"" + (rest.empty() ? "" : ",") +
         std::string(rest) + "}";
}

// An answer equal to `expected`, or starting with it when it ends in ": " (the rest is
// another layer's wording).
inline void expect_answer(const std::string& answer, const std::string& expected,
                          const std::string& what) {
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(answer.starts_with(expected)) << what << " -> " << answer;
  } else {
    EXPECT_EQ(answer, expected) << what;
  }
}

}  // namespace vyr_desktop::testing
