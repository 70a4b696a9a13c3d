#include "observability/src/filter.hpp"

#include <gtest/gtest.h>

namespace korvan::obs {
namespace {

constexpr const char* kProgramDefault =
    "runtime=info,korvan_agent=warn,korvan_overlay=warn,korvan_proxy=warn,"
    "korvan_init_actions=warn,korvan_scheduler=warn,korvan_api=warn,warn";

TEST(Filter, DirectivesMatchTargetPrefixesAndTheLongestWins) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {kProgramDefault, Level::Info, "runtime", true},
      {kProgramDefault, Level::Debug, "runtime", false},
      {kProgramDefault, Level::Info, "runtime_extra", true},  // plain prefix match
      {kProgramDefault, Level::Info, "korvan_observability", false},
      {kProgramDefault, Level::Warn, "korvan_observability", true},
      {kProgramDefault, Level::Info, "korvan_agent::overlay_manager", false},
      {kProgramDefault, Level::Error, "korvan_agent::overlay_manager", true},
      {"korvan_agent=debug", Level::Debug, "korvan_agent::health", true},
      {"korvan_agent=debug", Level::Error, "korvan_api", false},  // no default: off
      {"korvan=warn,korvan_agent=trace", Level::Trace, "korvan_agent", true},
      {"korvan=warn,korvan_agent=trace", Level::Info, "korvan_api", false},
      {"korvan_agent=trace,korvan=warn", Level::Trace, "korvan_agent", true},  // order irrelevant
      {"info,korvan_api=off", Level::Error, "korvan_api", false},
      {"info,korvan_api=off", Level::Info, "anything", true},
      {"INFO", Level::Info, "x", true},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"korvan_api", Level::Trace, "korvan_api::router", true},  // bare target: all levels
      {"korvan_api", Level::Error, "other", false},
      {"debug,warn", Level::Info, "x", false},  // the later default wins
      {"a=info,a=error", Level::Warn, "a", false},  // the later directive wins
      {" a = debug , error ", Level::Debug, "a", true},
      {"", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << " / " << c.target << " @"
                                      << static_cast<int>(c.level));
    auto f = Filter::parse_strict(c.filter);
    ASSERT_TRUE(f) << f.error().flat();
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
}

TEST(Filter, StrictParsingRejectsAnyBadDirectiveLenientSkipsIt) {
  struct Case {
    const char* text;
    size_t warnings;
  };
  const Case cases[] = {
      {"korvan_agent=loud", 1},
      {"=info", 1},
      {"korvan_agent[span]=info", 1},
      {"a=info,b=nope,c=debug,,", 1},
      {"x y", 1},
      {"a=info", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Filter::parse_strict(c.text).has_value(), c.warnings == 0);
    std::vector<std::string> warnings;
    Filter::parse_lenient(c.text, &warnings);
    EXPECT_EQ(warnings.size(), c.warnings);
  }
  std::vector<std::string> warnings;
  Filter f = Filter::parse_lenient("a=info,b=nope,c=debug", &warnings);
  EXPECT_TRUE(f.enabled(Level::Info, "a"));
  EXPECT_TRUE(f.enabled(Level::Debug, "c"));
  EXPECT_FALSE(f.enabled(Level::Error, "b"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("b=nope"), std::string::npos);
}

TEST(Filter, MaxLevelIsTheMostVerboseLevelLetThrough) {
  EXPECT_EQ(Filter::parse_strict(kProgramDefault)->max_level(), Level::Info);
  EXPECT_EQ(Filter::parse_strict("warn,a=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse_strict("off")->max_level(), std::nullopt);
  EXPECT_EQ(Filter::at_level(Level::Debug).max_level(), Level::Debug);
  EXPECT_TRUE(Filter::at_level(Level::Debug).enabled(Level::Debug, "anything"));
  EXPECT_FALSE(Filter::at_level(Level::Debug).enabled(Level::Trace, "anything"));
}

}  // namespace
}  // namespace korvan::obs
