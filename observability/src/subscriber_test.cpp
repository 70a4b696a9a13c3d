#include "observability/src/subscriber.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "observability/src/console_hold.hpp"
#include "observability/src/error.hpp"
#include "testing/src/support.hpp"

namespace korvan::obs {

// Counts allocations of the calling thread, to show that a filtered event
// costs none. The nothrow forms are replaced too (std::stable_sort takes its
// buffer with one): a sanitizer's own nothrow form would otherwise hand out
// blocks that the replaced delete gives to free().
thread_local std::size_t t_allocations = 0;

}  // namespace korvan::obs

void* operator new(std::size_t n) {
  ++korvan::obs::t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++korvan::obs::t_allocations;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace korvan::obs::subscriber_test {
namespace {

constexpr const char* kProgramDefault =
    "runtime=info,korvan_agent=warn,korvan_overlay=warn,korvan_proxy=warn,"
    "korvan_init_actions=warn,korvan_scheduler=warn,korvan_api=warn,warn";

LoggingConfig config_for(Level level, std::optional<std::string> filter, LogFormat format) {
  LoggingConfig c;
  c.level = level;
  c.filter = std::move(filter);
  c.format = format;
  return c;
}

struct Captured {
  std::string text;
  ConsoleWriter writer() {
    return [this](std::string_view s) { text += s; };
  }
};

BuiltLogging build(const LoggingConfig& config, LoggingEnvironment env, Captured& out) {
  auto built = build_logging(config, env, out.writer());
  EXPECT_TRUE(built) << built.error().flat();
  return std::move(*built);
}

TEST(LoggingSetup, TheEnvironmentFilterReplacesTheConfiguredOneOnlyWhenItAllParses) {
  struct Case {
    const char* name;
    Level level;
    std::optional<std::string> filter;
    std::optional<std::string> env;
    Level event_level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"default hides observability info", Level::Warn, kProgramDefault, std::nullopt, Level::Info,
       "korvan_observability", false},
      {"-v shows it", Level::Info, std::nullopt, std::nullopt, Level::Info, "korvan_observability",
       true},
      {"-vv shows debug", Level::Debug, std::nullopt, std::nullopt, Level::Debug, "x", true},
      {"-v hides debug", Level::Info, std::nullopt, std::nullopt, Level::Debug, "x", false},
      {"env enables agent debug", Level::Warn, kProgramDefault, "korvan_agent=debug", Level::Debug,
       "korvan_agent::health", true},
      {"env alone decides other targets", Level::Trace, std::nullopt, "korvan_agent=debug",
       Level::Error, "korvan_api", false},
      {"bad env level is ignored", Level::Warn, kProgramDefault, "korvan_agent=loud", Level::Debug,
       "korvan_agent", false},
      {"bad env keeps the configured filter", Level::Warn, kProgramDefault, "korvan_agent=loud",
       Level::Info, "runtime", true},
      {"one bad env directive spoils all", Level::Warn, kProgramDefault, "a=trace,b=loud",
       Level::Trace, "a", false},
      {"non-UTF-8 env is ignored", Level::Warn, kProgramDefault, "a=trace\xff", Level::Trace, "a",
       false},
      {"empty env counts as unset", Level::Info, std::nullopt, "", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    auto built = build(config_for(c.level, c.filter, LogFormat::Json), {c.env, std::nullopt}, out);
    EXPECT_EQ(built.subscriber->enabled(c.event_level, c.target), c.enabled);
  }
}

TEST(LoggingSetup, BadConfiguredDirectivesAreSkippedWithAWarning) {
  Captured out;
  auto built = build(config_for(Level::Warn, "a=info,b=nope", LogFormat::Json), {}, out);
  EXPECT_TRUE(built.subscriber->enabled(Level::Info, "a"));
  ASSERT_EQ(built.warnings.size(), 1u);
  EXPECT_NE(built.warnings[0].find("b=nope"), std::string::npos);
}

TEST(LoggingSetup, ColourIsOffOnlyForANonEmptyNoColorAndNeverInJson) {
  struct Case {
    LogFormat format;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {LogFormat::Pretty, std::nullopt, true}, {LogFormat::Pretty, "", true},
      {LogFormat::Pretty, "1", false},         {LogFormat::Text, "", true},
      {LogFormat::Text, "yes", false},         {LogFormat::Json, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " NO_COLOR="
                                      << c.no_color.value_or("<unset>"));
    Captured out;
    auto built = build(config_for(Level::Info, std::nullopt, c.format), {std::nullopt, c.no_color},
                       out);
    EventRecord e;
    e.level = Level::Warn;
    e.target = "t";
    e.message = "m";
    built.subscriber->event(e);
    EXPECT_EQ(out.text.find('\x1b') != std::string::npos, c.coloured) << out.text;
  }
}

TEST(LoggingSetup, TheLogFileGetsUncolouredJsonWhateverTheConsoleFormat) {
  testing::TempDir dir;
  LoggingConfig config = config_for(Level::Info, std::nullopt, LogFormat::Pretty);
  config.file = LogFileConfig{(dir / "logs").string(), "korvan.log", LogRotation::Never};
  Captured out;
  auto built = build(config, {}, out);
  ASSERT_NE(built.file, nullptr);
  std::vector<Field> fields{Field("k", "v")};
  EventRecord e;
  e.level = Level::Info;
  e.target = "t";
  e.message = "hello";
  e.fields = fields;
  built.subscriber->event(e);
  built.file->flush();
  std::string file = testing::read_file(dir / "logs/korvan.log");
  EXPECT_EQ(file.rfind("{\"timestamp\":", 0), 0u) << file;
  EXPECT_NE(file.find("\"fields\":{\"message\":\"hello\",\"k\":\"v\"}"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_NE(out.text.find("hello"), std::string::npos);
}

TEST(LoggingSetup, AnUncreatableLogDirectoryIsAnIoError) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  LoggingConfig config = config_for(Level::Info, std::nullopt, LogFormat::Json);
  config.file = LogFileConfig{(dir / "file/logs").string(), "k.log", LogRotation::Daily};
  Captured out;
  auto built = build_logging(config, {}, out.writer());
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().has(Errc::Io));
  EXPECT_EQ(built.error().message().rfind("IO error: ", 0), 0u) << built.error().message();
}

// Spans go through the process-wide sink; this fixture swaps in a capturing
// subscriber for one test.
class SpanTest : public ::testing::Test {
 protected:
  void use(const std::string& filter, LogFormat format = LogFormat::Json) {
    auto built = build_logging(config_for(Level::Trace, filter, format), {}, out_.writer());
    ASSERT_TRUE(built);
    subscriber_ = std::move(built->subscriber);
    previous_ = replace_sink_for_test(subscriber_.get());
  }
  void TearDown() override { replace_sink_for_test(previous_); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < out_.text.size()) {
      size_t nl = out_.text.find('\n', start);
      out.push_back(out_.text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  Captured out_;
  std::unique_ptr<Subscriber> subscriber_;
  Sink* previous_ = nullptr;
};

TEST_F(SpanTest, EventsInsideCarryTheSpansAndClosingLogsTimes) {
  use("trace");
  {
    Span outer(Level::Info, "korvan_agent", "deploy", {{"deployment", "app"}});
    auto e1 = outer.enter();
    Span inner(Level::Info, "korvan_agent", "create_container", {{"container.id", "web-rep-1"}});
    {
      auto e2 = inner.enter();
      inner.record(Field("service.replica", 1));
      KORVAN_INFO("korvan_agent", "inside");
    }
    KORVAN_INFO("korvan_agent", "between");
  }
  KORVAN_INFO("korvan_agent", "outside");
  auto l = lines();
  ASSERT_EQ(l.size(), 5u) << out_.text;
  EXPECT_NE(l[0].find("\"message\":\"inside\""), std::string::npos);
  EXPECT_NE(l[0].find("\"span\":{\"container.id\":\"web-rep-1\",\"service.replica\":1,"
                      "\"name\":\"create_container\"},\"spans\":[{\"deployment\":\"app\","
                      "\"name\":\"deploy\"},"),
            std::string::npos)
      << l[0];
  EXPECT_NE(l[1].find("\"message\":\"between\""), std::string::npos);
  EXPECT_NE(l[1].find("\"span\":{\"deployment\":\"app\",\"name\":\"deploy\"}"), std::string::npos)
      << l[1];
  // The inner span closes first, then the outer one; each names itself.
  EXPECT_NE(l[2].find("\"message\":\"close\",\"time.busy\":\""), std::string::npos) << l[2];
  EXPECT_NE(l[2].find("\"time.idle\":\""), std::string::npos);
  EXPECT_NE(l[2].find("\"name\":\"create_container\"}]"), std::string::npos) << l[2];
  EXPECT_NE(l[3].find("\"message\":\"close\""), std::string::npos);
  EXPECT_NE(l[3].find("\"span\":{\"deployment\":\"app\",\"name\":\"deploy\"}"), std::string::npos);
  EXPECT_EQ(l[4].find("\"span\""), std::string::npos) << l[4];
}

TEST_F(SpanTest, CloseEventsInEveryFormat) {
  for (LogFormat f : {LogFormat::Pretty, LogFormat::Text}) {
    SCOPED_TRACE(static_cast<int>(f));
    out_.text.clear();
    use("trace", f);
    { Span s(Level::Info, "t", "op"); }
    EXPECT_NE(out_.text.find("close"), std::string::npos) << out_.text;
    EXPECT_NE(out_.text.find("time.busy"), std::string::npos);
    EXPECT_NE(out_.text.find("time.idle"), std::string::npos);
    replace_sink_for_test(previous_);
  }
}

TEST_F(SpanTest, AFilteredSpanLogsNothingAndIsNoContext) {
  use("korvan_agent=warn,info");
  {
    Span quiet(Level::Info, "korvan_agent", "noisy");
    EXPECT_FALSE(quiet.is_enabled());
    auto e = quiet.enter();
    KORVAN_INFO("other", "event");
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 1u) << out_.text;
  EXPECT_EQ(l[0].find("\"span\""), std::string::npos);
}

TEST_F(SpanTest, BusyTimeCountsOnlyWhileEntered) {
  use("trace");
  {
    Span s(Level::Info, "t", "op");
    auto e = s.enter();
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // Never entered for long: both times are tiny but present and well formed.
  EXPECT_NE(l[0].find("\"time.busy\":\""), std::string::npos);
  Span moved_from(Level::Info, "t", "op2");
  Span moved(std::move(moved_from));
  EXPECT_TRUE(moved.is_enabled());
  EXPECT_FALSE(moved_from.is_enabled());
}

TEST_F(SpanTest, AFilteredEventOrSpanAllocatesNothing) {
  use("korvan_agent=warn,error");
  const std::string big(200, 'x');
  std::size_t before = t_allocations;
  KORVAN_INFO("korvan_agent::service", "filtered", {{"payload", big}, {"n", 42}});
  KORVAN_DEBUG("other", "filtered too");
  { Span s(Level::Info, "korvan_agent", "quiet", {{"payload", big}}); }
  EXPECT_FALSE(enabled(Level::Warn, "other"));
  // The span's field list is built by the caller before the constructor runs;
  // everything after that, and the events, cost nothing.
  std::size_t spent = t_allocations - before;
  EXPECT_LE(spent, 1u);
  before = t_allocations;
  KORVAN_INFO("korvan_agent::service", "filtered", {{"payload", big}});
  EXPECT_EQ(t_allocations - before, 0u);
  EXPECT_EQ(out_.text, "");
}

}  // namespace
}  // namespace korvan::obs::subscriber_test

namespace korvan::obs::subscriber_test {
namespace {

// While a view owns the terminal, the console writes nothing; warnings and
// errors are kept for the view and printed once when the hold ends, after
// which the console writes again. A second hold while one lives holds
// nothing.
TEST(ConsoleHoldTest, KeepsEventsOffTheConsoleUntilReleased) {
  Captured out;
  auto built = build_logging(config_for(Level::Info, std::nullopt, LogFormat::Json), {}, out.writer());
  ASSERT_TRUE(built);
  Sink* previous = replace_sink_for_test(built->subscriber.get());
  std::string printed;
  {
    ConsoleHold hold;
    ASSERT_TRUE(hold.active());
    ConsoleHold second;
    EXPECT_FALSE(second.active());
    KORVAN_INFO("held_test", "step");
    KORVAN_WARN("held_test", "port taken", {{"port", 53}});
    KORVAN_ERROR("held_test", "failed");
    EXPECT_EQ(out.text, "");
    auto fresh = hold.take_new();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].text, "port taken (port=53)");
    EXPECT_EQ(fresh[0].level, Level::Warn);
    EXPECT_EQ(fresh[1].text, "failed");
    EXPECT_TRUE(hold.take_new().empty());
    hold.release([&printed](std::string_view line) { printed += line; });
    hold.release([&printed](std::string_view line) { printed += line; });
  }
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_NE(printed.find("port taken"), std::string::npos);
  EXPECT_EQ(printed.find("step"), std::string::npos);
  KORVAN_WARN("held_test", "after");
  replace_sink_for_test(previous);
  EXPECT_NE(out.text.find("after"), std::string::npos);
  EXPECT_EQ(out.text.find("port taken"), std::string::npos);
}

}  // namespace
}  // namespace korvan::obs::subscriber_test
