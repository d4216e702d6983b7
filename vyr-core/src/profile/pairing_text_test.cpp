/*
 * Checks the pairing text in both directions: the four written forms against exact strings, then
 * the reader and the field checks against tables of inputs and expected errors. One sample payload
 * feeds both the writing and the round-trip tests, so whatever is written must also read back as
 * an IncomingPairing. Reading and judging are tested apart, because the reader accepts values,
 * such as a one-letter deviceId, that incoming_pairing_check_fields refuses. Error texts are
 * compared whole, so a change of wording or position fails here.
 */
#include "profile/pairing_text.h"

#include <string>

#include <gtest/gtest.h>

#include "json/codec.h"

namespace vyr_core {
namespace {

// The quotes in the name make every form show its escaping. The deviceId and the secret would not
// pass incoming_pairing_check_fields, which neither the writers nor the reader call.
PairingPayload sample(std::optional<std::string> key) {
  return {1, "dev-1", "Desk \"A\"", "192.168.1.20", 8765, "c2VjcmV0", std::move(key)};
}

TEST(PairingPayload, FourFormsKeepTheirKeyOrder) {
  const std::string key(64, 'a');
  EXPECT_EQ(pairing_payload_to_json(sample(key)),
            R"({"v":1,"deviceId":"dev-1","name":"Desk \"A\"","host":"192.168.1.20","port":8765,)"
            R"("secret":"c2VjcmV0","pearPublicKey":")" +
                key + R"("})");
  // With no key the member is absent instead of null, as omit_when_empty in the record table asks.
  EXPECT_EQ(pairing_payload_to_json(sample(std::nullopt)),
            R"({"v":1,"deviceId":"dev-1","name":"Desk \"A\"","host":"192.168.1.20","port":8765,)"
            R"("secret":"c2VjcmV0"})");
  // Sorting moves v from first place to last and puts pearPublicKey between name and port.
  EXPECT_EQ(pairing_payload_to_sorted_json(sample(key)),
            R"({"deviceId":"dev-1","host":"192.168.1.20","name":"Desk \"A\"","pearPublicKey":")" +
                key + R"(","port":8765,"secret":"c2VjcmV0","v":1})");
  // The pretty forms are compared to the last character, so a line feed after the closing brace
  // would fail.
  EXPECT_EQ(pairing_payload_to_sorted_json_pretty(sample(std::nullopt)),
            "{\n  \"deviceId\": \"dev-1\",\n  \"host\": \"192.168.1.20\",\n  \"name\": \"Desk "
            "\\\"A\\\"\",\n  \"port\": 8765,\n  \"secret\": \"c2VjcmV0\",\n  \"v\": 1\n}");
  EXPECT_EQ(pairing_payload_to_json_pretty(sample(std::nullopt)),
            "{\n  \"v\": 1,\n  \"deviceId\": \"dev-1\",\n  \"name\": \"Desk \\\"A\\\"\",\n  "
            "\"host\": \"192.168.1.20\",\n  \"port\": 8765,\n  \"secret\": \"c2VjcmV0\"\n}");
}

TEST(PairingPayload, EveryFormReadsBackAsAnIncomingPairing) {
  // The payload has a key, so that the pearPublicKey comparison below covers a real value and not
  // two empty optionals.
  const PairingPayload p = sample(std::string(64, 'b'));
  for (const std::string& text :
       {pairing_payload_to_json(p), pairing_payload_to_json_pretty(p),
        pairing_payload_to_sorted_json(p), pairing_payload_to_sorted_json_pretty(p)}) {
    // IncomingPairing has no v field, so this passes only because the reader skips unknown keys
    // and takes the others in either order.
    auto in = json::from_text<IncomingPairing>(text);
    ASSERT_TRUE(in) << text;
    EXPECT_EQ(in->deviceId, p.deviceId);
    EXPECT_EQ(in->name, p.name);
    EXPECT_EQ(in->host, p.host);
    EXPECT_EQ(in->port, p.port);
    EXPECT_EQ(in->secret, p.secret);
    EXPECT_EQ(in->pearPublicKey, p.pearPublicKey);
  }
}

TEST(IncomingPairing, ReadForBothCommands) {
  // Each text is read once with the host required and once without. The two expectations differ
  // only in rows built on min, which has no host.
  struct Case {
    std::string text;
    std::string for_add_peer;  // "ok" or the error with its position
    std::string for_cli;
  };
  // Holds just the fields that both modes require. It is 41 characters long, and a missing field
  // is noticed at the closing brace, hence column 41 in the errors below.
  const std::string min = R"({"deviceId":"d","port":8765,"secret":"s"})";
  // A value of the wrong type or range is reported at its last character: the digits of 65536 run
  // from column 35 to 39. A duplicate is reported at the end of the second key, column 26, before
  // its value is read. For min followed by an extra object, the strict read fails at column 41 and
  // never gets to the brace at column 43, which the lenient read reports. Both modes name
  // IncomingPairing because the lenient record table carries that name too.
  const Case cases[] = {
      {min, "missing field `host` at line 1 column 41", "ok"},
      {R"({"deviceId":"d","host":"","port":0,"secret":"s","v":2,"pearPublicKey":null})", "ok",
       "ok"},
      {R"({"deviceId":"d","host":"h","port":65536,"secret":"s"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 39",
       "invalid value: integer `65536`, expected u16 at line 1 column 39"},
      {R"({"deviceId":"d","host":"h","port":8765.5,"secret":"s"})",
       "invalid type: floating point `8765.5`, expected u16 at line 1 column 40",
       "invalid type: floating point `8765.5`, expected u16 at line 1 column 40"},
      {R"({"deviceId":"d","host":"h","port":-1,"secret":"s"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 36",
       "invalid value: integer `-1`, expected u16 at line 1 column 36"},
      {R"({"deviceId":"d","name":null,"host":"h","port":1,"secret":"s"})",
       "invalid type: null, expected a string at line 1 column 27",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"({"deviceId":5})", "invalid type: integer `5`, expected a string at line 1 column 13",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"deviceId":"d","host":"h"})", "missing field `port` at line 1 column 27",
       "missing field `port` at line 1 column 27"},
      {R"({"deviceId":"d","deviceId":"d"})", "duplicate field `deviceId` at line 1 column 26",
       "duplicate field `deviceId` at line 1 column 26"},
      {R"(["d","n","h",1,"s"])", "ok", "ok"},
      {R"(["d","n","h",1,"s",null,"foreground"])", "ok", "ok"},
      {R"(["d","n","h",1])",
       "invalid length 4, expected struct IncomingPairing with 7 elements at line 1 column 15",
       "invalid length 4, expected struct IncomingPairing with 7 elements at line 1 column 15"},
      {R"(["d","n","h",1,"s",null,null,1])", "trailing characters at line 1 column 30",
       "trailing characters at line 1 column 30"},
      {"\"d\"", "invalid type: string \"d\", expected struct IncomingPairing at line 1 column 3",
       "invalid type: string \"d\", expected struct IncomingPairing at line 1 column 3"},
      {min + " {}", "missing field `host` at line 1 column 41",
       "trailing characters at line 1 column 43"},
      {" \n" + min + "\r\n ", "missing field `host` at line 2 column 41", "ok"},
      {"", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    for (bool host_required : {true, false}) {
      auto p = incoming_pairing_from_json_str(c.text, host_required);
      const std::string& want = host_required ? c.for_add_peer : c.for_cli;
      EXPECT_EQ(p ? "ok" : p.error().render(), want)
          << c.text << " host_required=" << host_required;
    }
  }
}

TEST(IncomingPairing, ValuesAreTakenAsTheyStand) {
  // The keys are out of declaration order, and the spaces in the secret must survive, as the
  // reader does not trim. The missing name and host read as empty.
  auto cli = incoming_pairing_from_json_str(R"({"port":1,"secret":" s ","deviceId":"d"})", false);
  ASSERT_TRUE(cli);
  EXPECT_EQ(*cli, (IncomingPairing{.deviceId = "d", .port = 1, .secret = " s "}));

  auto full = incoming_pairing_from_json_str(
      R"({"deviceId":"d","name":"Desk","host":"10.0.0.1","port":8765,"secret":"s",)"
      R"("pearPublicKey":"KEY","availability":"foreground"})",
      true);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (IncomingPairing{.deviceId = "d",
                                    .name = "Desk",
                                    .host = "10.0.0.1",
                                    .port = 8765,
                                    .secret = "s",
                                    .pearPublicKey = "KEY",
                                    .availability = "foreground"}));
  // The array form with the last two values left off. The host is empty but present, which is
  // enough for host_required.
  auto array = incoming_pairing_from_json_str(R"(["d","","",0,"s"])", true);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (IncomingPairing{.deviceId = "d", .secret = "s"}));
}

// The forms a record must have before it is saved, each field at its edges; the first
// field that fails is named.
TEST(IncomingPairing, FieldFormsAreCheckedBeforeTheRecordIsUsed) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // 44 base64 characters are 11 groups of four, or 33 bytes, and the one padding character takes a
  // byte away, which leaves exactly kMinPairingSecretBytes.
  const std::string secret = std::string(43, 'A') + "=";  // 32 bytes
  const std::string bad_id =
      "pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 hexadecimal "
      "digits)";
  const std::string bad_secret =
      "pairing JSON has an invalid secret: it must be base64 of at least 32 bytes";
  const std::string bad_host =
      "pairing JSON has an invalid host: it must be an IP address or a host name";
  const std::string bad_port = "pairing JSON has an invalid port: it must be from 1 to 65535";
  struct Case {
    IncomingPairing p;
    std::string want;  // "ok" or the error
  };
  // Leaves pearPublicKey unset, so port 0 is an error once a host is given. With an empty host it
  // passes, because the check returns before it looks at the port.
  auto with = [&](std::string device, std::string host, std::uint16_t port, std::string key) {
    return IncomingPairing{.deviceId = std::move(device),
                           .host = std::move(host),
                           .port = port,
                           .secret = std::move(key)};
  };
  const Case cases[] = {
      {with(id, "192.168.1.20", 8765, secret), "ok"},
      {with("0F8FAD5B-D9CB-469F-A165-70867728950E", "desk.lan", 1, secret), "ok"},
      {with(id, "fe80::1", 65535, secret), "ok"},
      {with(id, "Desk-2", 8765, std::string(44, 'A') + "AAAA"), "ok"},  // 36 bytes: no upper limit
      {with(id, "", 0, secret), "ok"},  // no LAN endpoint: its port means nothing
      {with(id, "h", 1, " "), "ok"},    // a blank secret is the caller's own check
      {with(id.substr(1), "h", 1, secret), bad_id},
      {with(id + "0", "h", 1, secret), bad_id},
      {with("0f8fad5b_d9cb-469f-a165-70867728950e", "h", 1, secret), bad_id},
      {with("0f8fad5b-d9cb-469f-a165-70867728950g", "h", 1, secret), bad_id},
      {with("", "h", 1, secret), bad_id},
      {with(id, "h", 1, secret.substr(1)), bad_secret},
      {with(id, "h", 1, "AAAA"), bad_secret},
      {with(id, "h", 1, std::string(42, 'A') + "=="), bad_secret},  // 31 bytes
      {with(id, "h", 1, std::string(43, '-') + "="), bad_secret},
      {with(id, "h", 0, "AAAA"), bad_secret},  // the first field that fails
      {with(id, "desk lan", 1, secret), bad_host},
      {with(id, " 10.0.0.2", 1, secret), bad_host},
      {with(id, "10.0.0.2:8765", 1, secret), bad_host},
      {with(id, "300.1.1.1", 1, secret), bad_host},
      {with(id, "desk-.lan", 1, secret), bad_host},
      {with(id, "desk..lan", 1, secret), bad_host},
      {with(id, std::string(64, 'a') + ".lan", 1, secret), bad_host},
      {with(id, "[fe80::1]", 1, secret), bad_host},
      {with(id, "desk.lan", 0, secret), bad_port},
  };
  for (const Case& c : cases) {
    auto checked = incoming_pairing_check_fields(c.p);
    // The rows have no names, so a mismatch prints the input fields to show which one failed.
    EXPECT_EQ(checked ? "ok" : checked.error().render(), c.want)
        << c.p.deviceId << " " << c.p.host << " " << c.p.port << " " << c.p.secret;
  }
}

}  // namespace
}  // namespace vyr_core
