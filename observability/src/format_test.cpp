#include "observability/src/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvan::obs {
namespace {

using std::chrono::system_clock;

// 2024-03-09T17:01:02.123456Z
system_clock::time_point fixed_time() {
  return system_clock::time_point(std::chrono::microseconds(1710003662123456LL));
}

std::shared_ptr<SpanData> make_span(std::string name, std::vector<OwnedField> fields,
                                    std::shared_ptr<SpanData> parent = nullptr) {
  auto s = std::make_shared<SpanData>();
  s->level = Level::Info;
  s->target = "korvan_agent";
  s->name = std::move(name);
  s->fields = std::move(fields);
  s->parent = std::move(parent);
  return s;
}

struct EventFixture {
  std::vector<Field> fields{Field("service", "web"), Field("replicas", 3), Field("ok", true),
                            Field("ratio", 0.5)};
  EventRecord record() const {
    EventRecord e;
    e.level = Level::Warn;
    e.target = "korvan_agent::service";
    e.message = "Scaling \"web\"";
    e.fields = fields;
    e.file = "agent/src/service.cpp";
    e.line = 42;
    e.time = fixed_time();
    return e;
  }
};

TEST(JsonFormat, KeysInOrderAndTypedFields) {
  EventFixture fx;
  EXPECT_EQ(format_event(LogFormat::Json, fx.record(), {true, true, true}),
            "{\"timestamp\":\"2024-03-09T17:01:02.123456Z\",\"level\":\"WARN\","
            "\"fields\":{\"message\":\"Scaling \\\"web\\\"\",\"service\":\"web\",\"replicas\":3,"
            "\"ok\":true,\"ratio\":0.5},"
            "\"target\":\"korvan_agent::service\",\"filename\":\"agent/src/service.cpp\","
            "\"line_number\":42}\n");
}

TEST(JsonFormat, SwitchesDropTargetAndLocation) {
  EventFixture fx;
  std::string line = format_event(LogFormat::Json, fx.record(), {false, false, false});
  EXPECT_EQ(line.find("\"target\""), std::string::npos);
  EXPECT_EQ(line.find("\"filename\""), std::string::npos);
  EXPECT_EQ(line.find("\"line_number\""), std::string::npos);
}

TEST(JsonFormat, InnermostSpanAndAllSpansOutermostFirst) {
  auto outer = make_span("deploy", {{"deployment", "app", false}});
  auto inner = make_span("create_container", {{"container.id", "web-rep-1", false},
                                              {"service.replica", "1", true}},
                         outer);
  EventFixture fx;
  EventRecord e = fx.record();
  e.span = inner.get();
  std::string line = format_event(LogFormat::Json, e, {true, true, false});
  EXPECT_NE(line.find(",\"span\":{\"container.id\":\"web-rep-1\",\"service.replica\":1,"
                      "\"name\":\"create_container\"},\"spans\":[{\"deployment\":\"app\","
                      "\"name\":\"deploy\"},{\"container.id\":\"web-rep-1\",\"service.replica\":1,"
                      "\"name\":\"create_container\"}]}\n"),
            std::string::npos)
      << line;
}

TEST(JsonFormat, NeverColouredAndAlwaysValidText) {
  std::vector<Field> fields{Field("raw", "a\x01\xff\n"), Field("nan", std::numeric_limits<double>::quiet_NaN())};
  EventRecord e;
  e.message = "m";
  e.fields = fields;
  e.time = fixed_time();
  std::string line = format_event(LogFormat::Json, e, {true, true, true});
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find("\"raw\":\"a\\u0001\xEF\xBF\xBD\\n\""), std::string::npos) << line;
  // A number JSON cannot write as a literal is written as text.
  EXPECT_NE(line.find("\"nan\":\"nan\""), std::string::npos) << line;
}

TEST(TextFormats, ShowTheElementsWithoutThreadsAndColourOnlyWhenAsked) {
  auto span = make_span("create_container", {{"container.id", "web-rep-1", false}});
  EventFixture fx;
  EventRecord e = fx.record();
  e.span = span.get();
  std::string text = format_event(LogFormat::Text, e, {true, true, false});
  EXPECT_EQ(text,
            "2024-03-09T17:01:02.123456Z  WARN create_container{container.id=web-rep-1}: "
            "korvan_agent::service: agent/src/service.cpp:42: Scaling \"web\" service=web "
            "replicas=3 ok=true ratio=0.5\n");
  std::string pretty = format_event(LogFormat::Pretty, e, {true, false, false});
  EXPECT_EQ(pretty,
            "  2024-03-09T17:01:02.123456Z  WARN korvan_agent::service: Scaling \"web\", "
            "service: web, replicas: 3, ok: true, ratio: 0.5\n"
            "    at agent/src/service.cpp:42\n"
            "    in korvan_agent::create_container with container.id: web-rep-1\n"
            "\n");
  for (LogFormat f : {LogFormat::Text, LogFormat::Pretty}) {
    EXPECT_EQ(format_event(f, e, {true, true, false}).find('\x1b'), std::string::npos);
    EXPECT_NE(format_event(f, e, {true, true, true}).find("\x1b[33m"), std::string::npos);
  }
}

TEST(Timestamps, MicrosecondsInUtc) {
  EXPECT_EQ(format_timestamp(fixed_time()), "2024-03-09T17:01:02.123456Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(Timings, ThreeSignificantDigitsWithTheUnit) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.00ns"},          {5, "5.00ns"},         {42, "42.0ns"},
      {999, "999ns"},         {1500, "1.50\xC2\xB5s"}, {12345, "12.3\xC2\xB5s"},
      {1050000, "1.05ms"},    {2000000000, "2.00s"}, {250000000000, "250s"},
      {5000000000000, "5000s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(timing_text(std::chrono::nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace korvan::obs
