#include "sync/session/sent_event_ids.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vyr_core::sync {
namespace {

// Each text is its own identifier, whichever form holds it: texts one character apart,
// in another case or with the hyphens moved never answer for one another.
TEST(SentEventIds, AnswersExactlyForEveryFormOfIdentifier) {
  const std::vector<std::string> ids = {
      "0000002a-0000-4000-8000-00000000beef",  // held as 16 bytes
      "0000002a-0000-4000-8000-00000000beee",  // its neighbour
      "0000002A-0000-4000-8000-00000000BEEF",  // the first in upper case: a text of its own
      "0000002a0-000-4000-8000-00000000beef",  // a hyphen moved
      "0000002a-0000-4000-8000-00000000beefx", "b1", "",
  };
  for (std::size_t n = 0; n <= ids.size(); ++n) {
    SentEventIds sent;
    for (std::size_t i = 0; i < n; i += 2) sent.insert(ids[i]);
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(sent.contains(ids[i]), i < n && i % 2 == 0) << ids[i] << " after " << n;
  }
}

// Only the latest identifiers are held: the oldest goes first, and one inserted again keeps
// its first place.
TEST(SentEventIds, ForgetsTheOldestPastItsBound) {
  SentEventIds sent(3);
  for (std::string_view id : {"a", "b", "a", "c", "d"}) sent.insert(id);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent.contains("a"));
  for (std::string_view id : {"b", "c", "d"}) EXPECT_TRUE(sent.contains(id)) << id;
  EXPECT_TRUE(sent.insert("a"));
  EXPECT_FALSE(sent.contains("b"));
}

}  // namespace
}  // namespace vyr_core::sync
