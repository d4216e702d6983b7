/*
 * Checks the path from a PIN to an unlocked chat: key derivation against known answers, the form
 * and the opening of sealed payloads, the dropping of events that a re-sealed one replaces, and
 * the unlocking itself. Payloads are sealed with real random nonces, so the tests compare opened
 * text, lengths and member names instead of fixed ciphertext. Where a refusal is expected, the
 * input is usually a good one changed in a single point, which ties the refusal to that point.
 */
#include "storage/protection.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "hex.h"
#include "json/write.h"
#include "storage/supersede.h"
#include "text/base64.h"

namespace vyr_core::storage {
namespace {

using testing::make_event;
using testing::message_event;
using testing::metadata_event;
using testing::text_message;
using testing::to_hex;

constexpr std::string_view kSalt = "c2FsdHNhbHRzYWx0c2FsdA==";  // "saltsaltsaltsalt"

// Counts upward from the first byte, wrapping past 255. Keys with neighbouring starts, such as 1
// and 2, differ in every byte.
storage::ChatKey key_starting(std::uint8_t first) {
  storage::ChatKey key;
  for (std::size_t i = 0; i < storage::ChatKey::kSize; ++i)
    key.mutable_bytes()[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

json::Value sealed_payload(const storage::ChatKey& key, const Message& m,
                           std::optional<std::string_view> supersedes = std::nullopt) {
  auto payload = seal_protected_message(key, m, supersedes);
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // payload that was sealed.
  EXPECT_TRUE(payload) << payload.error().render();
  return payload ? std::move(*payload) : json::Value();
}

// Reduces events to their ids in list order, so a comparison covers both which events remain and
// how they are ordered.
std::vector<std::string> event_ids(const std::vector<ChatEventWire>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.eventId);
  return ids;
}

// Known answers computed apart: PBKDF2-HMAC-SHA-256, 250000 iterations, 32 bytes, salted
// with the decoded salt, the PIN's UTF-8 bytes as given.
TEST(ChatKeyDerivation, MatchesKnownAnswersForThePinsBytesAndDecodedSalt) {
  struct Case {
    std::string_view pin;
    std::string_view key_hex;
  };
  // The empty PIN is a valid input with its own key. The last PIN has a letter that takes two
  // bytes in UTF-8, so it would fail if the PIN were converted to another encoding first.
  const Case cases[] = {
      {"1234", "58ffc0d5a991dbb552d05120dba78da8d15feeb806a46887672db06746e13e6d"},
      {"", "51fc82563eac22d70e67c1264bcbefa2ee9fc5278880e1742e4922943b6933b2"},
      {"p\xC3\xAFn", "7ff396538041e737012acfb1942108898e2e71c186b063a8789376885d1195a5"},
  };
  for (const Case& c : cases) {
    auto key = derive_chat_key_pbkdf2(c.pin, kSalt);
    ASSERT_TRUE(key) << key.error().render();
    EXPECT_EQ(to_hex(key->bytes()), c.key_hex) << c.pin;
  }
  // This salt differs from kSalt in one character of its text, and that is enough for another key.
  auto other_salt = derive_chat_key_pbkdf2("1234", "c2FsdHNhbHRzYWx0c2FsdQ==");
  ASSERT_TRUE(other_salt);
  EXPECT_NE(to_hex(other_salt->bytes()), cases[0].key_hex);
}

TEST(ChatKeyDerivation, RefusesASaltThatIsNotCanonicalBase64) {
  struct Case {
    std::string_view salt;
    std::string_view error;
  };
  // Three ways to miss the canonical form: one padding sign short, so 23 characters; a last letter
  // with bits set that belong to no byte; and a sign from the URL-safe alphabet. The second
  // matters because a lenient decoder would accept it, and two texts would then stand for one
  // salt.
  const Case cases[] = {
      {"c2FsdHNhbHRzYWx0c2FsdA=",
       "decode salt c2FsdHNhbHRzYWx0c2FsdA=: length 23 is not a multiple of 4"},
      {"c2FsdHNhbHRzYWx0c2FsdB==", "decode salt c2FsdHNhbHRzYWx0c2FsdB==: non-zero trailing bits"},
      {"c2FsdHNhbHRzYWx0c2Fsd-==", "decode salt c2FsdHNhbHRzYWx0c2Fsd-==: invalid character '-'"},
  };
  for (const Case& c : cases) {
    auto key = derive_chat_key_pbkdf2("1234", c.salt);
    ASSERT_FALSE(key) << c.salt;
    EXPECT_TRUE(key.error().render().starts_with(c.error)) << key.error().render();
  }
}

TEST(ChatKeyDerivation, FreshSaltsAreSixteenRandomBytes) {
  std::string a = random_base64_16();
  std::string b = random_base64_16();
  EXPECT_NE(a, b);
  for (const std::string& salt : {a, b}) {
    // Sixteen bytes are five groups of three and one byte over: six groups of four characters, the
    // last ending in two padding signs.
    EXPECT_EQ(salt.size(), 24u);
    EXPECT_TRUE(salt.ends_with("=="));
    auto bytes = base64_decode(salt);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
  }
}

TEST(ProtectedPayload, SealsTheMessageTextUnderAFreshNonceWithSortedKeys) {
  const storage::ChatKey key = key_starting(1);
  const Message m = text_message("m1", 5, {"hi"});
  // The same message is sealed twice under the same key, so any difference between the nonces
  // comes from the random source and not from the input.
  json::Value first = sealed_payload(key, m);
  json::Value second = sealed_payload(key, m, "ev-old");

  std::string plaintext;
  message_write_json(m, plaintext);
  for (const json::Value* p : {&first, &second}) {
    auto nonce = base64_decode(p->find("nonce")->as_string());
    auto ct = base64_decode(p->find("ct")->as_string());
    ASSERT_TRUE(nonce && ct);
    EXPECT_EQ(nonce->size(), 12u);
    // GCM does not pad, so the ciphertext is exactly as long as the text plus the 16-byte tag.
    EXPECT_EQ(ct->size(), plaintext.size() + 16);
    auto opened = decrypt_protected_payload(*p, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_chars(*opened), plaintext);
    EXPECT_FALSE(decrypt_protected_payload(*p, key_starting(2)));
    EXPECT_TRUE(is_encrypted_payload(*p));
  }
  EXPECT_NE(first.find("nonce")->as_string(), second.find("nonce")->as_string());

  const std::string ct = second.find("ct")->as_string();
  const std::string nonce = second.find("nonce")->as_string();
  // The expected text is built from the payload's own random members, which leaves the order and
  // the fixed values to be checked. The payload sealed without a superseded event has no such
  // member at all.
  EXPECT_EQ(json::to_json_text(second), R"({"ct":")" + ct + R"(","enc":"AES-256-GCM","nonce":")" +
                                            nonce + R"(","supersedes":"ev-old","v":1})");
  EXPECT_EQ(json::to_json_text(first), R"({"ct":")" + first.find("ct")->as_string() +
                                           R"(","enc":"AES-256-GCM","nonce":")" +
                                           first.find("nonce")->as_string() + R"(","v":1})");
}

TEST(ProtectedPayload, OpensNothingButAWellFormedPayloadUnderItsKey) {
  const storage::ChatKey key = key_starting(1);
  const json::Value good = sealed_payload(key, text_message("m1", 5, {"hi"}));
  const std::string ct = good.find("ct")->as_string();
  // Copies the good payload and replaces one member. The original opens under this key, so a
  // refusal can come only from the replacement.
  auto with = [&](std::string_view member, json::Value v) {
    json::Value p = good;
    p.put(member, std::move(v));
    return p;
  };
  // Builds a new object from the remaining members and leaves the good payload untouched.
  auto without = [&](std::string_view member) {
    json::Value p = json::Value::object();
    for (const auto& [k, v] : good.members())
      if (k != member) p.put(k, v);
    return p;
  };
  std::string altered = ct;
  // Swaps the first character for another valid one, so the text still decodes and the refusal has
  // to come from the tag check, not from base64.
  altered[0] = altered[0] == 'A' ? 'B' : 'A';

  struct Case {
    std::string_view what;
    json::Value payload;
  };
  // The cases fail at different depths. The 11-byte nonce has as many characters as a good one and
  // is caught by its decoded length, while the 13-byte nonce is already too long as text. Fifteen
  // bytes of ct decode well but cannot even hold the 16-byte tag.
  const Case cases[] = {
      {"an 11-byte nonce", with("nonce", base64_encode(Bytes(11, 7)))},
      {"a 13-byte nonce", with("nonce", base64_encode(Bytes(13, 7)))},
      {"a nonce that is a number", with("nonce", 12)},
      {"no ct", without("ct")},
      {"no nonce", without("nonce")},
      {"ct not base64", with("ct", "!!!!")},
      {"ct shorter than a tag", with("ct", base64_encode(Bytes(15, 0)))},
      {"an altered ct", with("ct", altered)},
      {"a payload that is not an object", json::Value(ct)},
  };
  for (const Case& c : cases) EXPECT_FALSE(decrypt_protected_payload(c.payload, key)) << c.what;

  // Opening looks only at nonce and ct: deciding that a payload is encrypted is the caller's.
  const json::Value no_enc = without("enc");
  EXPECT_FALSE(is_encrypted_payload(no_enc));
  EXPECT_TRUE(decrypt_protected_payload(no_enc, key));
}

TEST(SupersededEvents, DropOnlyTheMessageEventsOfTheChatThatAReSealedEventNames) {
  const storage::ChatKey key = key_starting(1);
  const Message m = text_message("m1", 5, {"hi"});
  // Makes a properly sealed edit whose payload names the event it replaces. It is stamped 20,
  // later than the plain events at 10 to 13.
  auto resealed = [&](std::string_view id, std::string_view names) {
    return make_event("MessageEdited", id, 20, sealed_payload(key, m, names));
  };
  // Takes the event by value, so moving it to another chat leaves the shared original alone.
  auto in_chat = [](ChatEventWire e, std::string_view chat) {
    e.chatId = std::string(chat);
    return e;
  };
  const ChatEventWire a = message_event("MessageCreated", "A", 10, m);
  const ChatEventWire a_edit = message_event("MessageEdited", "A2", 11, m);
  const ChatEventWire md = metadata_event("MD", 12, testing::test_metadata("n"));
  const ChatEventWire gone = testing::tombstone_event("T", 13, "m0");
  // A plain message with a "supersedes" member: it has the name but not the "enc" that makes a
  // payload count as re-sealed.
  json::Value plain_naming = message_to_json_value(m);
  plain_naming.put("supersedes", "A");

  struct Case {
    std::string_view what;
    std::vector<ChatEventWire> events;
    std::optional<std::vector<std::string>> kept;
  };
  // An empty optional means that nothing was dropped, which differs from a list that happens to be
  // complete. In the last case C names B and B names A: what B names still counts although B is
  // dropped itself, so only C is left.
  const Case cases[] = {
      {"a re-sealed event drops what it names",
       {a, a_edit, resealed("B", "A")},
       std::vector<std::string>{"A2", "B"}},
      {"supersedes without enc counts for nothing",
       {a, make_event("MessageEdited", "B", 20, plain_naming)},
       std::nullopt},
      {"names outside the list drop nothing", {a, resealed("B", "X")}, std::nullopt},
      {"no supersedes at all", {a, a_edit}, std::nullopt},
      {"metadata and deletions are never dropped",
       {md, gone, resealed("B", "MD"), resealed("C", "T")},
       std::nullopt},
      {"the same identifier in another chat stays",
       {in_chat(a, "chat-2"), a_edit, resealed("B", "A")},
       std::nullopt},
      {"a superseding event can itself be superseded",
       {a, resealed("B", "A"), resealed("C", "B")},
       std::vector<std::string>{"C"}},
  };
  for (const Case& c : cases) {
    auto kept = drop_superseded_events(c.events);
    // Must stop the test on a mismatch, because the comparison below dereferences the expected
    // list whenever a result exists.
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.what;
    if (kept) {
      EXPECT_EQ(event_ids(*kept), *c.kept) << c.what;
    }
  }
}

// Unlocking checks a PIN against every sealed event, newest first: a chat whose oldest
// sealed event still carries another key (a peer's event not yet replaced) unlocks all the
// same, and a wrong PIN stores nothing.
TEST(Unlock, AcceptsAPinThatOpensAnySealedEventAndStoresOnlyThen) {
  auto right = derive_chat_key_pbkdf2("1234", kSalt);
  ASSERT_TRUE(right);
  const Message m = text_message("m1", 5, {"hi"});
  json::Value garbage = sealed_payload(*right, m);
  // Forty equal bytes are valid base64 and long enough for a tag, so this event gets as far as
  // decryption and fails there.
  garbage.put("ct", base64_encode(Bytes(40, 1)));
  const std::vector<ChatEventWire> events = {
      metadata_event("MD", 1, testing::test_metadata("n", true)),
      make_event("MessageCreated", "old", 2, sealed_payload(key_starting(9), m)),
      make_event("MessageEdited", "bad", 3, std::move(garbage)),
      make_event("MessageEdited", "new", 4, sealed_payload(*right, m)),
  };
  // With the whole list, the newest event opens at once. The first two events leave just "old",
  // which needs its own key. With the first three, the right key meets the garbage and then the
  // foreign event, opens neither, and is refused.
  EXPECT_TRUE(chat_key_opens_chat(events, *right));
  EXPECT_TRUE(chat_key_opens_chat(std::span(events).first(2), key_starting(9)));
  EXPECT_FALSE(chat_key_opens_chat(std::span(events).first(3), *right));

  storage::ProtectionKeystore keystore;
  // A wrong PIN still yields a result, holding false, which is why the test asks first for success
  // and then for the value.
  auto wrong = unlock_protected_chat(keystore, "chat-1", "0000", kSalt, events);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_FALSE(storage::protection_keystore_get(keystore, "chat-1"));

  auto ok = unlock_protected_chat(keystore, "chat-1", "1234", kSalt, events);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(storage::protection_keystore_get(keystore, "chat-1"), *right);

  // One character is no whole base64 group, so the derivation fails before any event is tried.
  // This gives an error instead of false, and again nothing is stored.
  auto bad_salt = unlock_protected_chat(keystore, "chat-2", "1234", "x", events);
  ASSERT_FALSE(bad_salt);
  EXPECT_TRUE(bad_salt.error().render().starts_with("decode salt x: "));
  EXPECT_FALSE(storage::protection_keystore_get(keystore, "chat-2"));
}

// Without sealed content nothing can refute a PIN, so any PIN unlocks; plain message events
// and encrypted-looking metadata do not count as sealed content.
TEST(Unlock, AnyPinOpensAChatWithoutSealedMessages) {
  json::Value odd_metadata = chat_metadata_to_json_value(testing::test_metadata("n", true));
  odd_metadata.put("enc", "AES-256-GCM");
  const std::vector<ChatEventWire> events = {
      make_event("ChatMetadataChanged", "MD", 1, std::move(odd_metadata)),
      message_event("MessageCreated", "A", 2, text_message("m1", 5, {"hi"})),
  };
  storage::ProtectionKeystore keystore;
  auto ok = unlock_protected_chat(keystore, "chat-1", "", kSalt, events);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // The key is stored although no content has confirmed it. Sealed events that arrive later may
  // turn out not to open under it.
  EXPECT_TRUE(storage::protection_keystore_get(keystore, "chat-1"));
  // An empty list of events counts as a chat without sealed content too.
  EXPECT_TRUE(chat_key_opens_chat({}, key_starting(3)));
}

}  // namespace
}  // namespace vyr_core::storage
