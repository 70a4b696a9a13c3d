#include "core/src/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/src/float_text.hpp"

namespace korvan::core {
namespace {

// A small family of records shaped like the deployment spec's, so every
// reading rule has something to act on: a required key, an enumeration with a
// default, an optional key, a list, a narrow integer, a map and a tagged union
// whose bodies are read from the buffer.

enum class Policy { Always, IfNotPresent, Never };
enum class Tier { Local, Cached, Network };

struct Image {
  std::string name;
  Policy pull = Policy::Always;
};

struct Tcp {
  uint16_t port = 0;
};
struct Http {
  std::string url;
  uint16_t expect_status = 0;
  Tier tier = Tier::Network;
};
struct Manual {};
using Check = std::variant<Tcp, Http, Manual>;

struct Service {
  Image image;
  std::optional<std::string> schedule;
  std::vector<std::string> caps;
  uint8_t cpu = 0;
  std::map<std::string, std::string> env;
  Check check = Manual{};
  uint64_t big = 0;
};

const JsonEnum<Policy> kPolicy{{"always", Policy::Always}, {"if_not_present", Policy::IfNotPresent}, {"never", Policy::Never}};
const JsonEnum<Tier> kTier{{"local", Tier::Local}, {"cached", Tier::Cached}, {"network", Tier::Network}};

const JsonRecord<Image> kImage{"struct ImageSpec",
                               {json_required("name", &Image::name),
                                json_default("pull_policy", &Image::pull, Policy::IfNotPresent, kPolicy.reader())}};
const JsonRecord<Tcp> kTcp{"struct variant HealthCheck::Tcp", {json_required("port", &Tcp::port)},
                           JsonUnknownKeys::Skip};
const JsonRecord<Http> kHttp{"struct variant HealthCheck::Http",
                             {json_required("url", &Http::url), json_default("expect_status", &Http::expect_status, 200),
                              json_default("tier", &Http::tier, Tier::Local, kTier.reader())}};
const JsonTaggedUnion<Check> kCheck{
    "HealthCheck",
    "type",
    {JsonTaggedUnion<Check>::body("tcp", kTcp, [](Tcp t) { return t; }),
     JsonTaggedUnion<Check>::body("http", kHttp, [](Http h) { return h; }),
     JsonTaggedUnion<Check>::unit("manual", [] { return Manual{}; })}};
const JsonRecord<Service> kService{
    "struct ServiceSpec",
    {json_required("image", &Service::image, kImage.reader()), json_optional_field("schedule", &Service::schedule),
     json_default("caps", &Service::caps, std::vector<std::string>{}), json_default("cpu", &Service::cpu, 7),
     json_default("env", &Service::env, std::map<std::string, std::string>{}),
     json_default("check", &Service::check, Check(Tcp{0}), kCheck.reader()), json_default("big", &Service::big, 0)}};

JsonResult<Service> read_service(std::string_view text) { return json_read_text(text, kService.reader()); }

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
  uint32_t line;
  uint32_t column;
};

void expect_error(const ErrorCase& c, const JsonError& e) {
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.line(), c.line);
  EXPECT_EQ(e.column(), c.column);
  EXPECT_EQ(e.display(), c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
}

TEST(JsonRecordTest, ReadsKeyedAndPositionalFormsWithDefaults) {
  auto keyed = read_service(R"({"image": {"name": "web"}, "env": {"A": "1", "A": "2"}})");
  ASSERT_TRUE(keyed) << keyed.error().display();
  EXPECT_EQ(keyed->image.name, "web");
  EXPECT_EQ(keyed->image.pull, Policy::IfNotPresent);
  EXPECT_FALSE(keyed->schedule);
  EXPECT_EQ(keyed->cpu, 7);
  EXPECT_EQ(keyed->env.at("A"), "2");  // a repeated map key keeps the later value
  ASSERT_TRUE(std::holds_alternative<Tcp>(keyed->check));

  auto positional = read_service(R"([["web"], null, ["NET_ADMIN"], 255])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->image.name, "web");
  EXPECT_EQ(positional->caps, std::vector<std::string>{"NET_ADMIN"});
  EXPECT_EQ(positional->cpu, 255);

  auto enum_object = json_read_text(R"({"name": "a", "pull_policy": {"never": null}})", kImage.reader());
  ASSERT_TRUE(enum_object) << enum_object.error().display();
  EXPECT_EQ(enum_object->pull, Policy::Never);
}

TEST(JsonRecordTest, ReadsTaggedUnionsInEitherForm) {
  struct Case {
    std::string text;
    std::function<void(const Check&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"port": 80, "type": "tcp", "extra": [1, {"x": 2}]})",
       [](const Check& c) { EXPECT_EQ(std::get<Tcp>(c).port, 80); }},
      {R"(["http", "http://x/"])",
       [](const Check& c) {
         EXPECT_EQ(std::get<Http>(c).url, "http://x/");
         EXPECT_EQ(std::get<Http>(c).expect_status, 200);
         EXPECT_EQ(std::get<Http>(c).tier, Tier::Local);
       }},
      {R"({"type": "http", "url": "u", "tier": {"cached": null}})",
       [](const Check& c) { EXPECT_EQ(std::get<Http>(c).tier, Tier::Cached); }},
      {R"({"type": "http", "url": "u", "tier": {"cached": {}}})",
       [](const Check& c) { EXPECT_EQ(std::get<Http>(c).tier, Tier::Cached); }},
      {R"({"type": "manual", "anything": [1, 2]})", [](const Check& c) { EXPECT_TRUE(std::holds_alternative<Manual>(c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json_read_text(c.text, kCheck.reader());
    ASSERT_TRUE(r) << r.error().display();
    c.check(*r);
  }
}

TEST(JsonRecordTest, RefusesWhatDoesNotFitWithPlacedMessages) {
  const std::vector<ErrorCase> cases = {
      {"missing key points at the closing brace", "{\n  \"schedule\": null\n}", "missing field `image`", 3, 1},
      {"duplicate key", R"({"image": {"name":"a"}, "image": 1})", "duplicate field `image`", 1, 31},
      {"duplicate optional key first given as null", R"({"schedule": null, "schedule": "x"})",
       "duplicate field `schedule`", 1, 29},
      {"unknown key", R"({"imag": 1})",
       "unknown field `imag`, expected one of `image`, `schedule`, `caps`, `cpu`, `env`, `check`, `big`", 1, 7},
      {"record given as a string", R"({"image": "x"})", "invalid type: string \"x\", expected struct ImageSpec", 1, 13},
      {"record given as null", R"({"image": null})", "invalid type: null, expected struct ImageSpec", 1, 14},
      {"list given as null", R"({"caps": null})", "invalid type: null, expected a sequence", 1, 13},
      {"list element of another kind", R"({"caps": ["a", 5]})", "invalid type: integer `5`, expected a string", 1, 16},
      {"map given as a list", R"({"env": []})", "invalid type: sequence, expected a map", 1, 8},
      {"positional form too short", R"({"image": []})", "invalid length 0, expected struct ImageSpec with 2 elements", 1,
       12},
      {"optional element must be present positionally", R"([["a"]])",
       "invalid length 1, expected struct ServiceSpec with 7 elements", 1, 7},
      {"positional form too long", R"({"image": ["a", "always", 1]})", "trailing characters", 1, 27},
      {"unknown enumeration name", R"({"image": {"name": "a", "pull_policy": "Always"}})",
       "unknown variant `Always`, expected one of `always`, `if_not_present`, `never`", 1, 47},
      {"enumeration given as a number", R"({"image": {"name": "a", "pull_policy": 1}})", "expected value", 1, 40},
      {"enumeration object with a value", R"({"image": {"name": "a", "pull_policy": {"never": 1}}})",
       "invalid type: integer `1`, expected unit", 1, 50},
      {"enumeration object with two keys", R"({"image": {"name": "a", "pull_policy": {"never": null, "always": null}}})",
       "expected value", 1, 53},
      {"u8 above its range", R"({"image": ["a"], "cpu": 300})", "invalid value: integer `300`, expected u8", 1, 27},
      {"u8 negative", R"({"image": ["a"], "cpu": -1})", "invalid value: integer `-1`, expected u8", 1, 26},
      {"u8 given a fraction", R"({"image": ["a"], "cpu": 1.5})", "invalid type: floating point `1.5`, expected u8", 1,
       27},
      {"u8 given an exponent", R"({"image": ["a"], "cpu": 1e2})", "invalid type: floating point `100.0`, expected u8",
       1, 27},
      {"u8 given a string", R"({"image": ["a"], "cpu": "5"})", "invalid type: string \"5\", expected u8", 1, 27},
      {"u64 beyond 64 bits", R"({"image": ["a"], "big": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", 1, 44},
      {"negative beyond 64 bits", R"({"image": ["a"], "big": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u64", 1, 44},
      {"minus zero is a float", R"({"image": ["a"], "big": -0})", "invalid type: floating point `-0.0`, expected u64",
       1, 26},
      {"union without its tag", R"({"image": ["a"], "check": {"port": 1}})", "missing field `type`", 1, 37},
      {"union with its tag twice", R"({"image": ["a"], "check": {"type": "tcp", "type": "tcp"}})",
       "duplicate field `type`", 1, 48},
      {"union with an unknown tag", R"({"image": ["a"], "check": {"type": "udp"}})",
       "unknown variant `udp`, expected one of `tcp`, `http`, `manual`", 1, 40},
      {"union tag of another kind", R"({"image": ["a"], "check": {"type": 1}})",
       "invalid type: integer `1`, expected variant identifier", 1, 36},
      {"union as a string", R"({"image": ["a"], "check": "tcp"})",
       "invalid type: string \"tcp\", expected internally tagged enum HealthCheck", 1, 31},
      {"union as null", R"({"image": ["a"], "check": null})",
       "invalid type: null, expected internally tagged enum HealthCheck", 1, 30},
      {"union as an empty array", R"({"image": ["a"], "check": []})", "missing field `type`", 1, 28},
      // Body errors are found after the whole union was read: they point just
      // past its closing brace, not at the offending key.
      {"duplicate key inside a union body", R"({"image": ["a"], "check": {"type": "tcp", "port": 1, "port": 2}, "cpu": 1})",
       "duplicate field `port`", 1, 63},
      {"missing key inside a union body", "{\"image\": [\"a\"],\n \"check\": {\"type\": \"tcp\"}, \"cpu\": 1}",
       "missing field `port`", 2, 25},
      {"undeclared key in a rejecting union body", R"({"image": ["a"], "check": {"type": "http", "url": "u", "x": 1}})",
       "unknown field `x`, expected one of `url`, `expect_status`, `tier`", 1, 63},
      {"integer out of range inside a union body", R"({"image": ["a"], "check": {"type": "tcp", "port": 70000}})",
       "invalid value: integer `70000`, expected u16", 1, 57},
      {"positional body too long", R"({"image": ["a"], "check": ["tcp", 1, 2]})",
       "invalid length 2, expected 1 element in sequence", 1, 40},
      {"positional body too short", R"({"image": ["a"], "check": ["http"]})",
       "invalid length 0, expected struct variant HealthCheck::Http with 3 elements", 1, 35},
      {"unit variant with elements", R"({"image": ["a"], "check": ["manual", 1]})",
       "invalid length 1, expected 0 elements in sequence", 1, 40},
      {"buffered enumeration as an empty map", R"({"image": ["a"], "check": {"type": "http", "url": "u", "tier": {}}})",
       "invalid value: map, expected map with a single key", 1, 67},
      {"buffered enumeration as a number", R"({"image": ["a"], "check": {"type": "http", "url": "u", "tier": 1}})",
       "invalid type: integer `1`, expected string or map", 1, 66},
      {"buffered enumeration with a value", R"({"image": ["a"], "check": ["http", "u", 200, {"cached": 1}]})",
       "invalid type: integer `1`, expected unit", 1, 60},
      {"trailing text after the record", R"({"image": ["a"]} x)", "trailing characters", 1, 18},
      {"empty text", "", "EOF while parsing a value", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_service(c.text);
    ASSERT_FALSE(r);
    expect_error(c, r.error());
  }
}

TEST(JsonRecordTest, SkippingRecordIgnoresUnknownKeysButNotDuplicates) {
  struct Peer {
    std::string id;
    uint16_t port = 0;
  };
  const JsonRecord<Peer> peer{"struct Peer", {json_required("id", &Peer::id), json_required("port", &Peer::port)},
                              JsonUnknownKeys::Skip};
  auto list = json_read_text(R"([{"port": 1, "x": {"deep": [1, 2, {"y": null}]}, "id": "a"}, ["b", 2]])",
                             json_list(peer.reader()));
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[1].port, 2);

  auto dup = json_read_text(R"([{"id": "a", "port": 1, "id": "b"}])", json_list(peer.reader()));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate field `id` at line 1 column 28");

  auto missing = json_read_text(R"([{"id": "a"}])", json_list(peer.reader()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `port` at line 1 column 12");
}

TEST(JsonParseTest, RefusesMalformedText) {
  const std::vector<ErrorCase> cases = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"open object", "{", "EOF while parsing an object", 1, 1},
      {"open list", "[1", "EOF while parsing a list", 1, 2},
      {"open string", "\"a", "EOF while parsing a string", 1, 2},
      {"trailing comma in object", R"({"a":1,})", "trailing comma", 1, 8},
      {"trailing comma in list", "[1,]", "trailing comma", 1, 4},
      {"missing colon", R"({"a" 1})", "expected `:`", 1, 6},
      {"key not a string", "{1:2}", "key must be a string", 1, 2},
      {"missing comma in list", "[1 2]", "expected `,` or `]`", 1, 4},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"leading zero", "01", "invalid number", 1, 2},
      {"fraction without digits", "[1.]", "invalid number", 1, 4},
      {"exponent without digits", "1e+", "EOF while parsing a value", 1, 3},
      {"number beyond the float range", "1e400", "number out of range", 1, 5},
      {"bad escape", R"("\q")", "invalid escape", 1, 3},
      {"bad hex escape", R"("\u12g4")", "invalid escape", 1, 7},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"invalid UTF-8", "\"a\xff\"", "invalid unicode code point", 1, 4},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point", 1, 4},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {"leading surrogate alone", R"("\ud800x")", "unexpected end of hex escape", 1, 8},
      {"leading surrogate before a non-surrogate", R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {"bad literal", "nux", "expected ident", 1, 3},
      {"cut literal", "tru", "EOF while parsing a value", 1, 3},
      {"no value", "\n\n  x", "expected value", 3, 3},
      {"two values", "1 2", "trailing characters", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json_parse(c.text);
    ASSERT_FALSE(r);
    expect_error(c, r.error());
  }
}

TEST(JsonParseTest, BoundsNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_parse(nested(127)));
  for (int depth : {128, 129}) {
    SCOPED_TRACE(depth);
    auto r = json_parse(nested(depth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
  }
  // The budget applies inside records, skipped values and objects alike.
  std::string deep_object;
  for (int i = 0; i < 200; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(200, '}');
  auto r = json_parse(deep_object);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");

  auto skipped = read_service(R"({"image": ["a"], "check": {"type": "tcp", "port": 1, "x": )" + nested(130) + "}}");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "recursion limit exceeded");
}

TEST(JsonParseTest, KeepsValuesAsGiven) {
  auto v = json_parse(R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 0.5, "s": "\ud83d\ude00\n",
                         "a": [true, null], "o": {"k": 1, "k": 2}})");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->find("u")->as_unsigned(), UINT64_MAX);
  EXPECT_EQ(v->find("i")->as_signed(), INT64_MIN);
  EXPECT_EQ(v->find("f")->as_float(), 0.5);
  EXPECT_EQ(v->find("s")->as_string(), "\xF0\x9F\x98\x80\n");
  EXPECT_EQ(v->find("o")->as_object().size(), 2u);  // repeats are kept for the caller to judge
  EXPECT_EQ(v->find("o")->find("k")->as_unsigned(), 2u);
  EXPECT_EQ(v->dump(), R"({"u":18446744073709551615,"i":-9223372036854775808,"f":0.5,"s":"😀\n","a":[true,null],"o":{"k":1,"k":2}})");
}

TEST(JsonErrorTest, ConvertsToTheProjectError) {
  auto r = json_read_text<uint16_t>("70000");
  ASSERT_FALSE(r);
  Error e = r.error().to_error();
  EXPECT_EQ(e.message(), "invalid value: integer `70000`, expected u16 at line 1 column 5");
  EXPECT_TRUE(e.has(JsonErrc::Data));
  EXPECT_TRUE(json_parse("[").error().to_error().has(JsonErrc::Eof));
  EXPECT_TRUE(json_parse("]").error().to_error().has(JsonErrc::Syntax));
}

TEST(FloatTextTest, WritesShortestForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},       {0.5, "0.5"},       {0.25, "0.25"},   {0.0001, "0.0001"},
      {1e-5, "0.00001"},  {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e20, "1.5e20"}, {0.0, "0.0"},     {-0.0, "-0.0"},
      {-2.5, "-2.5"},     {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e21"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_float_shortest(value), text);
  }
}

}  // namespace
}  // namespace korvan::core
