/*
 * Tests sealing and opening with a client and a server channel derived from the same fixed inputs,
 * so that frames sealed by one open at the other and the bytes are repeatable. Several tests rely
 * on that: equal keys, numbers and texts must give equal output, which lets a reused buffer be
 * compared with a fresh one and a directly written frame with the codec's. Others check that
 * refusals leave the counters alone and which error comes first.
 */
#include "sync/protocol/secure_frame.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "json/read.h"
#include "sync/protocol/secure_internal.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

// The shortest secret that derivation accepts, and nonces of exactly the sizes it demands.
const std::string kChannelSecret = base64_encode(Bytes(32, 0x11));
const std::string kServerNonce = base64_encode(Bytes(16, 0x22));
const std::string kClientNonce = base64_encode(Bytes(32, 0x33));

// Each Pair starts its counters at 0 with the same keys as every other Pair. The dereferences
// assume that derivation succeeds for the constants above.
struct Pair {
  SecureChannel client = *secure_channel_client(kChannelSecret, kServerNonce, kClientNonce);
  SecureChannel server = *secure_channel_server(kChannelSecret, kServerNonce, kClientNonce);
};

// An envelope around any text, sealed under the client's next number.
WireMessage seal_text(SecureChannel& channel, std::string_view text) {
  auto sealed = channel.seal(text);
  return wire::Secure{sealed->seq, sealed->data};
}

TEST(SecureFrame, MessagesTravelSealedBothWays) {
  Pair p;
  const WireMessage welcome = wire::Welcome{"server-id", "Desk"};
  auto frame = seal_secure_frame(p.server, welcome);
  ASSERT_TRUE(frame) << frame.error().render();
  const auto& envelope = std::get<wire::Secure>(*frame);
  EXPECT_EQ(envelope.seq, 0u);
  // The plaintext is the codec's compact text of the inner message.
  auto text =
      p.client.open(envelope.seq, envelope.data,
                    [](std::string_view t) -> Result<std::string> { return std::string(t); });
  EXPECT_EQ(*text, wire_message_to_json_string(welcome));

  const WireMessage ack = wire::Ack{HlcTimestamp{5, 1, "n"}};
  // The client's count starts at 0 although the server has already sent a frame: the directions
  // count apart.
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto up = seal_secure_frame(p.client, ack);
    ASSERT_TRUE(up);
    EXPECT_EQ(std::get<wire::Secure>(*up).seq, i);
    auto opened = open_secure_frame(p.server, std::move(*up));
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, ack);
  }
  EXPECT_EQ(p.server.recv_seq(), 2u);
}

TEST(SecureFrame, NestingAndPlaintextAreRefusedWithoutUsingANumber) {
  Pair p;
  auto nested = seal_secure_frame(p.client, wire::Secure{0, "x"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().render(), "secure envelopes cannot be nested");
  EXPECT_EQ(p.client.send_seq(), 0u);

  for (const WireMessage& plain :
       {WireMessage(wire::Event{}), WireMessage(wire::Ack{}), WireMessage(wire::Error{"a", "b"})}) {
    auto refused = open_secure_frame(p.server, plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "plaintext frame received after encrypted handshake");
  }

  struct Case {
    std::string_view inner;
    std::string_view error;
  };
  // These texts are sealed raw, so they decrypt well and fail only in the parser, including the
  // nested Secure that seal_secure_frame would refuse to build. Columns count from 1: in the
  // BlobCancel text the closing brace is column 32, the space 33 and the stray x 34.
  const Case cases[] = {
      {R"({"type":"Secure","seq":0,"data":""})", "nested secure envelope rejected"},
      {R"({"type":"Ack"})", "missing field `upToHlc`"},
      {R"({"type":"BlobCancel","hash":"h"} x)", "trailing characters at line 1 column 34"},
      {"{\"type\":\"Error\",\"code\":\"\xff\",\"message\":\"\"}",
       "invalid unicode code point at line 1 column 25"},
  };
  for (const Case& c : cases) {
    const WireMessage frame = seal_text(p.client, c.inner);
    auto opened = open_secure_frame(p.server, frame);
    ASSERT_FALSE(opened) << c.inner;
    EXPECT_EQ(opened.error().render(), c.error);
    // Decryption worked, yet the number stays at 0 because open returns the parser's error before
    // it advances.
    EXPECT_EQ(p.server.recv_seq(), 0u);
    // The client's number moved on; put the server's expectation back in step for the next.
    p = Pair{};
  }
}

Result<std::string> keep_text(std::string_view text) { return std::string(text); }

// Printable bytes that differ from one text to the next.
std::string text_of(std::size_t size, char seed) {
  std::string text(size, ' ');
  // Stays within the 95 characters from space to '~'. With seed 'a' (97), the first is 32 + 97 %
  // 95 = 34, a double quote, and the second 32 + 104 % 95 = 41, a closing parenthesis.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(' ' + (seed + i * 7) % 95);
  return text;
}

// Doubled braces are fmt's escape for literal ones. The layout must match the writer's exactly, or
// read_received_frame would go through the codec and the test's in-place check would fail.
std::string envelope_text(std::uint64_t seq, std::string_view data) {
  return fmt::format(R"({{"type":"Secure","seq":{},"data":"{}"}})", seq, data);
}

TEST(SecureFrame, InnerTextsTravelWholeAtEverySize) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  // 16 << 20 is sixteen times the limit; its refusal must leave both the text already in the
  // output and the send number unchanged.
  const Case cases[] = {{0, true}, {1, true}, {64 << 10, true}, {16 << 20, false}};
  Pair p;
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    const std::string text = text_of(c.size, 'a');
    std::string data = "kept";
    auto sealed = p.client.seal_append(text, data);
    if (!c.fits) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().render(), "inner frame exceeds 1 MiB");
      EXPECT_EQ(data, "kept");
      EXPECT_EQ(p.client.send_seq(), seq);
      continue;
    }
    ASSERT_TRUE(sealed) << c.size;
    EXPECT_EQ(*sealed, seq);
    ASSERT_TRUE(data.starts_with("kept"));
    data.erase(0, 4);
    // A named local, because the received frame's data views it until the open below.
    const std::string frame = envelope_text(seq, data);
    auto received = read_received_frame(frame);
    ASSERT_TRUE(received) << received.error().render();
    EXPECT_FALSE(received->message);  // the data is read in place
    auto opened = p.server.open(received->seq, received->data, keep_text);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, text) << c.size;
    ++seq;
  }
}

TEST(SecureFrame, ReusedBuffersGiveTheBytesOfFreshOnes) {
  Pair reused;
  // Large, then small, later empty: leftovers of the 1 MiB text would show in the shorter ones
  // that follow. 1 << 20 is also exactly the limit, which still passes.
  const std::size_t sizes[] = {1 << 20, 3, 64 << 10, 0, 1 << 20};
  for (std::uint64_t seq = 0; seq < std::size(sizes); ++seq) {
    const std::string text = text_of(sizes[seq], static_cast<char>('a' + seq));
    std::string data;
    ASSERT_TRUE(reused.client.seal_append(text, data));
    Pair fresh;
    // The fresh channel is moved to the same number, because the number decides the nonce and
    // associated data and so the bytes.
    set_secure_channel_counters(fresh.client, seq, 0);
    EXPECT_EQ(data, fresh.client.seal(text)->data) << sizes[seq];
    auto opened = reused.server.open(seq, data, keep_text);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, text) << sizes[seq];
  }
}

ChatEventWire event_with(json::Value payload) {
  ChatEventWire e;
  e.type = "MessageCreated";
  e.eventId = "e-1";
  e.hlc = HlcTimestamp{1'718'000'000'000, 3, "node"};
  e.originDevice = "device";
  e.chatId = "chat";
  e.payload = std::move(payload);
  return e;
}

TEST(SecureFrame, EventFramesFromTheRecordAreTheValueFormsFrames) {
  // The payloads cover keys out of alphabetical order, numbers of several forms, characters that
  // need escaping, null and a long text.
  std::vector<ChatEventWire> events = {
      event_with(*json::parse_json(
          R"({"zeta":[1,-2,2.5,1e+300,true,null],"alpha":{"b":"x","a":"y"},"id":"m-1"})")),
      event_with(json::Value("quote \" backslash \\ line\n bell \x07 \xc3\xa9 \x7f /")),
      event_with(json::Value()),
      event_with(json::Value(text_of(64 << 10, 'q'))),
  };
  events.back().profileId = "p-1";
  events.back().profileName = "Work \"notes\"";
  events.back().v = 7;
  events.back().type = "SomethingNew";
  // Both clients seal once per event, so their numbers stay equal and their frames can be compared
  // byte for byte.
  Pair by_record, by_value;
  for (const ChatEventWire& event : events) {
    const WireMessage message = wire::Event{chat_event_wire_to_json_value(event)};
    std::string inner;
    serialize_event_message(event, inner);
    EXPECT_EQ(inner, wire_message_to_json_string(message));

    // The bracket stands for text already in the output, which the append must keep; substr(1)
    // skips it below.
    std::string frame = "[";
    ASSERT_TRUE(seal_event_frame_append(by_record.client, event, frame));
    auto by_value_frame = seal_secure_frame(by_value.client, message);
    EXPECT_EQ(frame, "[" + wire_message_to_json_string(*by_value_frame));

    auto received = read_received_frame(std::string_view(frame).substr(1));
    ASSERT_TRUE(received);
    auto opened = open_secure_frame(by_record.server, std::move(*received));
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, message);
  }
}

TEST(SecureFrame, ReceivedFramesReadAsTheCodecReadsThem) {
  // Some texts have the writer's layout and are viewed; others, such as the one with a space after
  // the brace or seq 007, go to the codec. The largest 64-bit number and the one above it sit on
  // either side of overflow.
  const std::string_view texts[] = {
      R"({"type":"Secure","seq":12,"data":"QUJD"})",
      R"({"type":"Secure","seq":0,"data":""})",
      R"({ "type":"Secure","seq":1,"data":"QUJD"})",
      R"({"type":"Secure","seq":1,"data":"QUJ\u0044"})",
      R"({"type":"Secure","seq":1,"data":"QUJD","data":"QUJD"})",
      R"({"type":"Secure","seq":1,"data":"x","extra":"y"})",
      R"({"type":"Secure","seq":007,"data":"QUJD"})",
      R"({"type":"Secure","seq":18446744073709551615,"data":"QUJD"})",
      R"({"type":"Secure","seq":18446744073709551616,"data":"QUJD"})",
      R"({"type":"Secure","seq":-1,"data":"QUJD"})",
      "{\"type\":\"Secure\",\"seq\":1,\"data\":\"QUJDQUJDQUJD\x7f\"}",
      "{\"type\":\"Secure\",\"seq\":1,\"data\":\"QUJDQUJDQU\tJD\"}",
      "{\"type\":\"Secure\",\"seq\":1,\"data\":\"QUJDQUJD\xc3\xa9\"}",
      "{\"type\":\"Secure\",\"seq\":1,\"data\":\"QUJDQUJD\xff\"}",
      R"({"type":"Ack","upToHlc":{"physicalMs":1,"logical":0,"nodeId":"n"}})",
      R"({"type":"Secure","seq":1,"data":"QUJD"}   )",
      R"({"type":"Secure","seq":1,"data":"QUJD)",
  };
  for (std::string_view text : texts) {
    auto expected = wire_message_from_json_str(text);
    auto received = read_received_frame(text);
    ASSERT_EQ(received.has_value(), expected.has_value()) << text;
    if (!expected) {
      EXPECT_EQ(received.error().render(), expected.error().render()) << text;
      continue;
    }
    const WireMessage got = received->message
                                ? *received->message
                                : wire::Secure{received->seq, std::string(received->data)};
    EXPECT_EQ(got, *expected) << text;
  }
}

TEST(SecureFrame, OpeningChecksTheNumberFirst) {
  Pair p;
  // Both the number and the data are wrong, and the number is what gets reported.
  auto refused = open_secure_frame(p.server, wire::Secure{3, "!!"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "unexpected secure sequence 3; expected 0");
  // The refusal left the expected number at 0, so this frame passes that check and fails at the
  // base64.
  refused = open_secure_frame(p.server, wire::Secure{0, "!!"});
  EXPECT_EQ(refused.error().render(), "invalid secure-frame base64");
}

}  // namespace
}  // namespace vyr_core::sync
