/*
 * Pins the reply's exact text, so a change in key order, spacing or the writing of absent values
 * fails here.
 */
#include "sync/session/pair_attempt.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(PairAttemptReply, PairAttemptListIsOneLine) {
  EXPECT_EQ(pair_attempts_reply({}), "[]");
  std::vector<PairAttempt> attempts{
      {.timestampMs = 1700000000000, .sourceIp = "192.0.2.7", .outcome = "rate-limited"},
      {.timestampMs = 1,
       .sourceIp = "::1",
       .phoneId = "p",
       .phoneName = "Ph\none",
       .outcome = "accepted"}};
  // In these raw strings `\n` is a backslash and an n: the line break in the name must come out
  // escaped, or the reply would span two lines.
  EXPECT_EQ(pair_attempts_reply(attempts),
            R"([{"timestampMs":1700000000000,"sourceIp":"192.0.2.7","phoneId":null,)"
            R"("phoneName":null,"outcome":"rate-limited"},{"timestampMs":1,"sourceIp":"::1",)"
            R"("phoneId":"p","phoneName":"Ph\none","outcome":"accepted"}])");
}

}  // namespace
}  // namespace vyr_core
