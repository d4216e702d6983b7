/*
 * Checks how filter texts become levels per target, and how a Capture sees what the loggers emit.
 * The filter tests work on Filter values alone, while the capture tests log through the real
 * loggers, whose levels are shared by the whole process. A test that applies its own filter
 * therefore has to put the default one back.
 */
#include "log.h"

#include <gtest/gtest.h>

namespace vyr_core::log {
namespace {

TEST(LogFilter, ParsesDefaultAndTargets) {
  auto f = parse_filter("warn,vyr_core::sync::server=debug, vyr_core::storage = error");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("vyr_core::sync::server"), Level::debug);
  EXPECT_EQ(f->level_for("vyr_core::storage::eventlog"), Level::err);
  EXPECT_EQ(f->level_for("vyr_core::sync::client"), Level::warn);
  // A prefix covers only whole path segments.
  EXPECT_EQ(f->level_for("vyr_core::storagex"), Level::warn);
}

TEST(LogFilter, LongestTargetWins) {
  // No item here is a bare level, so a target that matches neither keeps the info that Filter
  // starts with.
  auto f = parse_filter("vyr_core=error,vyr_core::sync=debug");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("vyr_core::sync::pear"), Level::debug);
  EXPECT_EQ(f->level_for("vyr_core::storage"), Level::err);
  EXPECT_EQ(f->level_for("vyr_server::daemon"), Level::info);
}

TEST(LogFilter, MissingOrUnparsableMeansInfo) {
  // One bad item rejects the whole text: "info,vyr_core=chatty" yields no filter at all, not its
  // valid half.
  for (const char* text : {"", "loud", "info,vyr_core=chatty", "=debug", ",,"}) {
    EXPECT_FALSE(parse_filter(text)) << text;
    Filter f = filter_from_env_value(text);
    EXPECT_EQ(f.level_for("vyr_core::sync::server"), Level::info) << text;
  }
  EXPECT_EQ(filter_from_env_value(nullptr).level_for("x"), Level::info);
  EXPECT_EQ(filter_from_env_value("DEBUG").level_for("x"), Level::debug);
}

TEST(LogCapture, RecordsTargetLevelAndText) {
  set_filter(*parse_filter("info,test::verbose=debug"));
  Capture cap;
  // Under the default info this debug call is dropped, so three calls leave two records.
  logger("test::quiet").debug("hidden {}", 1);
  logger("test::quiet").warn("disk {} full", "blobs");
  logger("test::verbose").debug("shown");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "test::quiet");
  EXPECT_EQ(recs[0].level, Level::warn);
  EXPECT_EQ(recs[0].text, "disk blobs full");
  EXPECT_EQ(cap.texts("test::verbose", Level::debug), std::vector<std::string>{"shown"});
  set_filter(Filter{});
  EXPECT_FALSE(logger("test::verbose").should_log(Level::debug));
}

TEST(LogCapture, StopsCollectingWhenDestroyed) {
  auto cap = std::make_unique<Capture>();
  Capture outer;
  // Destroyed before the capture created after it, so the two must detach independently of
  // creation order.
  cap.reset();
  logger("test::late").info("after");
  EXPECT_EQ(outer.records().size(), 1u);
}

}  // namespace
}  // namespace vyr_core::log
