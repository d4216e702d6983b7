/*
 * Checks the clock's arithmetic, its behaviour under threads, the order and acceptance of stamps,
 * and their JSON forms. Most tests are tables: each row holds the inputs and the expected stamp,
 * verdict or error text, and a loop runs every row with a fresh clock or reader so that no state
 * leaks between rows. The clock tables pass their own time values, which makes stalled, backward
 * and extreme clocks repeatable.
 */
#include "records/hlc.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

// The default node is the identifier the tests give their own clock, so rows name a node only
// where it differs or matters.
HlcTimestamp stamp(std::int64_t p, std::int32_t l, std::string node = "me") {
  return {p, l, std::move(node)};
}

// The wanted stamp has no node because a ticked stamp carries the clock's own identifier, even
// when last came from "peer".
struct TickCase {
  std::optional<HlcTimestamp> last;
  std::int64_t now;
  std::int64_t want_p;
  std::int32_t want_l;
};

// With no last stamp the clock counts from (0, 0), so only a time above 0 is taken as it is: now 0
// and now -5 both give (0, 1).
TEST(HlcClock, TickFollowsWallClockOrCountsUnderLastTime) {
  const TickCase cases[] = {
      {std::nullopt, 1000, 1000, 0},
      {std::nullopt, 0, 0, 1},
      {std::nullopt, -5, 0, 1},
      {stamp(1000, 7, "peer"), 1000, 1000, 8},
      {stamp(1000, 7, "peer"), 999, 1000, 8},
      {stamp(1000, 7, "peer"), 1001, 1001, 0},
      // The counter cannot pass the 32-bit range: the next millisecond, counter 0.
      {stamp(1000, kMaxI32), 1000, 1001, 0},
      {stamp(1000, kMaxI32), 5, 1001, 0},
      {stamp(1000, kMaxI32 - 1), 1000, 1000, kMaxI32},
      // No greater pair exists: the stamp stays at the top instead of overflowing.
      {stamp(kMaxI64, kMaxI32), 0, kMaxI64, kMaxI32},
  };
  for (const TickCase& c : cases) {
    // Built anew for each row, because a tick changes last and would feed into the next row.
    HlcClock clock("me", c.last);
    HlcTimestamp got = hlc_clock_tick(clock, c.now);
    EXPECT_EQ(got, stamp(c.want_p, c.want_l, "me")) << "now=" << c.now;
    // The issued stamp must also be the remembered one, or the next tick could issue it again.
    EXPECT_EQ(clock.last(), got);
    // The pure function gets the row's original last, not the clock's updated one, and has to
    // arrive at the same stamp as the tick.
    EXPECT_EQ(hlc_next_local(c.last, c.now, "me"), got);
  }
}

// Here last and remote may each win or tie on time, so a row needs both stamps as well as now.
struct ObserveCase {
  std::optional<HlcTimestamp> last;
  HlcTimestamp remote;
  std::int64_t now;
  std::int64_t want_p;
  std::int32_t want_l;
};

// The first five rows cover a tie in both directions, remote ahead, last ahead, and now ahead of
// both. Where last is unset it counts as (0, 0): remote (0, 4) at now -1 ties with it on time and
// gives (0, 5).
TEST(HlcClock, ObserveMovesPastBothStampsWithOwnNodeId) {
  const ObserveCase cases[] = {
      {stamp(1000, 3), stamp(1000, 5, "peer"), 900, 1000, 6},
      {stamp(1000, 3), stamp(2000, 5, "peer"), 1500, 2000, 6},
      {stamp(2000, 9), stamp(1500, 4, "peer"), 1000, 2000, 10},
      {stamp(1000, 3), stamp(1500, 4, "peer"), 3000, 3000, 0},
      {stamp(1000, 8), stamp(1000, 2, "peer"), 1000, 1000, 9},
      {std::nullopt, stamp(0, 4, "peer"), -1, 0, 5},
      {std::nullopt, stamp(500, 4, "peer"), 100, 500, 5},
      // A last stamp of another device: only its time and counter count.
      {stamp(1000, 3, "other"), stamp(900, 1, "peer"), 0, 1000, 4},
      // Counter overflow on each branch moves to the next millisecond.
      {stamp(1000, kMaxI32), stamp(1000, 5, "peer"), 0, 1001, 0},
      {stamp(1000, 1), stamp(1000, kMaxI32, "peer"), 0, 1001, 0},
      {stamp(1000, kMaxI32), stamp(10, 0, "peer"), 0, 1001, 0},
      {stamp(10, 0), stamp(2000, kMaxI32, "peer"), 0, 2001, 0},
      {stamp(10, 0), stamp(kMaxI64, kMaxI32, "peer"), 0, kMaxI64, kMaxI32},
  };
  for (const ObserveCase& c : cases) {
    HlcClock clock("me", c.last);
    hlc_clock_observe(clock, c.remote, c.now);
    // Observing returns nothing, so the result is read back through last().
    EXPECT_EQ(clock.last(), stamp(c.want_p, c.want_l, "me"))
        << "remote=(" << c.remote.physicalMs << "," << c.remote.logical << ") now=" << c.now;
  }
}

// The wall clock stays at 4000, behind the remote time of 5000. Observing (5000, 7) moves the
// clock to (5000, 8), and the tick counts on to (5000, 9) instead of falling back to 4000.
TEST(HlcClock, LocalEventAfterReceivedOneSortsAfterIt) {
  HlcClock clock("me", stamp(1000, 0));
  HlcTimestamp remote = stamp(5000, 7, "peer");
  hlc_clock_observe(clock, remote, 4000);
  EXPECT_EQ(clock.last(), stamp(5000, 8));
  HlcTimestamp next = hlc_clock_tick(clock, 4000);
  EXPECT_EQ(next, stamp(5000, 9));
  EXPECT_EQ(hlc_timestamp_compare(remote, next), std::strong_ordering::less);
}

// Mixes ticks and observations on one clock from four threads. A lost update would show up as a
// repeated stamp or as one that fails to grow within a thread.
TEST(HlcClock, TicksFromManyThreadsAreUniqueAndIncreasing) {
  HlcClock clock("me", std::nullopt);
  constexpr int kThreads = 4;
  constexpr int kTicks = 2000;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never reallocates under them.
  std::vector<std::vector<HlcTimestamp>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&clock, &issued, t] {
      for (int i = 0; i < kTicks; ++i) {
        // The time passed in climbs only from 1000 to 1019 over the 2000 ticks, so a great many
        // ticks share a millisecond and depend on the counter.
        issued[t].push_back(hlc_clock_tick(clock, 1000 + i / 100));
        // Every fiftieth round observes a stamp whose time climbs to 1195, well past the ticking
        // time, so ticks must also keep above observed stamps.
        if (i % 50 == 0) hlc_clock_observe(clock, stamp(1000 + i / 10, 3, "peer"), 1000);
      }
    });
  }
  // The lists are read only after all threads have ended; reading them earlier would race with the
  // appends.
  for (auto& th : threads) th.join();
  // The node is left out of the key since every stamp here carries "me"; time and counter alone
  // have to be unique.
  std::set<std::pair<std::int64_t, std::int32_t>> all;
  for (const auto& list : issued) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Other threads may take stamps in between, so neighbours in one list can have gaps, but
      // each must be greater than the one before.
      EXPECT_EQ(hlc_timestamp_compare(list[i - 1], list[i]), std::strong_ordering::less);
    }
    for (const auto& s : list) all.emplace(s.physicalMs, s.logical);
  }
  // A set drops duplicates, so 4 * 2000 = 8000 entries remain only if no two ticks gave the same
  // pair.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kTicks});
}

// At now 1000 the bound is 1000 + 300000 = 301000, which still passes, while 301001 does not. The
// rows with now seven below the 64-bit maximum would overflow on a plain addition; there the
// greatest time is accepted, but a blank node is still refused.
TEST(HlcTimestamp, AcceptanceTest) {
  struct Case {
    HlcTimestamp t;
    std::int64_t now;
    bool want;
  };
  const Case cases[] = {
      {stamp(301000, 0, "a"), 1000, true},
      {stamp(301001, 0, "a"), 1000, false},
      {stamp(0, 0, "a"), 1000, true},
      {stamp(-1, 0, "a"), 1000, false},
      {stamp(5, -1, "a"), 1000, false},
      {stamp(5, 0, ""), 1000, false},
      {stamp(5, 0, " \t\r\n"), 1000, false},
      {stamp(5, 0, "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), 1000, false},  // NBSP, ideographic, LS
      {stamp(5, 0, "\xE2\x80\x8B"), 1000, true},  // zero-width space is not white space
      {stamp(5, 0, " a "), 1000, true},
      {stamp(kMaxI64, kMaxI32, "a"), 9223372036854775800, true},
      {stamp(kMaxI64, 0, " "), 9223372036854775800, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hlc_timestamp_is_acceptable(c.t, c.now), c.want)
        << c.t.physicalMs << "," << c.t.logical << ",\"" << c.t.nodeId << "\"";
  }
}

// Each pair differs at the field that decides, and some have a later field pointing the other way:
// (5, 0, "z") comes before (5, 1, "a") because the counter outranks the node.
TEST(HlcTimestamp, Order) {
  const std::pair<HlcTimestamp, HlcTimestamp> ascending[] = {
      {stamp(5, 0, "z"), stamp(5, 1, "a")},
      {stamp(5, 1, "a"), stamp(5, 1, "b")},
      {stamp(5, 1, "a"), stamp(5, 1, "aa")},
      {stamp(-1, 9, "a"), stamp(0, 0, "a")},
      {stamp(5, -3, "a"), stamp(5, 0, "a")},
      {stamp(5, 0, "a"), stamp(5, 0, "\xC3\xA9")},  // bytes compare unsigned
  };
  for (const auto& [lo, hi] : ascending) {
    EXPECT_EQ(hlc_timestamp_compare(lo, hi), std::strong_ordering::less) << lo.nodeId;
    // The reversed comparison catches an order that answers "less" whichever way the arguments
    // stand.
    EXPECT_EQ(hlc_timestamp_compare(hi, lo), std::strong_ordering::greater) << lo.nodeId;
  }
  EXPECT_EQ(hlc_timestamp_compare(stamp(5, 1, "a"), stamp(5, 1, "a")), std::strong_ordering::equal);
}

// The same stamp is written as compact text, as a value and as pretty text, since the key order
// differs between text and value.
TEST(HlcTimestamp, WrittenForms) {
  const HlcTimestamp t = stamp(1000, 2, "a");
  std::string compact;
  hlc_timestamp_write_json(t, compact);
  EXPECT_EQ(compact, R"({"physicalMs":1000,"logical":2,"nodeId":"a"})");

  std::string value_text;
  json::write_json(hlc_timestamp_to_json_value(t), value_text);
  EXPECT_EQ(value_text, R"({"logical":2,"nodeId":"a","physicalMs":1000})");
  EXPECT_EQ(hlc_timestamp_from_json_value(*json::parse_json(value_text)), t);

  // The buffer already holds an opened object, and the writer starts at depth 1: members are
  // indented by four spaces and the closing brace by two.
  std::string pretty = "{\n  \"hlc\": ";
  json::PrettyWriter w(pretty, 1);
  hlc_timestamp_write_json_pretty(t, w);
  EXPECT_EQ(pretty,
            "{\n  \"hlc\": {\n    \"physicalMs\": 1000,\n    \"logical\": 2,\n"
            "    \"nodeId\": \"a\"\n  }");

  json::Value object = json::Value::object();
  // A negative time is written as it stands, because writing does not apply the acceptance test.
  json_value_put_hlc_timestamp(object, "hlc", stamp(-7, 0, "b"));
  EXPECT_EQ(json::to_json_text(object), R"({"hlc":{"logical":0,"nodeId":"b","physicalMs":-7}})");
}

// Reads `text` with the text reader, and as a parsed value and as buffered content.
std::string read_stamp_text(std::string_view text) {
  json::TextReader r(text);
  HlcTimestamp t;
  // Finishing is part of the check: without it, text left over after a complete stamp would count
  // as success. Either failure is reported from the same reader.
  if (!hlc_timestamp_visit_json(r, t) || !r.finish()) return r.error().render();
  return "ok";
}
// The result is a single string when both tree paths agree, and names both when they differ, so
// one expected text per row covers the two.
std::string read_tree(std::string_view text) {
  auto content = json::parse_json_content(text);
  if (!content) return "parse: " + content.error().render();
  auto from_content = hlc_timestamp_from_content(*content);
  // Dereferenced without a check because the same text has already parsed as content above.
  auto from_value = hlc_timestamp_from_json_value(*json::parse_json(text));
  std::string a = from_content ? "ok" : from_content.error().render();
  std::string b = from_value ? "ok" : from_value.error().render();
  return a == b ? a : "content: " + a + " / value: " + b;
}

// The declaration of the stamp on every path: its keys, their order, widths and kinds.
TEST(HlcTimestamp, Readers) {
  struct Case {
    std::string_view text;
    std::string_view text_result;
    std::string_view tree_result;  // from a value and from content
  };
  // Missing keys are reported in declared order at the closing brace: {"logical":0} lacks two keys
  // and names physicalMs at column 13. In the repeated-key row, content refuses the second nodeId
  // while the parsed value holds just one.
  const Case cases[] = {
      {R"({"nodeId":"a","logical":0,"physicalMs":1,"extra":[1,{"x":null}]})", "ok", "ok"},
      {R"([-1,-2,""])", "ok", "ok"},
      {R"({"logical":0})", "missing field `physicalMs` at line 1 column 13",
       "missing field `physicalMs`"},
      {R"({"physicalMs":1,"nodeId":""})", "missing field `logical` at line 1 column 28",
       "missing field `logical`"},
      {R"([1,0])",
       "invalid length 2, expected struct HlcTimestamp with 3 elements at line 1 column 5",
       "invalid length 2, expected struct HlcTimestamp with 3 elements"},
      {R"([1,-2147483649,"a"])",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 14",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"([9223372036854775808,0,"a"])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1,0,null])", "invalid type: null, expected a string at line 1 column 9",
       "invalid type: null, expected a string"},
      {R"([1,0,"a",4])", "trailing characters at line 1 column 10",
       "content: invalid length 4, expected 3 elements in sequence / value: invalid length 4, "
       "expected fewer elements in array"},
      {R"({"nodeId":"a","nodeId":"b","physicalMs":1,"logical":0})",
       "duplicate field `nodeId` at line 1 column 22",
       "content: duplicate field `nodeId` / value: ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_stamp_text(c.text), c.text_result) << c.text;
    EXPECT_EQ(read_tree(c.text), c.tree_result) << c.text;
  }
  // The table only compares "ok" or an error, so this line checks that array positions land in the
  // right fields.
  EXPECT_EQ(hlc_timestamp_from_json_value(*json::parse_json(R"([7,1,"n"])")), stamp(7, 1, "n"));
}

TEST(HlcTimestamp, OptionalStamp) {
  struct Case {
    std::string_view text;
    std::string_view result;  // "absent", "present" or the error
  };
  const Case cases[] = {
      {"null", "absent"},
      {"  null", "absent"},
      {R"([1,0,"a"])", "present"},
      {"nul,", "expected ident at line 1 column 4"},
      {"nulx", "expected ident at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct HlcTimestamp at line 1 column 4"},
  };
  for (const Case& c : cases) {
    json::TextReader r(c.text);
    // Starts with a stamp so that "absent" can appear only if reading null really clears the
    // optional.
    std::optional<HlcTimestamp> t = stamp(9, 9);
    std::string got;
    if (!optional_hlc_timestamp_from_json(r, t) || !r.finish()) {
      got = r.error().render();
    } else {
      got = t ? "present" : "absent";
    }
    EXPECT_EQ(got, c.result) << c.text;
  }

  // Two layers are checked here: the result says whether reading succeeded, and the optional
  // inside it says whether a stamp was there.
  auto null_member = optional_hlc_timestamp_from_content(*json::parse_json_content("null"));
  ASSERT_TRUE(null_member);
  EXPECT_EQ(*null_member, std::nullopt);
  auto given = optional_hlc_timestamp_from_content(
      *json::parse_json_content(R"({"physicalMs":3,"logical":1,"nodeId":"n"})"));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, stamp(3, 1, "n"));
  // Anything but null is read as a stamp, so a string fails with the stamp's own type error and
  // does not count as absent.
  auto bad = optional_hlc_timestamp_from_content(*json::parse_json_content("\"x\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "invalid type: string \"x\", expected struct HlcTimestamp");
}

}  // namespace
}  // namespace vyr_core
