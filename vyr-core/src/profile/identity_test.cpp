/*
 * Exercises loading the device identity over the states its file can be in: absent, valid,
 * damaged, empty and unreadable. A valid file is returned and left alone, a damaged one is copied
 * aside before a new identity replaces it, and a failed load returns an error. The checks compare
 * the file's exact bytes and the folder's names, so a stray copy or temporary file is noticed.
 */
#include "profile/identity.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "profile/data_dir.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kIdentityTarget = "vyr_core::identity";

// The exact text expected on disk. It escapes nothing, so it suits plain names; the test with
// quotes in the name spells out its own text.
std::string pretty(const DesktopIdentity& id) {
  return "{\n  \"deviceId\": \"" + id.deviceId + "\",\n  \"name\": \"" + id.name + "\"\n}";
}

TEST(Identity, MadeOnceAndThenReadBack) {
  TempDir dir;
  // "root" does not exist yet, so making the identity has to create it.
  stdfs::path path = dir / "root" / "identity.json";
  auto made = load_or_create_identity(path, "Laptop \"A\"");
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_EQ(made->deviceId.size(), 36u);
  EXPECT_EQ(made->name, "Laptop \"A\"");
  EXPECT_EQ(read_text(path),
            "{\n  \"deviceId\": \"" + made->deviceId + "\",\n  \"name\": \"Laptop \\\"A\\\"\"\n}");
  // The stored name wins over the one passed in.
  auto again = load_or_create_identity(path, "Other name");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(list_names(dir / "root"), std::vector<std::string>{"identity.json"});
}

TEST(Identity, StoredTextsAreTakenAsTheyStand) {
  struct Case {
    std::string text;
    DesktopIdentity want;
  };
  // Accepted forms: keys in another order with an unknown one beside them, the array form, and
  // whitespace around the object. Empty strings count as present.
  const Case cases[] = {
      {R"({"name":"n","deviceId":"d","extra":[1,{"x":null}]})", {"d", "n"}},
      {R"(["d","n"])", {"d", "n"}},
      {"\r\n {\"deviceId\":\"\",\"name\":\"\"}\n  \t", {"", ""}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "identity.json", c.text);
    log::Capture cap;
    auto id = load_or_create_identity(dir / "identity.json", "new");
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(*id, c.want) << c.text;
    EXPECT_EQ(read_text(dir / "identity.json"), c.text);  // never rewritten
    EXPECT_TRUE(cap.records().empty()) << c.text;
  }
}

TEST(Identity, AnInvalidFileIsKeptBesideTheNewIdentity) {
  // In turn: a missing key, a null, a repeated key, an array too short and too long, text after
  // the object, a byte order mark, a cut-off text, and whitespace, which unlike an empty file is
  // damage.
  const std::string cases[] = {
      R"({"deviceId":"old"})",
      R"({"deviceId":null,"name":"n"})",
      R"({"deviceId":"old","name":"n","name":"m"})",
      R"(["old"])",
      R"(["old","n","x"])",
      R"({"deviceId":"old","name":"n"} {})",
      "\xEF\xBB\xBF{\"deviceId\":\"old\",\"name\":\"n\"}",
      R"({"deviceId":"old","na)",
      "  ",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    write_text(dir / "identity.json", text);
    log::Capture cap;
    auto id = load_or_create_identity(dir / "identity.json", "fresh");
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->name, "fresh");
    EXPECT_NE(id->deviceId, "old");
    EXPECT_EQ(read_text(dir / "identity.json"), pretty(*id));
    auto names = list_names(dir.path());
    ASSERT_EQ(names.size(), 2u) << text;
    // The plain name is a prefix of the copy's name and sorts first, so the copy is at index 1.
    EXPECT_TRUE(names[1].starts_with("identity.json.unreadable-")) << names[1];
    EXPECT_EQ(read_text(dir / names[1]), text);
    EXPECT_EQ(cap.texts(kIdentityTarget, log::Level::warn).size(), 1u) << text;
  }
}

TEST(Identity, AnEmptyFileGetsANewIdentityWithoutACopy) {
  TempDir dir;
  write_text(dir / "identity.json", "");
  auto id = load_or_create_identity(dir / "identity.json", "n");
  ASSERT_TRUE(id);
  EXPECT_EQ(read_text(dir / "identity.json"), pretty(*id));
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"identity.json"});
}

TEST(Identity, FailuresLoseNothing) {
  TempDir dir;
  // A folder where the file should be can be neither read nor set aside.
  stdfs::create_directory(dir / "identity.json");
  auto blocked = load_or_create_identity(dir / "identity.json", "n");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().render().starts_with("read identity from " +
                                                   (dir / "identity.json").string() + ": "));
  EXPECT_TRUE(stdfs::is_directory(dir / "identity.json"));

  // A parent that cannot be created: the bare I/O error.
  write_text(dir / "file", "");
  auto no_parent = load_or_create_identity(dir / "file" / "identity.json", "n");
  ASSERT_FALSE(no_parent);
  // A chain of one means that no context was added to the I/O error.
  EXPECT_EQ(no_parent.error().chain().size(), 1u);

  // A file that cannot be written (its temporary name is too long).
  stdfs::path longest = dir / std::string(250, 'i');
  auto unwritable = load_or_create_identity(longest, "n");
  ASSERT_FALSE(unwritable);
  // The message is the outermost context alone; the cause is not compared.
  EXPECT_EQ(unwritable.error().message(), "write identity to " + longest.string());
}

TEST(Identity, DefaultDeviceNameIsTheHostName) {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(default_device_name(), std::string(buf));
}

}  // namespace
}  // namespace vyr_core
