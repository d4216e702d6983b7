/*
 * Fixes the exact text and kind that errors give once they are wrapped, formatted or flattened. A
 * small parser supplies one success and one failure, so the helpers are tried on both paths.
 */
#include "errors.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

// Empty text is the failing input; any other text gives 8765 without being read.
Result<int> parse_port(std::string_view text) {
  if (text.empty()) return fail("empty");
  return 8765;
}

TEST(Error, RendersOutermostContextFirst) {
  Error e =
      Error("No such file or directory").context("read settings.json").context("load settings");
  EXPECT_EQ(e.render(), "load settings: read settings.json: No such file or directory");
  EXPECT_EQ(e.message(), "load settings");
  EXPECT_EQ(e.cause(), "No such file or directory");
  EXPECT_EQ(Error("bare").render(), "bare");
  // With no context the chain has one entry, which is both the outermost text and the cause.
  EXPECT_EQ(Error("bare").message(), "bare");
}

TEST(Error, ContextOnConstCopyLeavesOriginal) {
  const Error base("cause");
  // The const object selects the copying overload; the one for temporaries would move the chain
  // out.
  Error wrapped = base.context("outer");
  EXPECT_EQ(base.render(), "cause");
  EXPECT_EQ(wrapped.render(), "outer: cause");
}

TEST(Error, WithContextWrapsOnlyFailures) {
  EXPECT_EQ(with_context(parse_port("x"), "read port").value(), 8765);
  auto bad = with_context(parse_port(""), "read port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "read port: empty");
  // The flag shows that the context function is not run on success, which spares callers the cost
  // of building the text.
  bool called = false;
  auto ok = with_context_fn(parse_port("x"), [&] {
    called = true;
    return std::string("never");
  });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(called);
}

TEST(Error, FormatsThroughFmt) {
  // The context added last is printed first, so "b" wrapped in "a" reads "a: b".
  EXPECT_EQ(fmt::format("error: {}", Error("b").context("a")), "error: a: b");
  EXPECT_EQ(fail("peer {} left", "p1").error().render(), "peer p1 left");
  EXPECT_EQ(error_from(std::make_error_code(std::errc::no_such_file_or_directory)).render(),
            "No such file or directory");
}

TEST(Error, KindSurvivesContextsAndTextStays) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
  Error e = Error(ErrorKind::kTooLarge, "inner frame exceeds 1 MiB").context("send event e1");
  // Wrapping adds to the text only, so a caller can still test the kind after several layers.
  EXPECT_EQ(e.kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(e.render(), "send event e1: inner frame exceeds 1 MiB");
  EXPECT_EQ(fail(ErrorKind::kStopping, "join cancelled").error().kind(), ErrorKind::kStopping);
}

// A wait's own error comes out before the operation's, each with its kind.
TEST(Error, FlattenGivesTheWaitsErrorOrTheOperations) {
  struct Case {
    Result<Result<int>> waited;
    std::optional<int> value;
    ErrorKind kind;
    std::string text;
  };
  // The rows are: both the wait and the operation succeed, the wait succeeds around a failed
  // operation, and the wait itself fails before any operation result exists.
  const Case cases[] = {
      {Result<int>(7), 7, ErrorKind::kOther, ""},
      {Result<int>(fail("refused")), std::nullopt, ErrorKind::kOther, "refused"},
      {fail(ErrorKind::kTimedOut, "timed out"), std::nullopt, ErrorKind::kTimedOut, "timed out"},
  };
  for (const Case& c : cases) {
    Result<int> flat = flatten(c.waited);
    if (c.value) {
      EXPECT_EQ(flat, *c.value);
      // A success has no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(flat) << c.text;
    EXPECT_EQ(flat.error().kind(), c.kind) << c.text;
    EXPECT_EQ(flat.error().render(), c.text);
  }
}

}  // namespace
}  // namespace vyr_core
