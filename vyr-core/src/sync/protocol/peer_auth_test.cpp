/*
 * Runs tables of cases through the decisions shared by the sessions: which events a peer needs,
 * how a device name is cleaned, whether the peer is the one dialled, and how a failure is
 * classified and worded. The identity errors made by check_peer_identity are fed back into the
 * classification table, so the wording of one function and the markers matched by the others are
 * tested together. A label or the input text is printed with most checks to identify the failing
 * row.
 */
#include "sync/protocol/peer_auth.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

// Selection reads just the timestamp and the origin device; the other fields are filler.
ChatEventWire event_at(HlcTimestamp hlc, std::string origin) {
  ChatEventWire e;
  e.type = "MessageCreated";
  e.eventId = "e1";
  e.hlc = std::move(hlc);
  e.originDevice = std::move(origin);
  e.chatId = "c1";
  return e;
}

TEST(PeerAuth, EventSelection) {
  struct Case {
    HlcTimestamp hlc;
    std::string origin;
    std::optional<HlcTimestamp> since;
    bool needed;     // event_needed_by_peer, and allow echo false
    bool with_echo;  // allow echo true
  };
  // The reference stamp: physical time 100, counter 2, node "n". Rows with a `since` on either
  // side of it show which part decides.
  const HlcTimestamp t{100, 2, "n"};
  // Parts are compared in order: against {100, 1, "z"} the counter 2 wins although "n" sorts
  // before "z", and against {99, 9, "z"} the physical time wins over the larger counter. Node ids
  // compare as unsigned bytes, so 0xc3 sorts after 'z' (0x7a); as signed chars it would sort
  // before.
  const Case cases[] = {
      // The peer's own events: never without echo, like any other with it.
      {t, "peer", std::nullopt, false, true},
      {t, "peer", HlcTimestamp{100, 1, "n"}, false, true},
      {t, "peer", t, false, false},
      // Others' events: all without since, else only those strictly after it.
      {t, "other", std::nullopt, true, true},
      {t, "other", t, false, false},
      {t, "other", HlcTimestamp{100, 1, "z"}, true, true},
      {t, "other", HlcTimestamp{100, 3, "a"}, false, false},
      {t, "other", HlcTimestamp{99, 9, "z"}, true, true},
      // Equal clock parts: the node id decides, a prefix first.
      {HlcTimestamp{100, 2, "b"}, "other", HlcTimestamp{100, 2, "c"}, false, false},
      {HlcTimestamp{100, 2, "b"}, "other", HlcTimestamp{100, 2, "a"}, true, true},
      {HlcTimestamp{100, 2, "ab"}, "other", HlcTimestamp{100, 2, "a"}, true, true},
      {HlcTimestamp{100, 2, "\xc3\xa9"}, "other", HlcTimestamp{100, 2, "z"}, true, true},
      // Signed comparison.
      {HlcTimestamp{0, 0, "n"}, "other", HlcTimestamp{-1, 5, "n"}, true, true},
      {HlcTimestamp{5, -1, "n"}, "other", HlcTimestamp{5, 0, "n"}, false, false},
      // Ids are exact bytes.
      {t, "Peer", std::nullopt, true, true},
      {t, "peer ", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    const ChatEventWire e = event_at(c.hlc, c.origin);
    std::string label = c.origin + " @" + std::to_string(c.hlc.physicalMs) + "/" + c.hlc.nodeId;
    // The plain function and the one with echo off share the `needed` column, so they cannot drift
    // apart unnoticed.
    EXPECT_EQ(event_needed_by_peer(e, "peer", c.since), c.needed) << label;
    EXPECT_EQ(event_needed_by_peer_allow_echo(e, "peer", c.since, false), c.needed) << label;
    EXPECT_EQ(event_needed_by_peer_allow_echo(e, "peer", c.since, true), c.with_echo) << label;
  }
}

TEST(PeerAuth, DeviceNameTrimmedAndCutTo80CodePoints) {
  // With " tail" appended, the 80th code point is the space. It stays in the result because the
  // name is trimmed before the cut and not after it.
  const std::string letters79(79, 'a');
  // 80 code points in 160 bytes: a limit counted in bytes would cut this after 40 letters. The
  // emoji row makes the same point with a four-byte character in the 80th place, which must be
  // kept whole.
  const std::string two_byte80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> trimmed;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\r\v\f", std::nullopt},
      // U+00A0, U+3000, U+2028 and U+0085 are white space too.
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85", std::nullopt},
      {"  Laptop  ", "Laptop"},
      {"\xe3\x80\x80"
       "Desk\xc2\xa0",
       "Desk"},
      {"My  Phone", "My  Phone"},
      // U+200B (zero width space) is not White_Space.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {letters79 + " tail", letters79 + " "},
      {two_byte80, two_byte80},
      {"  " + two_byte80 + "\xc3\xa9 ", two_byte80},
      {std::string(79, 'x') + "\xf0\x9f\x98\x80" + "y", std::string(79, 'x') + "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_device_name_80(c.name), c.trimmed) << c.name;
}

TEST(PeerAuth, PeerIdentity) {
  struct Case {
    std::string_view local, expected, received;
    std::string_view error;  // empty: success
  };
  // In the third row the expected id is also this device's own. It is still a collision, because
  // that check comes before the comparison with the expected peer. The last row differs in case
  // alone and is a mismatch, as ids compare byte for byte.
  const Case cases[] = {
      {"me", "peer", "peer", ""},
      {"me", "peer", "me", "identity_collision: peer is using this installation's device ID"},
      {"me", "me", "me", "identity_collision: peer is using this installation's device ID"},
      {"me", "peer", "other", "identity_mismatch: expected peer peer, received other"},
      {"me", "peer", "Peer", "identity_mismatch: expected peer peer, received Peer"},
  };
  for (const Case& c : cases) {
    auto r = check_peer_identity(c.local, c.expected, c.received);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.received;
    } else {
      // A fatal assertion: error() may be read only on a failed result, so an unexpected success
      // ends the test here.
      ASSERT_FALSE(r) << c.received;
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(PeerAuth, FailureClassificationAndWording) {
  // Spelled out again rather than shared with the implementation, so a change of the shown
  // sentence has to be made here too.
  constexpr std::string_view kAdvice =
      "Pairing credential was revoked or changed. Remove this device and pair again.";
  // Taken from the real function, not typed in, so rewording its errors so that they lose their
  // marker fails this test.
  const std::string mismatch = check_peer_identity("me", "peer", "other").error().render();
  const std::string collision = check_peer_identity("me", "peer", "me").error().render();
  struct Case {
    std::string text;
    bool permanent;
    std::string_view described;  // empty: the text unchanged
  };
  // An empty description means the text must come back unchanged, which holds for failures worth
  // retrying and for identity problems. The duplicate-session row contains "identity_collision"
  // and would count as permanent if its exception were not looked at first. Of the Kelvin sign
  // rows, the first has a complete marker before the sign and still matches; in the second the
  // sign stands in for the k of "pairing_revoked", so no marker is found.
  const Case cases[] = {
      {"", false, ""},
      {"connect: Connection refused", false, ""},
      {"bad_hello: not JSON", false, ""},
      {"peer error BAD_AUTH: nope", true, kAdvice},
      {"bad_auth: HMAC mismatch", true, kAdvice},
      {"HMAC Mismatch", true, kAdvice},
      {"invalid pairing secret", true, kAdvice},
      {"Invalid Pairing Secret", true, kAdvice},
      {"pairing_revoked: pairing was revoked", true, kAdvice},
      {"auth_failed", true, kAdvice},
      {mismatch, true, ""},
      {collision, true, ""},
      // The server's refusals as the client records them: a clone and a mismatch stay
      // refused, a duplicate live session and a clock skew pass with time.
      {"peer rejected us: identity_collision: Remote device is using this server's device ID", true,
       ""},
      {"peer rejected us: identity_mismatch: Pairing credential belongs to a different device ID",
       true, ""},
      {"peer rejected us: identity_collision: Another live connection is already using this "
       "device ID",
       false, ""},
      {"peer rejected us: clock_skew: Remote event clock is more than 5 minutes ahead", false, ""},
      {"peer rejected us: pairing_revoked: pairing was revoked", true, kAdvice},
      // The identity exemption is case-sensitive, the classification is not.
      {"IDENTITY_MISMATCH: expected peer a, received b", true, kAdvice},
      // Only ASCII letters fold: a Kelvin sign does not become k.
      {"hmac mismatch \xe2\x84\xaa", true, kAdvice},
      {"pairing_revo\xe2\x84\xaa"
       "ed",
       false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_permanent_auth_failure(c.text), c.permanent) << c.text;
    // Checked against the original text, not a lower-cased one: folding is for matching, and the
    // unchanged message keeps its capitals.
    EXPECT_EQ(describe_peer_auth_failure(c.text), c.described.empty() ? c.text : c.described)
        << c.text;
  }
}

TEST(PeerAuth, MalformedSecureEnvelopeDropsTheReaderText) {
  Error e = malformed_secure_envelope_error(Error("expected value at line 1 column 3"));
  EXPECT_EQ(e.render(), "malformed secure envelope");
  // A chain of one shows that the reader's error is not kept as a cause behind the fixed text
  // either.
  EXPECT_EQ(e.chain().size(), 1u);
}

}  // namespace
}  // namespace vyr_core::sync
