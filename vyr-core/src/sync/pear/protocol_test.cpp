/*
 * Checks the line protocol in both directions: commands against their exact text, events from
 * object and array lines, and message data through base64 and back. Tables pair a line with the
 * value it must give or with a part of the error text, and a failed check prints the line. Two
 * tests guard the shortcuts. One gives the frame scan lines that merely resemble its form, and the
 * other compares the functions that take over a buffer with those that take a view, error texts
 * included.
 */
#include "sync/pear/protocol.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vyr_core::sync::pear {
namespace {

TEST(PearProtocol, CommandsAreCompactLinesInTheirMemberOrder) {
  struct Case {
    PearCommand command;
    std::string line;
  } cases[] = {
      {command::Start{"c2VlZA=="}, R"({"type":"start","seed":"c2VlZA=="})"},
      {command::Allow{}, R"({"type":"allow","publicKeys":[]})"},
      {command::Allow{{"a", "b"}}, R"({"type":"allow","publicKeys":["a","b"]})"},
      {command::Connect{"k"}, R"({"type":"connect","publicKey":"k"})"},
      {command::CancelConnect{"k"}, R"({"type":"cancel-connect","publicKey":"k"})"},
      {command::Send{"c1", ""}, R"({"type":"send","id":"c1","data":""})"},
      {command::Send{"q\"b\\t\tn\n\x01\x7f"
                     "é",
                     "x"},
       "{\"type\":\"send\",\"id\":\"q\\\"b\\\\t\\tn\\n\\u0001\x7f"
       "é\",\"data\":\"x\"}"},
      {command::Close{"c1"}, R"({"type":"close","id":"c1"})"},
      {command::Stop{}, R"({"type":"stop"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_pear_command(c.command), c.line);
}

TEST(PearProtocol, EventLinesAreReadInBothForms) {
  using namespace event;
  // The rows cover what a reader must put up with: unknown members, even nested ones, `type` after
  // other members, null for an optional member, and white space around the object, including a
  // carriage return at the end.
  struct Case {
    std::string line;
    PearEvent want;
  } cases[] = {
      {R"({"type":"booted","version":"1","nested":{"a":[1]}})", Booted{}},
      {R"({"type":"ready","publicKey":"abc","version":2})", Ready{"abc"}},
      {R"({"publicKey":"","type":"ready"})", Ready{""}},
      {R"({"type":"connected","id":"1","publicKey":"k","client":true})", Connected{"1", "k", true}},
      {R"({"type":"frame","id":"1","data":""})", Frame{"1", ""}},
      {R"({"type":"disconnected","id":"1","publicKey":"k"})", Disconnected{"1", "k"}},
      {R"({"type":"connection-error","message":"m"})", ConnectionError{{}, {}, "m"}},
      {R"({"type":"connection-error","publicKey":null,"id":null,"message":"m"})",
       ConnectionError{{}, {}, "m"}},
      {R"({"type":"connection-error","id":"i","publicKey":"k","message":"m"})",
       ConnectionError{"i", "k", "m"}},
      {R"({"type":"error","message":"boom"})", Error{"boom"}},
      {"  \t{\"type\":\"stopped\",\"x\":1} \r", Stopped{}},
      {R"(["frame","1","ZGF0YQ=="])", Frame{"1", "ZGF0YQ=="}},
      {R"(["connection-error",null,null,"m"])", ConnectionError{{}, {}, "m"}},
      {R"(["stopped"])", Stopped{}},
  };
  for (const auto& c : cases) {
    auto got = pear_event_from_json_line(c.line);
    // Stops the test here, because the next line reads the value, which a failed result does not
    // have.
    ASSERT_TRUE(got) << c.line << ": " << got.error().render();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(PearProtocol, BadEventLinesAreRefusedWithTheReadersReason) {
  // The event's own object counts as one level, so 127 arrays inside it make 128, one above the
  // limit of 127. The unknown member x is skipped, yet its depth still counts.
  std::string deep =
      R"({"type":"booted","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string fine =
      R"({"type":"booted","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Shows that the depth alone makes the other line fail, and not the unknown member or the way
  // the text is built.
  ASSERT_TRUE(pear_event_from_json_line(fine)) << "126 levels under the event's own are fine";
  // Rows run from text that is no JSON object or array, through a missing, repeated or unknown
  // `type`, to members that are absent or of the wrong kind, and end with text after the value and
  // the deep line. Tags are matched exactly: neither `Ready` nor `connection_error` is accepted.
  struct Case {
    std::string line;
    std::string reason;  // a part of the error text
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"("ready")", "invalid type"},
      {"12", "invalid type"},
      {"null", "invalid type"},
      {"{nope}", "key must be a string"},
      {R"({"publicKey":"k"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"ready","type":"ready","publicKey":"k"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`"},
      {R"({"type":"Ready","publicKey":"k"})",
       "unknown variant `Ready`, expected one of `booted`, `ready`, `connected`, `frame`, "
       "`disconnected`, `connection-error`, `error`, `stopped`"},
      {R"({"type":"connection_error","message":"m"})", "unknown variant `connection_error`"},
      {R"({"type":"connected","id":"1","publicKey":"k","client":"true"})", "invalid type"},
      {R"({"type":"connected","id":1,"publicKey":"k","client":true})", "invalid type"},
      {R"({"type":"connected","id":"1","publicKey":"k"})", "missing field `client`"},
      {R"({"type":"frame","id":"1"})", "missing field `data`"},
      {R"({"type":"frame","id":"1","id":"2","data":""})", "duplicate field `id`"},
      {R"({"type":"ready","publicKey":null})", "invalid type: null"},
      {R"({"type":"connection-error","id":"1"})", "missing field `message`"},
      {R"({"type":"stopped"}{"type":"stopped"})", "trailing characters"},
      {R"({"type":"stopped"} x)", "trailing characters"},
      {R"(["frame","1"])", "invalid length"},
      {R"(["stopped",1])", "invalid length"},
      {deep, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = pear_event_from_json_line(c.line);
    ASSERT_FALSE(got) << c.line;
    // Only a part has to match, so the same words can serve for several wrong values, and the rest
    // of the message may differ.
    EXPECT_NE(got.error().render().find(c.reason), std::string::npos)
        << c.line << " gave: " << got.error().render();
  }
}

// The worker's own frame form is read by a scan of its own; it must read every line exactly
// as the general reader does, down to the lines that only look like that form.
TEST(PearProtocol, FrameLinesReadTheSameWhateverTheirForm) {
  using event::Frame;
  // Long enough to pass through the scan's blocks of 64 bytes: 300 is four blocks and 44 single
  // bytes. What a row adds behind it is therefore met in the byte loop.
  const std::string long_data(300, 'A');
  // Only the first three rows have the form that the scan accepts. The others must be declined and
  // then give what the general reader makes of them: an escape, an escaped quote in the id, a
  // further member, a letter outside ASCII, a space after the brace, or an error.
  struct Case {
    std::string line;
    std::variant<Frame, std::string> want;  // the event, or a part of the error text
  } cases[] = {
      {R"({"type":"frame","id":"c-1","data":"aGk="})", Frame{"c-1", "aGk="}},
      {R"({"type":"frame","id":"","data":""})", Frame{"", ""}},
      {"{\"type\":\"frame\",\"id\":\"\x7f\",\"data\":\"" + long_data + "\"}",
       Frame{"\x7f", long_data}},
      // Escapes, before and past the first block the scan takes at once.
      {R"({"type":"frame","id":"1","data":"aGk\u003d"})", Frame{"1", "aGk="}},
      {R"({"type":"frame","id":"1","data":")" + long_data + R"(\u0041"})",
       Frame{"1", long_data + "A"}},
      {R"({"type":"frame","id":"x\",\"data\":\"y","data":"z"})", Frame{R"(x","data":"y)", "z"}},
      {R"({"type":"frame","id":"1","data":"a","x":"b"})", Frame{"1", "a"}},
      {R"({"type":"frame","id":"1","data":"é"})", Frame{"1", "é"}},
      {R"({"type":"frame","id":"1","data":"a"} )", Frame{"1", "a"}},
      {R"({"type":"frame","id":"1","data":"a","data":"b"})", std::string("duplicate field `data`")},
      {"{\"type\":\"frame\",\"id\":\"1\",\"data\":\"a\tb\"}", std::string("control character")},
      {"{\"type\":\"frame\",\"id\":\"1\",\"data\":\"" + long_data + "\x01\"}",
       std::string("control character")},
      {"{\"type\":\"frame\",\"id\":\"\xff\",\"data\":\"\"}",
       std::string("invalid unicode code point")},
      {R"({"type":"frame","id":"1","data":"a"}})", std::string("trailing characters")},
  };
  for (const auto& c : cases) {
    auto got = pear_event_from_json_line(c.line);
    // The alternative held by the row decides whether the line must be read or refused.
    if (const auto* frame = std::get_if<Frame>(&c.want)) {
      ASSERT_TRUE(got) << c.line << ": " << got.error().render();
      EXPECT_EQ(*got, PearEvent(*frame)) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_NE(got.error().render().find(std::get<std::string>(c.want)), std::string::npos)
          << c.line << " gave: " << got.error().render();
    }
  }
}

TEST(PearProtocol, DataIsCanonicalBase64OfUtf8Text) {
  // The lengths matter: "a" needs two padding signs, while the text of 3 MiB divides evenly by
  // three and becomes 4 MiB of base64 without padding.
  for (const std::string& text : std::vector<std::string>{"", "a", "{\"type\":\"Hello\"}",
                                                          "grüße 🐦", std::string(3 << 20, 'x')}) {
    std::string data = encode_pear_data(text);
    auto back = decode_pear_data(data);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, text);
  }
  // A round trip would also pass if both directions shared the same mistake, so one known result
  // is fixed here: two bytes give three characters and one padding sign.
  EXPECT_EQ(encode_pear_data("hi"), "aGk=");
  // In order: padding missing, one sign too many, a line feed inside, and a character of the
  // URL-safe alphabet. In "aGl=" the l stands for 37, so its two spare low bits are not zero,
  // where k, 36, would be right. The last is sound base64, but its single byte is not UTF-8.
  for (std::string bad : {"aGk", "aGk==", "aG\nk=", "aG-k", "aGl=", "/w==" /* 0xff */}) {
    EXPECT_FALSE(decode_pear_data(bad)) << bad;
  }
}

// The readers that take over the caller's buffer give exactly what the others give.
TEST(PearProtocol, OwnedLinesAndDataReadAsTheViewsDo) {
  // These 308 bytes become 412 characters, so the scan runs through six whole blocks and a rest of
  // 28.
  const std::string data = encode_pear_data("grüße " + std::string(300, 'p'));
  // The first two lines are cut out by the scan. The next three need the general reader because of
  // an escape, another member order or another event, and the last three must be refused.
  for (const std::string& line : std::vector<std::string>{
           R"({"type":"frame","id":"c-1","data":")" + data + "\"}",
           R"({"type":"frame","id":"","data":""})",
           R"({"type":"frame","id":"1","data":"aGk\u003d"})",
           R"({"type":"frame","data":"aGk=","id":"2"})",
           R"({"type":"ready","publicKey":"k"})",
           R"({"type":"frame","id":"1","data":"a","data":"b"})",
           "{\"type\":\"frame\",\"id\":\"1\",\"data\":\"a\tb\"}",
           "",
       }) {
    auto view = pear_event_from_json_line(line);
    // The parameter is taken by value, so this call consumes a copy and `line` is still whole for
    // the messages below.
    auto owned = pear_event_from_owned_json_line(line);
    // Once both agree on success, testing `view` alone tells whether `owned` has a value or an
    // error to read.
    ASSERT_EQ(bool(view), bool(owned)) << line;
    if (view) {
      EXPECT_EQ(*owned, *view) << line;
    } else {
      EXPECT_EQ(owned.error().render(), view.error().render()) << line;
    }
  }
  // Three good inputs, among them the empty one and one of 4 MiB, then three that are refused for
  // missing padding, spare bits and bytes that are not UTF-8.
  for (const std::string& d : {data, std::string(), encode_pear_data(std::string(3 << 20, 'x')),
                               std::string("aGk"), std::string("aGl="), std::string("/w==")}) {
    auto view = decode_pear_data(d);
    auto owned = decode_owned_pear_data(d);
    // Shortened, since the largest input would put 4 MiB into the failure message.
    ASSERT_EQ(bool(view), bool(owned)) << d.substr(0, 40);
    if (view) {
      EXPECT_EQ(*owned, *view);
    } else {
      EXPECT_EQ(owned.error().render(), view.error().render()) << d;
    }
  }
}

}  // namespace
}  // namespace vyr_core::sync::pear
