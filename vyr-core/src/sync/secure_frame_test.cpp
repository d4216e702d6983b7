/*
 * Seals and opens frames between the two ends of one channel, checking the exact error texts and
 * the sequence numbers together. A refusal must leave the number of the end that refused where it
 * was, so the tests read the counters after failures as well as after successes. Frames that
 * sealing itself would refuse are built straight on the channel to reach the checks in opening.
 */
#include "sync/secure_frame.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base64.h"

namespace vyr_core::sync {
namespace {

const std::string kSecret = base64_encode(Bytes(32, 0x11));
const std::string kServerNonce = base64_encode(Bytes(16, 0x22));
const std::string kClientNonce = base64_encode(Bytes(32, 0x33));

// Both ends are built from the same secret and nonces, so each can open what the other seals. A
// new Pair starts with its sequence numbers at 0.
struct Pair {
  SecureChannel client = *secure_channel_client(kSecret, kServerNonce, kClientNonce);
  SecureChannel server = *secure_channel_server(kSecret, kServerNonce, kClientNonce);
};

// An envelope around any text, sealed under the client's next number.
WireMessage seal_text(SecureChannel& channel, std::string_view text) {
  // Goes round seal_secure_frame, which refuses a nested message and writes only the codec's own
  // text, so neither a nested nor a malformed inner text could come from it.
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
  // Each direction counts for itself: the server has already sent its frame 0, yet the client's
  // first is 0 too. Frames 0 and 1 leave the server expecting 2.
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
  // The first text decodes well and is refused only for being a Secure; the other three fail in
  // the codec. Columns count from 1: the stray x follows 32 bytes of object and a space, so it is
  // at 34.
  const Case cases[] = {
      {R"({"type":"Secure","seq":0,"data":""})", "nested secure envelope rejected"},
      {R"({"type":"Ack"})", "missing field `upToHlc`"},
      {R"({"type":"BlobCancel","hash":"h"} x)", "trailing characters at line 1 column 34"},
      {"{\"type\":\"Error\",\"code\":\"\xff\",\"message\":\"\"}",
       "invalid unicode code point at line 1 column 25"},
  };
  for (const Case& c : cases) {
    // Sealing moves the client from 0 to 1 while the refusing server stays at 0. With the same
    // Pair, the next case would fail on its number before its text was read.
    const WireMessage frame = seal_text(p.client, c.inner);
    auto opened = open_secure_frame(p.server, frame);
    ASSERT_FALSE(opened) << c.inner;
    EXPECT_EQ(opened.error().render(), c.error);
    EXPECT_EQ(p.server.recv_seq(), 0u);
    // The client's number moved on; put the server's expectation back in step for the next.
    p = Pair{};
  }
}

TEST(SecureFrame, OpeningChecksTheNumberFirst) {
  Pair p;
  // Both the number and the data are bad here, and the number is what gets reported. The second
  // try still finds 0 expected, so its number passes and the base64 error shows.
  auto refused = open_secure_frame(p.server, wire::Secure{3, "!!"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "unexpected secure sequence 3; expected 0");
  refused = open_secure_frame(p.server, wire::Secure{0, "!!"});
  EXPECT_EQ(refused.error().render(), "invalid secure-frame base64");
}

}  // namespace
}  // namespace vyr_core::sync
