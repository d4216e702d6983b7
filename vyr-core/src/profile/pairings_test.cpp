/*
 * Exercises the pairings file on a real file system: the bytes a save writes, the texts the reader
 * takes or refuses, how a load treats damage, the file modes, and saves that race a reader. Slots
 * built by the helpers go out through save_pairing_file and come back through load_pairing_file,
 * while pairing_file_from_json_str is given bare text. Where warnings are counted, a log::Capture
 * is made before the load that should give them. The last test stays in memory and covers making a
 * slot and reissuing its secret.
 */
#include "profile/pairings.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "os/files.h"
#include "profile/data_dir.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kPairingsTarget = "vyr_core::pairings";
// Also the needle the damage test searches for in warnings, so it must not occur in them for
// another reason.
const std::string kSecret = "c2RmdsQ6VMPtF8EgnP3xWLEqSYBdy4DuvuE4BNXqL7N=";

// Has a value in each member, so the written text shows no null. The negative createdAt proves
// that the sign survives a round trip.
Pairing claimed() {
  return Pairing{.id = "p1",
                 .label = "Phone",
                 .secretB64 = kSecret,
                 .phoneId = "dev-b",
                 .phoneName = "Pixel",
                 .createdAt = -1,
                 .lastSeenAt = 1700000000001,
                 .lastSentToPhoneHlc = HlcTimestamp{1700000000000, 3, "dev-a"}};
}
// Leaves the phone's members empty: they must be written as null, not left out.
Pairing unused() {
  return Pairing{.id = "p2", .label = "Tablet", .secretB64 = "s2", .createdAt = 5};
}

// A valid slot object with `extra` members added.
std::string slot(std::string_view extra = "") {
  // `extra` goes in just before the closing brace, so it must start with a comma. Naming a key
  // already present makes a duplicate on purpose.
  return std::string(R"({"id":"i","label":"l","secretB64":"s","createdAt":1)") +
         std::string(extra) + "}";
}

TEST(PairingFile, WrittenPrettyWithEveryKey) {
  TempDir dir;
  // The folder "new" does not exist yet, so the save has to create it, with the owner-only mode
  // checked below.
  stdfs::path path = dir / "new" / "pairings.json";
  ASSERT_TRUE(save_pairing_file(path, {}));
  EXPECT_EQ(read_text(path), "{\n  \"pairings\": []\n}");
  ASSERT_TRUE(save_pairing_file(path, {claimed(), unused()}));
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"pairings\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"label\": \"Phone\",\n"
            "      \"secretB64\": \"" +
                kSecret +
                "\",\n"
                "      \"phoneId\": \"dev-b\",\n"
                "      \"phoneName\": \"Pixel\",\n"
                "      \"createdAt\": -1,\n"
                "      \"lastSeenAt\": 1700000000001,\n"
                "      \"lastSentToPhoneHlc\": {\n"
                "        \"physicalMs\": 1700000000000,\n"
                "        \"logical\": 3,\n"
                "        \"nodeId\": \"dev-a\"\n"
                "      }\n"
                "    },\n"
                "    {\n"
                "      \"id\": \"p2\",\n"
                "      \"label\": \"Tablet\",\n"
                "      \"secretB64\": \"s2\",\n"
                "      \"phoneId\": null,\n"
                "      \"phoneName\": null,\n"
                "      \"createdAt\": 5,\n"
                "      \"lastSeenAt\": null,\n"
                "      \"lastSentToPhoneHlc\": null\n"
                "    }\n"
                "  ]\n"
                "}");
  // Reading the text back must give equal members, nulls returning as empty optionals.
  auto back = load_pairing_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Pairing>{claimed(), unused()}));
  EXPECT_EQ(stdfs::status(path).permissions(), files::kOwnerOnlyFile);
  EXPECT_EQ(stdfs::status(dir / "new").permissions(), files::kOwnerOnlyDir);
  // A temporary file left behind by either save would show up here.
  EXPECT_EQ(list_names(dir / "new"), std::vector<std::string>{"pairings.json"});
}

TEST(PairingFile, TextsReadWhole) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
    std::size_t count = 0;
  };
  // A record reads from an object or from an array of its values in order. So "[]" is a document
  // with its list left off and "[[]]" one with an empty list. A slot array may stop after seven
  // values, since the last may be missing, but six are refused. In the case with the misspelt
  // secretb64, the wrong type of createdAt is reported, because it is met before the end of the
  // object, where missing fields can be known.
  const Case cases[] = {
      {"{}", "", 0},
      {"[]", "", 0},
      {R"({"pairings":[]})", "", 0},
      {R"({"other":1})", "", 0},
      {"[[]]", "", 0},
      {"{\"pairings\":[" + slot(R"(,"phoneId":null,"x":{"y":[]})") + "," + slot() + "]}\n ", "", 2},
      {R"({"pairings":[["i","l","s",null,null,1,null]]})", "", 1},
      {R"({"pairings":[["i","l","s",null,null,1,null,[1,0,"n"]]]})", "", 1},
      {R"({"pairings":[["i","l","s",null,null,1]]})",
       "invalid length 6, expected struct Pairing with 8 elements"},
      {"{\"pairings\":[" + slot() + R"(,{"id":"i","label":"l","secretB64":"s"}]})",
       "missing field `createdAt`"},
      {"{\"pairings\":[" + slot(R"(,"createdAt":2)") + "]}", "duplicate field `createdAt`"},
      {R"({"pairings":null})", "invalid type: null, expected a sequence"},
      {R"({"pairings":[],"pairings":[]})", "duplicate field `pairings`"},
      {"{\"pairings\":[" + slot(R"(,"lastSentToPhoneHlc":{"physicalMs":1,"logical":0})") + "]}",
       "missing field `nodeId`"},
      {R"({"pairings":[{"id":"i","label":"l","secretB64":"s","createdAt":1.0}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"pairings":[{"id":"i","label":"l","secretB64":"s","createdAt":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // A found string is left out: it could be a secret in the wrong place.
      {R"({"pairings":[{"id":"i","label":"l","secretb64":"s","createdAt":"s3cret"}]})",
       "invalid type: a string, expected i64"},
      {"[1]", "invalid type: integer `1`, expected a sequence"},
      {"", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto list = pairing_file_from_json_str(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(list) << c.text << ": " << list.error().render();
      EXPECT_EQ(list->size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(list) << c.text;
      std::string e = list.error().render();
      // Only the message is compared. Without " at line " in the text, find gives npos and substr
      // keeps the whole string.
      EXPECT_EQ(e.substr(0, e.find(" at line ")), c.error) << c.text;
    }
  }
  // Errors tell where reading stopped.
  EXPECT_EQ(pairing_file_from_json_str("  \n").error().render(),
            "EOF while parsing a value at line 2 column 0");
  // Column 25 is the closing quote of the second key: the repeat is reported once the name is
  // read, before its value.
  EXPECT_EQ(pairing_file_from_json_str(R"({"pairings":[],"pairings":[]})").error().render(),
            "duplicate field `pairings` at line 1 column 25");
}

TEST(PairingFile, AnUnusableFileLoadsEmptyAndIsKept) {
  const std::string valid = "{\"pairings\":[" + slot(R"(,"secretB64":")" + kSecret + "\"") + "]}";
  // The second text puts the secret where a number belongs, so an error that quoted the found
  // value would leak it into the log. The third is a UTF-8 byte order mark before an otherwise
  // valid document, which the reader refuses.
  const std::string cases[] = {
      valid.substr(0, valid.size() / 2),  // a write cut short
      "{\"pairings\":[" + slot() + R"(,{"id":"i","label":"l","secretB64":")" + kSecret +
          R"(","createdAt":")" + kSecret + "\"}]}",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    stdfs::path path = dir / "pairings.json";
    write_text(path, text);
    // Made anew for each text, so the count of one warning below belongs to this load alone.
    log::Capture cap;
    auto list = load_pairing_file(path);
    ASSERT_TRUE(list) << text;
    EXPECT_TRUE(list->empty());
    auto names = list_names(dir.path());
    // The original stays in place beside its copy. The checks below count on list_names giving the
    // longer, suffixed name second.
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(names[1].starts_with("pairings.json.unreadable-")) << names[1];
    EXPECT_EQ(read_text(dir / names[1]), text);
    EXPECT_EQ(stdfs::status(dir / names[1]).permissions(), files::kOwnerOnlyFile);
    auto warnings = cap.texts(kPairingsTarget, log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find(kSecret), std::string::npos) << warnings[0];

    // A later start while the damage stays keeps no second copy.
    ASSERT_TRUE(load_pairing_file(path));
    // Comparing the full names also catches a copy that was replaced by one with a newer suffix.
    EXPECT_EQ(list_names(dir.path()), names);

    // The next save replaces the file; the copy stays.
    ASSERT_TRUE(save_pairing_file(path, {unused()}));
    EXPECT_EQ(list_names(dir.path()), names);
    EXPECT_EQ(read_text(dir / names[1]), text);
  }
}

TEST(PairingFile, EmptyAbsentAndFolderFiles) {
  TempDir dir;
  log::Capture cap;
  // Comparing the result itself with a vector fails on an error too, so no separate success check
  // is needed.
  EXPECT_EQ(load_pairing_file(dir / "pairings.json"), std::vector<Pairing>{});
  write_text(dir / "pairings.json", "");
  EXPECT_EQ(load_pairing_file(dir / "pairings.json"), std::vector<Pairing>{});
  // An empty file holds no bytes worth keeping: no copy is made and nothing is logged.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"pairings.json"});
  EXPECT_TRUE(cap.records().empty());

  // A directory exists but cannot be read as a file. That is an error with one warning, not an
  // empty list, and the directory stays where it is.
  stdfs::create_directory(dir / "folder");
  EXPECT_FALSE(load_pairing_file(dir / "folder"));
  EXPECT_TRUE(stdfs::is_directory(dir / "folder"));
  EXPECT_EQ(cap.texts(kPairingsTarget, log::Level::warn).size(), 1u);
}

TEST(PairingFile, ModeStaysOwnerOnlyWhenRewritten) {
  TempDir dir;
  stdfs::path path = dir / "pairings.json";
  write_text(path, "{}");
  // Mode 0644 lets group and others read. The save must narrow it instead of carrying the old mode
  // over.
  stdfs::permissions(path, stdfs::perms(0644));
  ASSERT_TRUE(save_pairing_file(path, {unused()}));
  EXPECT_EQ(stdfs::status(path).permissions(), files::kOwnerOnlyFile);
}

TEST(PairingFile, AReaderDuringSavesSeesAWholeList) {
  TempDir dir;
  stdfs::path path = dir / "pairings.json";
  const std::vector<Pairing> one{claimed()};
  // Differs in length from `one`, so each save in the loop changes the size of the file.
  const std::vector<Pairing> three{claimed(), unused(), claimed()};
  ASSERT_TRUE(save_pairing_file(path, one));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      // Read and parsed directly, because load_pairing_file answers damaged text with an empty
      // list and would hide a half-written file.
      auto text = files::read_file(path);
      if (!text || !pairing_file_from_json_str(*text)) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(save_pairing_file(path, i % 2 ? one : three));
  // Set only after the last save, so the reader overlaps the loop; joining before `bad` is
  // compared makes its count final.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"pairings.json"});
}

TEST(PairingSlots, NewAndReissued) {
  Pairing a = new_pairing_slot("Phone");
  Pairing b = new_pairing_slot("");
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.secretB64, b.secretB64);
  // Padded base64 of 32 bytes takes 44 characters: ten groups of four for the first 30 bytes and
  // one more for the last two.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.secretB64.size(), 44u);
  EXPECT_EQ(a.label, "Phone");
  EXPECT_EQ(b.label, "");
  EXPECT_GT(a.createdAt, 1600000000000);
  EXPECT_FALSE(a.phoneId || a.phoneName || a.lastSeenAt || a.lastSentToPhoneHlc);

  // Reissuing starts from a slot that a phone has claimed. The identifier, label and creation time
  // stay, while all that ties the slot to that phone is dropped with the old secret.
  Pairing c = claimed();
  reissue_pairing_secret(c);
  EXPECT_EQ(c.id, "p1");
  EXPECT_EQ(c.label, "Phone");
  EXPECT_EQ(c.createdAt, -1);
  EXPECT_NE(c.secretB64, kSecret);
  EXPECT_EQ(c.secretB64.size(), 44u);
  EXPECT_FALSE(c.phoneId || c.phoneName || c.lastSeenAt || c.lastSentToPhoneHlc);
}

}  // namespace
}  // namespace vyr_core
