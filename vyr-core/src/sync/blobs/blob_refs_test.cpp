/*
 * Runs the blob reference code against real event logs and blob folders in temporary directories,
 * and against payloads written as JSON. The first tests need no store: they turn a payload into
 * its list of references and compare it whole, so order, duplicates and stated sizes all count.
 * The later ones share a fixture: events go into its log, files with a chosen age go into its blob
 * folder, and then either the missing-blob scan or the collection runs over both. What is checked
 * is the returned list or report and, where files may be deleted, the names left in the folder.
 */
#include "sync/blobs/blob_refs.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test.h"
#include "chat_log_events.h"
#include "json/read.h"
#include "storage/compaction.h"
#include "storage/protection.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::list_names;
using testing::make_event;
using testing::set_modified_unix_ms;
using testing::TempDir;
using testing::write_text;

// A valid hash made of one repeated digit.
std::string blob_hash_of(char digit) { return std::string(64, digit); }

// For literals known to be valid JSON: the result is unwrapped with no error branch. Text that
// must fail to parse goes through the collection itself instead.
json::Value parse(std::string_view text) { return json::parse_json(text).value(); }

// The same number gives the same key again and another number a different one, so a test can seal
// with key_of(7) and later supply that key, or supply key_of(8) as a wrong one.
storage::ChatKey key_of(std::uint8_t fill) {
  storage::ChatKey key;
  for (auto& b : key.mutable_bytes()) b = fill;
  return key;
}

// A message of chat `chat` that names `image` (and nothing else).
Message image_message(std::string_view id, std::string_view chat, const std::string& image) {
  Message m = testing::text_message(id, chat, "look");
  // The folder word and the extension do not reach the reference: it keeps the 64 digits, and its
  // media type "image" comes from the field.
  m.imageFiles = {"images/" + image + ".jpg"};
  return m;
}

TEST(BlobRefsInJson, FindsEveryFieldOfMessagesAndMetadataSortedOnce) {
  const std::string a = blob_hash_of('a'), b = blob_hash_of('b'), c = blob_hash_of('c'),
                    d = blob_hash_of('d');
  Message m = testing::text_message("m1", "c1", "hi");
  // voiceFile is the first field collected but carries the highest hash of this message, so its
  // last place in the expected list comes from the sort.
  m.voiceFile = "voice/" + c + ".m4a";
  // The same image three times: twice listed, once inline.
  m.imageFiles = {"images/" + a + ".jpg", "images/" + a + ".jpg"};
  // This text has no folder word, yet it yields the same hash, media type and absent size as the
  // two listed images, which makes it their duplicate.
  m.content.push_back(
      RichTextBlock{.spans = {RichTextSpan{.text = "", .inlineImage = a + ".jpg"}}});
  // A stated size and no size are two references.
  m.fileAttachments = {FileAttachment{.file = "files/" + b + ".bin", .name = "x", .sizeBytes = 10},
                       FileAttachment{.file = "files/" + b + ".bin", .name = "y"}};
  // Six references are collected and four remain. The three for `a` are equal in all three fields
  // and collapse into one; the two for `b` differ in size, and an absent size sorts before 10.
  EXPECT_EQ(blob_refs_in_json(message_to_json_value(m)),
            (std::vector<BlobRef>{{a, "image", std::nullopt},
                                  {b, "file", std::nullopt},
                                  {b, "file", 10},
                                  {c, "voice", std::nullopt}}));

  ChatMetadata md;
  md.id = "c1";
  md.avatarFile = "avatar/" + d + ".jpg";
  md.backgroundFile = "background/" + a + ".jpg";
  // The avatar is collected before the background, but `a` sorts before `d`, so the background
  // comes first.
  EXPECT_EQ(blob_refs_in_json(chat_metadata_to_json_value(md)),
            (std::vector<BlobRef>{{a, "image", std::nullopt}, {d, "image", std::nullopt}}));
}

// A payload read from the writer's own text keeps it; its references are found from the
// text's keys, as from the value.
TEST(BlobRefsInPayload, AKeptTextNamesWhatItsValueNames) {
  const std::string a = blob_hash_of('a');
  // Carries its own JSON quotes, so it can be spliced in wherever a value is expected.
  const std::string image = "\"images/" + a + ".jpg\"";
  // The first six cases give each key of the text search a reference of its own. The others probe
  // when the search may stop. In the escaped case a backslash stands between voiceFile and its
  // quote, so the key does not match. With two empty lists before voiceFile, the search passes
  // both and is settled by the third key, whose value is neither null nor [].
  const std::string cases[] = {
      R"({"voiceFile":"voice/)" + a + R"(.m4a"})",
      R"({"imageFiles":[)" + image + "]}",
      R"({"fileAttachments":[{"file":"files/)" + a + R"(.bin","sizeBytes":3}]})",
      R"({"content":[{"spans":[{"inlineImage":")" + a + R"(.jpg"}]}]})",
      R"({"avatarFile":)" + image + "}",
      R"({"backgroundFile":)" + image + "}",
      // A key's name inside a text is no key.
      R"({"text":"\"voiceFile\":\"voice/)" + a + R"(.m4a\""})",
      // Null and empty lists name nothing; a reference beside them, or behind one, counts.
      R"({"fileAttachments":[],"imageFiles":[],"voiceFile":"voice/)" + a + R"(.m4a"})",
      R"({"content":[{"spans":[{"inlineImage":null},{"inlineImage":")" + a + R"(.jpg"}]}]})",
      R"({"content":[{"spans":[{"inlineImage":null}]}],"imageFiles":[],"voiceFile":null})",
      R"({"id":"m1"})",
  };
  for (const std::string& text : cases) {
    auto payload = json::from_text<json::Payload>(text);
    // The kept text is a precondition: without it blob_refs_in_payload goes straight to the value,
    // and the comparison below would put the same path on both sides.
    ASSERT_TRUE(payload && payload->text()) << text;
    EXPECT_EQ(blob_refs_in_payload(*payload), blob_refs_in_json(parse(text))) << text;
  }
  // The loop compares two results and would also hold if both were empty, so one case is pinned to
  // a real count.
  EXPECT_EQ(blob_refs_in_payload(*json::from_text<json::Payload>(cases[0])).size(), 1u);
}

TEST(BlobRefsInJson, NamesNothingForWrongShapesAndTextsWithoutAHash) {
  const std::string h = blob_hash_of('e');
  // 64 characters long, so the case of the last letter is the one thing wrong with it.
  const std::string upper = std::string(63, 'e') + "E";
  // Where `h` appears the hash itself is valid, so an empty result comes from the shape or the
  // separator around it. The attachment and span cases also mix in elements that are not objects,
  // on which a field lookup must answer nothing rather than fail.
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"not an object", "[\"images/" + h + ".jpg\"]"},
      {"voice file not text", R"({"voiceFile":5})"},
      {"image list not an array", "{\"imageFiles\":\"images/" + h + ".jpg\"}"},
      {"image element not text", R"({"imageFiles":[null,7]})"},
      {"attachment file not text", R"({"fileAttachments":[{"file":1,"sizeBytes":3},"x"]})"},
      {"span not an object", R"({"content":[{"spans":["x"]},3]})"},
      {"upper-case hash", "{\"avatarFile\":\"avatar/" + upper + ".jpg\"}"},
      {"63 digits", "{\"avatarFile\":\"avatar/" + std::string(63, 'e') + ".jpg\"}"},
      {"no hash at all", R"({"backgroundFile":"background/"})"},
      {"backslash is no separator", "{\"voiceFile\":\"voice\\\\" + h + ".m4a\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(blob_refs_in_json(parse(c.payload)).empty());
  }
}

TEST(BlobRefsInJson, TrustsOnlyANonNegativeIntegerSize) {
  const std::string h = blob_hash_of('f');
  const struct {
    const char* size;
    std::optional<std::uint64_t> expected;
  } cases[] = {{"-1", std::nullopt},
               {"1.5", std::nullopt},
               {"\"7\"", std::nullopt},
               {"null", std::nullopt},
               {"0", 0},
               {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The size is spliced in as raw JSON, so "\"7\"" arrives as a string and 1.5 as a fraction.
    // The doubled braces are fmt's escape for single ones.
    auto refs = blob_refs_in_json(parse(fmt::format(
        R"({{"fileAttachments":[{{"file":"files/{}.bin","sizeBytes":{}}}]}})", h, c.size)));
    // An unusable size drops the size and not the reference. The attachment is still named, and
    // the scan then treats it like one that states no size.
    EXPECT_EQ(refs, (std::vector<BlobRef>{{h, "file", c.expected}}));
  }
}

// Gives each test an empty event store and blob folder of its own, plus a clock that the test
// controls. Tests fill the two folders through the helpers and pass the members to the function
// under test.
class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = storage::event_store_open(dir_ / "events").value();
    blobs_ = dir_ / "blobs";
    stdfs::create_directories(blobs_);
  }

  // A failed ASSERT returns from this helper and not from the calling test, which carries on with
  // the failure recorded.
  void append(const ChatEventWire& e) { ASSERT_TRUE(storage::event_log_append(*log_, e).value()); }
  // The event's chat is taken from the message, so the two cannot disagree.
  void append_message(std::string_view event_id, const Message& m, std::int64_t ms = 10) {
    append(make_event("MessageCreated", event_id, m.chatId, ms, message_to_json_value(m)));
  }
  // A file in the blob folder, last modified long enough ago to be collectable.
  void put(const std::string& name, std::size_t size = 0) {
    write_text(blobs_ / name, std::string(size, 'x'));
    // One hour before the manual clock, well past the ten-minute grace period. Without this the
    // file would keep its real time of writing, which has no fixed relation to that clock.
    set_modified_unix_ms(blobs_ / name, clock_.wall_ms() - 3600'000);
  }

  // Declared before log_ and therefore destroyed after it, since the store lives inside this
  // folder.
  TempDir dir_;
  std::shared_ptr<storage::EventLog> log_;
  stdfs::path blobs_;
  ManualClock clock_;
};

using BlobMissingRefs = BlobStoreTest;

TEST_F(BlobMissingRefs, ReportsReferencedBlobsThatAreNeitherPresentNorEvicted) {
  const std::string present = blob_hash_of('1'), evicted = blob_hash_of('2'),
                    as_bin = blob_hash_of('3'), missing = blob_hash_of('4');
  Message m = testing::text_message("m1", "c1", "hi");
  m.imageFiles = {"images/" + present + ".jpg", "images/" + evicted + ".jpg",
                  "images/" + as_bin + ".jpg", "images/" + missing + ".jpg"};
  append_message("e1", m);
  put(present + ".jpg");
  put(evicted + ".jpg.evicted");
  put(as_bin + ".bin");  // another media type's file is not this blob
  // The limit of 0 holds none of these back, because it is compared with stated sizes and images
  // state none. The two results follow hash order within the one event.
  EXPECT_EQ(blob_store_missing_refs(*log_, blobs_, 0, 32),
            (std::vector<MissingBlob>{{as_bin, "image"}, {missing, "image"}}));
}

TEST_F(BlobMissingRefs, LeavesLargeAttachmentsToAnExplicitDownload) {
  const std::string at_limit = blob_hash_of('1'), over = blob_hash_of('2'),
                    unsized = blob_hash_of('3');
  Message m = testing::text_message("m1", "c1", "files");
  m.fileAttachments = {
      FileAttachment{.file = "files/" + at_limit + ".bin", .name = "a", .sizeBytes = 1000},
      FileAttachment{.file = "files/" + over + ".bin", .name = "b", .sizeBytes = 1001},
      FileAttachment{.file = "files/" + unsized + ".bin", .name = "c"}};
  append_message("e1", m);
  // The limit is inclusive: 1000 > 1000 is false and the blob is reported, 1001 is passed over,
  // and the attachment without a size is never compared.
  EXPECT_EQ(blob_store_missing_refs(*log_, blobs_, 1000, 32),
            (std::vector<MissingBlob>{{at_limit, "file"}, {unsized, "file"}}));
}

TEST_F(BlobMissingRefs, ReportsEachHashOnceInLogOrderUpToTheMaximum) {
  const std::string a = blob_hash_of('a'), b = blob_hash_of('b'), c = blob_hash_of('c');
  // The first occurrence of a hash decides its media type.
  Message first = image_message("m1", "c1", b);
  first.voiceFile = "voice/" + c + ".m4a";
  append_message("e1", first, 10);
  Message second = testing::text_message("m2", "c1", "again");
  second.fileAttachments = {FileAttachment{.file = "files/" + b + ".bin", .name = "b"}};
  second.imageFiles = {"images/" + a + ".jpg"};
  append_message("e2", second, 20);
  // Encrypted content names nothing in the clear.
  append(make_event(
      "MessageCreated", "e3", "c1", 30,
      storage::seal_protected_message(key_of(1), image_message("m3", "c1", blob_hash_of('d')))
          .value()));

  // The first event gives b as an image, then c. The second sorts to a, then b as a file, and b is
  // already reported, so only a is added. The sort therefore holds within an event and not across
  // the list: a comes last although its hash is lowest.
  const std::vector<MissingBlob> all = {{b, "image"}, {c, "voice"}, {a, "image"}};
  EXPECT_EQ(blob_store_missing_refs(*log_, blobs_, 0, 32), all);
  EXPECT_EQ(blob_store_missing_refs(*log_, blobs_, 0, 2),
            (std::vector<MissingBlob>{all[0], all[1]}));
  // A maximum of zero returns before the chats are even listed.
  EXPECT_TRUE(blob_store_missing_refs(*log_, blobs_, 0, 0).empty());
}

TEST_F(BlobMissingRefs, PassesOverAnUnreadableChat) {
  append_message("e1", image_message("m1", "good", blob_hash_of('a')));
  // A directory under a log's name is listed as the chat "bad" but cannot be read as a file.
  stdfs::create_directory(dir_ / "events" / "bad.ndjson");
  EXPECT_EQ(blob_store_missing_refs(*log_, blobs_, 0, 32),
            (std::vector<MissingBlob>{{blob_hash_of('a'), "image"}}));
}

TEST_F(BlobMissingRefs, TheScanTaskRunsOnTheBlockingPool) {
  append_message("e1", image_message("m1", "c1", blob_hash_of('a')));
  runtime::Runtime rt;
  // The task takes shared ownership of the log and the folder path, so both stay alive while the
  // work runs on another thread.
  auto found = testing::run_on(
      rt, missing_blob_scan_task(log_, std::make_shared<const stdfs::path>(blobs_), 0));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<MissingBlob>{{blob_hash_of('a'), "image"}}));
}

TEST(CollectMessageKeysOfEvents, TakesTheIdOrElseTheMessageIdWhenText) {
  std::vector<ChatEventWire> events = {
      make_event("MessageCreated", "e1", "c1", 1, parse(R"({"id":"m1","messageId":"x"})")),
      make_event("MessageTombstoned", "e2", "c2", 2, parse(R"({"messageId":"m2"})")),
      make_event("MessageCreated", "e3", "c1", 3, parse(R"({"id":5,"messageId":"m3"})")),
      make_event("MessageCreated", "e4", "c1", 4, parse(R"(["m4"])")),
  };
  MessageKeySet keys;
  collect_message_keys_of_events(events, keys);
  // m1 comes from "id", which wins over the "messageId" beside it; m2 comes from "messageId"
  // because there is no "id". The third event names nothing: its "id" is present but a number, and
  // "messageId" is not tried then. The fourth payload is an array and has no fields. The event's
  // kind plays no part.
  EXPECT_EQ(keys, (MessageKeySet{{"c1", "m1"}, {"c2", "m2"}}));
}

using BlobCollectUnused = BlobStoreTest;

TEST_F(BlobCollectUnused, DeletesWhatNoLiveRecordNamesAndCountsTheRest) {
  const std::string kept = blob_hash_of('1'), old_version = blob_hash_of('2'),
                    gone = blob_hash_of('3'), kept_marker = blob_hash_of('4'),
                    gone_marker = blob_hash_of('5'), avatar = blob_hash_of('6');
  append_message("e1", image_message("m1", "c1", old_version), 10);
  // The edit no longer names the first image, but the older version is still logged.
  append(make_event("MessageEdited", "e2", "c1", 20,
                    message_to_json_value(image_message("m1", "c1", kept))));
  append_message("e3", image_message("m2", "c1", kept_marker), 30);
  // A second chat that refers to a blob through its metadata alone; hashes from all chats are
  // gathered before any file is judged.
  ChatMetadata md;
  md.id = "c2";
  md.avatarFile = "avatar/" + avatar + ".jpg";
  append(make_event("ChatMetadataChanged", "e4", "c2", 40, chat_metadata_to_json_value(md)));

  put(kept + ".jpg", 5);
  put(old_version + ".jpg", 6);
  put(avatar + ".jpg", 7);
  put(gone + ".bin", 10);
  // The hash is read up to the first dot, so this leftover counts as a file of `gone` and goes
  // with it.
  put(gone + ".bin.tmp.0b5f0e5e-0000-4000-8000-000000000000", 3);  // a direct write's leftover
  put(kept_marker + ".jpg.evicted");
  put(gone_marker + ".m4a.evicted");
  put("notes.txt", 4);              // not a hash: counted, never deleted
  put(".incoming_1234.part", 100);  // a transfer: neither counted nor deleted

  auto stats =
      blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, false, clock_);
  ASSERT_TRUE(stats) << stats.error().render();
  // Scanned are the five files named by a hash and notes.txt: 5 + 6 + 7 + 10 + 3 + 4 = 35 bytes.
  // Markers are not scanned, but a deleted one counts in `deleted` with size 0. So the three
  // deletions are the blob, its leftover and the marker, and they reclaim 10 + 3 + 0 = 13.
  EXPECT_EQ(*stats, (BlobCollectionStats{.scanned = 6,
                                         .referenced = 4,
                                         .deleted = 3,
                                         .reclaimedBytes = 13,
                                         .totalBytes = 35,
                                         .lockedChats = {}}));
  EXPECT_EQ(list_names(blobs_),
            (std::vector<std::string>{".incoming_1234.part", kept + ".jpg", old_version + ".jpg",
                                      kept_marker + ".jpg.evicted", avatar + ".jpg", "notes.txt"}));
}

TEST_F(BlobCollectUnused, AnEditedAwayImageIsCollectableOnceCompactionDropsTheOldVersion) {
  const std::string before = blob_hash_of('1'), after = blob_hash_of('2');
  append_message("e1", image_message("m1", "c1", before), 10);
  Message edited = image_message("m1", "c1", after);
  edited.authorDeviceId = "dev-a";  // so that compaction needs nothing of the first version
  append(make_event("MessageEdited", "e2", "c1", 20, message_to_json_value(edited)));
  put(before + ".jpg", 1);
  put(after + ".jpg", 1);
  auto collect = [&] {
    return blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, false, clock_)
        .value();
  };
  // The walk reads the raw events and not the folded chat, so the first version still protects its
  // image.
  EXPECT_EQ(collect().deleted, 0u);

  auto events = storage::event_log_read_chat(*log_, "c1").value();
  // Rewrites the log with the compacted events. From here on no stored event names `before`, while
  // `after` is still named by the edit.
  ASSERT_TRUE(storage::event_log_replace_chat(*log_, "c1", storage::compact_chat_events(events)));
  EXPECT_EQ(collect().deleted, 1u);
  EXPECT_EQ(list_names(blobs_), std::vector<std::string>{after + ".jpg"});
}

TEST_F(BlobCollectUnused, ADryRunCountsWithoutDeleting) {
  // No event is logged, so there is neither a reference nor a locked chat to hold back any of the
  // three files.
  put(blob_hash_of('a') + ".jpg", 10);
  put(blob_hash_of('b') + ".bin", 20);
  put(blob_hash_of('c') + ".m4a.evicted");
  auto before = list_names(blobs_);
  auto stats =
      blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, true, clock_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->deleted, 3u);
  // 10 + 20, with nothing added for the marker, although it is one of the three counted above.
  EXPECT_EQ(stats->reclaimedBytes, 30u);
  EXPECT_EQ(list_names(blobs_), before);
}

TEST_F(BlobCollectUnused, OpensProtectedContentWithTheChatsKey) {
  const std::string secret = blob_hash_of('a'), unused = blob_hash_of('b');
  append(make_event(
      "MessageCreated", "e1", "p1", 10,
      storage::seal_protected_message(key_of(7), image_message("m1", "p1", secret)).value()));
  put(secret + ".jpg", 1);
  put(unused + ".jpg", 2);
  storage::ProtectionKeystore keystore;
  // Keys are looked up by chat id, so the entry must carry the id of the chat whose events were
  // sealed.
  storage::protection_keystore_insert(keystore, "p1", key_of(7));
  auto stats = blob_store_collect_unused(*log_, blobs_, keystore, false, clock_);
  ASSERT_TRUE(stats);
  // One reference shows that the payload was opened. Had it stayed closed, p1 would be listed as
  // locked and the unused file would not have been deleted either.
  EXPECT_EQ(stats->referenced, 1u);
  EXPECT_EQ(stats->deleted, 1u);
  EXPECT_EQ(list_names(blobs_), std::vector<std::string>{secret + ".jpg"});
}

TEST_F(BlobCollectUnused, AChatThatCannotBeReadStopsAllDeletion) {
  // Seals any text with the right key, so decryption succeeds and the failure is left to the JSON
  // parser behind it.
  auto sealed_text = [](std::string_view text) {
    auto sealed = storage::encrypt_protected_content(key_of(7), as_bytes(text)).value();
    return storage::protected_payload(sealed);
  };
  // Each case fails one step later than the one before: no key and so no cipher, then a cipher
  // whose authentication check rejects the content, then plaintext that opens but does not parse.
  const struct {
    const char* name;
    std::optional<std::uint8_t> key;
    json::Value payload;
  } cases[] = {
      {"locked: no key", std::nullopt,
       storage::seal_protected_message(key_of(7), image_message("m1", "p1", blob_hash_of('f')))
           .value()},
      {"wrong key", 8,
       storage::seal_protected_message(key_of(7), image_message("m1", "p1", blob_hash_of('f')))
           .value()},
      {"plaintext not JSON", 7, sealed_text("{not json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store for each case, since one locked chat left over from an earlier case would block
    // deletion in the next.
    TempDir dir;
    auto log = storage::event_store_open(dir / "events").value();
    const stdfs::path blobs = dir / "blobs";
    stdfs::create_directories(blobs);
    ASSERT_TRUE(
        storage::event_log_append(*log, make_event("MessageCreated", "e1", "p1", 10, c.payload)));
    ASSERT_TRUE(storage::event_log_append(
        *log, make_event("MessageCreated", "e2", "plain", 10,
                         message_to_json_value(image_message("m2", "plain", blob_hash_of('1'))))));
    // The blob of '1' is named by the readable chat. The blob of 'a' is named by nothing that
    // could be read and is old enough to go, so it is the locked chat alone that keeps it.
    for (char digit : {'1', 'a'}) {
      write_text(blobs / (blob_hash_of(digit) + ".jpg"), "12345");
      set_modified_unix_ms(blobs / (blob_hash_of(digit) + ".jpg"), clock_.wall_ms() - 3600'000);
    }
    storage::ProtectionKeystore keystore;
    if (c.key) storage::protection_keystore_insert(keystore, "p1", key_of(*c.key));
    // The real run can come first because it must delete nothing, which leaves the dry run the
    // same folder and the same expected report.
    for (bool dry_run : {false, true}) {
      auto stats = blob_store_collect_unused(*log, blobs, keystore, dry_run, clock_);
      ASSERT_TRUE(stats);
      // The readable chat still contributes its one reference, and both files of 5 bytes are
      // counted: a locked chat stops the deletion, not the counting.
      EXPECT_EQ(*stats, (BlobCollectionStats{.scanned = 2,
                                             .referenced = 1,
                                             .deleted = 0,
                                             .reclaimedBytes = 0,
                                             .totalBytes = 10,
                                             .lockedChats = {"p1"}}));
    }
    EXPECT_EQ(list_names(blobs).size(), 2u);
  }
}

TEST_F(BlobCollectUnused, AnUnreadableLogCountsAsLocked) {
  stdfs::create_directory(dir_ / "events" / "bad.ndjson");
  put(blob_hash_of('a') + ".jpg", 1);
  auto stats =
      blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, false, clock_);
  ASSERT_TRUE(stats);
  // The chat id is the log's name without its extension.
  EXPECT_EQ(stats->lockedChats, std::vector<std::string>{"bad"});
  EXPECT_EQ(stats->deleted, 0u);
  EXPECT_EQ(list_names(blobs_).size(), 1u);
}

TEST_F(BlobCollectUnused, IgnoresEventsOfDeletedMessagesStillInTheLog) {
  const std::string image = blob_hash_of('a');
  ChatEventWire created = make_event("MessageCreated", "e1", "c1", 10,
                                     message_to_json_value(image_message("m1", "c1", image)));
  append(created);
  append(testing::message_tombstoned("e2", "m1", 20, "c1"));
  // As if the scrub had not run: the deleted message's event is back in the log.
  std::string log_text = testing::read_text(storage::event_log_chat_path(*log_, "c1"));
  // Written straight to the file, past the store's append, so the creation stands in the log again
  // after the tombstone.
  write_text(storage::event_log_chat_path(*log_, "c1"), log_text + testing::log_line(created));
  put(image + ".jpg", 4);
  auto stats =
      blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, false, clock_);
  ASSERT_TRUE(stats);
  // The event is skipped by its chat and message id, taken from the graveyard, before its payload
  // is searched for references. Its image then has no other event to name it.
  EXPECT_EQ(stats->referenced, 0u);
  EXPECT_EQ(stats->deleted, 1u);
  EXPECT_TRUE(list_names(blobs_).empty());
}

TEST_F(BlobCollectUnused, SparesFilesModifiedInTheLastTenMinutes) {
  // The limit is ten minutes before the clock, and a file modified exactly then is collected; one
  // millisecond later it is spared. The negative age puts the file five minutes into the future,
  // as after the clock was set back.
  const struct {
    const char* name;
    std::chrono::milliseconds age;
    bool deleted;
  } cases[] = {
      {"just written", 0ms, false},
      {"a moment short of ten minutes", 10min - 1ms, false},
      {"ten minutes", 10min, true},
      {"an hour", 60min, true},
      {"clock behind the file", -5min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blob and marker take separate branches when the folder is listed but must obey the same age
    // rule.
    for (std::string name : {blob_hash_of('a') + ".jpg", blob_hash_of('a') + ".jpg.evicted"}) {
      SCOPED_TRACE(name);
      write_text(blobs_ / name, "xyz");
      set_modified_unix_ms(blobs_ / name, clock_.wall_ms() - c.age.count());
      auto stats =
          blob_store_collect_unused(*log_, blobs_, storage::ProtectionKeystore{}, false, clock_);
      ASSERT_TRUE(stats);
      EXPECT_EQ(stats->deleted, c.deleted ? 1u : 0u);
      EXPECT_EQ(stdfs::exists(blobs_ / name), !c.deleted);
      // A spared file would be counted in the next round. Removing one that is already gone does
      // nothing.
      stdfs::remove(blobs_ / name);
    }
  }
}

TEST_F(BlobCollectUnused, AMissingBlobFolderReportsNoFiles) {
  append_message("e1", image_message("m1", "c1", blob_hash_of('a')));
  auto stats = blob_store_collect_unused(*log_, dir_ / "absent", storage::ProtectionKeystore{},
                                         false, clock_);
  ASSERT_TRUE(stats);
  // The logs are walked before the folder is opened, so the reference is counted although there
  // are no files to list. A folder that cannot be listed is not an error.
  EXPECT_EQ(*stats, (BlobCollectionStats{.referenced = 1}));
}

}  // namespace
}  // namespace vyr_core::sync
