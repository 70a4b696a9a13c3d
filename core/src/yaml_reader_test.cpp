#include "core/src/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvan::core::yaml {
namespace {

std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "[";
  for (std::size_t i = 0; i < depth; ++i) s += "]";
  return s;
}

TEST(YamlLoad, DocumentShapes) {
  struct Case {
    std::string name;
    std::string text;
    NodeKind kind;
    bool empty_plain;
    Trailing trailing;
  };
  const Case cases[] = {
      {"empty text is one empty document", "", NodeKind::Scalar, true, Trailing::None},
      {"comments only", "# nothing\n  # here\n", NodeKind::Scalar, true, Trailing::None},
      {"marker only", "---\n", NodeKind::Scalar, true, Trailing::None},
      {"mapping", "a: 1\n", NodeKind::Mapping, false, Trailing::None},
      {"explicit end", "a: 1\n...\n", NodeKind::Mapping, false, Trailing::None},
      {"two documents", "a: 1\n---\nb: 2\n", NodeKind::Mapping, false, Trailing::MoreDocuments},
      {"second empty document", "a: 1\n---\n", NodeKind::Mapping, false, Trailing::MoreDocuments},
      {"null root", "~\n", NodeKind::Scalar, false, Trailing::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = load(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(doc->root()->kind, c.kind);
    EXPECT_EQ(doc->root()->is_empty_plain(), c.empty_plain);
    EXPECT_EQ(doc->trailing(), c.trailing);
  }
}

TEST(YamlLoad, RefusesWithPositions) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"depth 129", nested(129), "recursion limit exceeded at line 1 column 129"},
      {"unknown anchor", "a: *nope\n", "unknown anchor at line 1 column 4"},
      {"alias to itself while open", "a: &x [*x]\n", "unknown anchor at line 1 column 8"},
      {"syntax", "a: [1, 2\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
                               "sequence at line 1 column 4"},
      {"invalid UTF-8", std::string("a: \xff\xfe\n"), "invalid leading UTF-8 octet at position 3"},
      {"truncated UTF-8", std::string("a: \xc3"), "incomplete UTF-8 octet sequence at position 3"},
      {"control character", std::string("a: b\x01\n"), "control characters are not allowed at position 4"},
      // An alias that expands past the depth limit counts its anchor's height.
      {"deep alias", "a: &d " + nested(100) + "\nb: " + std::string(30, '[') + "*d" + std::string(30, ']'),
       "recursion limit exceeded at line 2 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = load(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), c.message);
  }
  EXPECT_TRUE(load(nested(128)).has_value());
}

// Each level doubles the expansion: a reader walking the last alias would
// visit 2^40 nodes. The loader refuses it without walking anything.
TEST(YamlLoad, AliasBombIsRefused) {
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i)
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  auto doc = load(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "repetition limit exceeded");

  // Few aliases of one large block: what a reader would walk is still 200
  // times the text.
  std::string wide = "big: &b [";
  for (int i = 0; i < 1000; ++i) wide += "x,";
  wide += "x]\nuses:\n";
  for (int i = 0; i < 200; ++i) wide += "  - *b\n";
  auto wide_doc = load(wide);
  ASSERT_FALSE(wide_doc.has_value());
  EXPECT_EQ(wide_doc.error().message(), "repetition limit exceeded");

  // Moderate reuse stays well below the limit.
  std::string fine = "d: &d {k: v}\n";
  for (int i = 0; i < 200; ++i) fine += "s" + std::to_string(i) + ": *d\n";
  EXPECT_TRUE(load(fine).has_value());
}

TEST(YamlLoad, KeepsStyleTagAndMark) {
  auto doc = load("a: 'x'\nb: \"y\"\nc: !never\nd: !!str 5\ne: |\n  z\n");
  ASSERT_TRUE(doc.has_value());
  const auto& e = doc->root()->entries;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].second->style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(e[1].second->style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(e[2].second->tag, "!never");
  EXPECT_TRUE(e[2].second->has_local_tag());
  EXPECT_EQ(e[3].second->tag, "tag:yaml.org,2002:str");
  EXPECT_FALSE(e[3].second->has_local_tag());
  EXPECT_EQ(e[4].second->style, ScalarStyle::Literal);
  EXPECT_EQ(e[4].second->text, "z\n");
  EXPECT_EQ(e[1].second->mark.line, 2u);
  EXPECT_EQ(e[1].second->mark.column, 4u);
}

TEST(TypeScalar, CoreSchema) {
  struct Case {
    std::string yaml;  // the value of key v
    ScalarType type;
    std::string described;
  };
  const Case cases[] = {
      {"", ScalarType::Null, "unit value"},
      {"~", ScalarType::Null, "unit value"},
      {"Null", ScalarType::Null, "unit value"},
      {"NULL", ScalarType::Null, "unit value"},
      {"nULL", ScalarType::String, "string \"nULL\""},
      {"'null'", ScalarType::String, "string \"null\""},
      {"True", ScalarType::Bool, "boolean `true`"},
      {"FALSE", ScalarType::Bool, "boolean `false`"},
      {"yes", ScalarType::String, "string \"yes\""},
      {"42", ScalarType::Int, "integer `42`"},
      {"-7", ScalarType::Int, "integer `-7`"},
      {"+7", ScalarType::Int, "integer `7`"},
      {"0", ScalarType::Int, "integer `0`"},
      {"0755", ScalarType::String, "string \"0755\""},
      {"0x1F90", ScalarType::Int, "integer `8080`"},
      {"0o17", ScalarType::Int, "integer `15`"},
      {"0b101", ScalarType::Int, "integer `5`"},
      {"0xZZ", ScalarType::String, "string \"0xZZ\""},
      {"18446744073709551615", ScalarType::Int, "integer `18446744073709551615`"},
      {"-9223372036854775808", ScalarType::Int, "integer `-9223372036854775808`"},
      {"18446744073709551616", ScalarType::BigInt, "integer `18446744073709551616`"},
      {"-9223372036854775809", ScalarType::BigInt, "integer `-9223372036854775809`"},
      {"1.5", ScalarType::Float, "floating point `1.5`"},
      {"3.0", ScalarType::Float, "floating point `3.0`"},
      {"1e3", ScalarType::Float, "floating point `1000.0`"},
      {".5", ScalarType::Float, "floating point `0.5`"},
      {"-.inf", ScalarType::Float, "floating point `-inf`"},
      {".NaN", ScalarType::Float, "floating point `NaN`"},
      {"1.2.3", ScalarType::String, "string \"1.2.3\""},
      {"\"42\"", ScalarType::String, "string \"42\""},
      {"!!str 42", ScalarType::String, "string \"42\""},
      {"[1]", ScalarType::String, "sequence"},
      {"{a: 1}", ScalarType::String, "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = load("v: " + c.yaml + "\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    const Node& v = *doc->root()->entries.at(0).second;
    if (v.is_scalar()) EXPECT_EQ(type_scalar(v).type, c.type);
    EXPECT_EQ(describe(v), c.described);
  }
}

struct Point {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool on = true;
};

const RecordDecl<Point, 5> kPoint{
    "struct Point",
    {{field<&Point::name>("name", true), field<&Point::port>("port", true), field<&Point::note>("note"),
      field<&Point::tags>("tags"), field<&Point::on>("on")}}};

bool read_point(Reader& r, const Node& n, const Loc& at, std::vector<Point>& out) {
  if (!n.is_sequence()) return r.fail(at, n, invalid_type(n, "a sequence"));
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    Point p;
    if (!read_record(r, *n.items[i], at.index(i), kPoint, p)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

Result<std::vector<Point>> read_points(std::string_view text) {
  return read_document<std::vector<Point>>(text, [](Reader& r, const Node& n, const Loc& at, auto& out) {
    return read_point(r, n, at, out);
  });
}

TEST(ReadRecord, ReadsAndDefaults) {
  auto pts = read_points("- {name: a, port: 80}\n- name: 7\n  port: 0x50\n  note: ~\n  tags: [x, 'y']\n  on: false\n");
  ASSERT_TRUE(pts.has_value()) << pts.error().message();
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].name, "a");
  EXPECT_TRUE((*pts)[0].on);
  EXPECT_FALSE((*pts)[0].note);
  EXPECT_EQ((*pts)[1].name, "7");  // text takes any scalar as written
  EXPECT_EQ((*pts)[1].port, 80);
  EXPECT_EQ((*pts)[1].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE((*pts)[1].on);
}

TEST(ReadRecord, RefusalsNameKeyPathAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"- {name: a, port: 1, colour: red}", "[0]: unknown field `colour`, expected one of `name`, `port`, `note`, "
                                            "`tags`, `on` at line 1 column 22"},
      {"- {name: a, name: b, port: 1}", "[0]: duplicate field `name` at line 1 column 13"},
      {"- {port: 1}", "[0]: missing field `name` at line 1 column 3"},
      {"- {}", "[0]: missing field `name` at line 1 column 3"},
      {"-", "[0]: missing field `name` at line 1 column 2"},
      {"- ~", "[0]: invalid type: unit value, expected struct Point at line 1 column 3"},
      {"- [a]", "[0]: invalid type: sequence, expected struct Point at line 1 column 3"},
      {"- {name: a, port: 70000}", "[0].port: invalid value: integer `70000`, expected u16 at line 1 column 19"},
      {"- {name: a, port: -1}", "[0].port: invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {"- {name: a, port: '80'}", "[0].port: invalid type: string \"80\", expected u16 at line 1 column 19"},
      {"- {name: a, port: 1, on: 'true'}", "[0].on: invalid type: string \"true\", expected a boolean at line 1 column 26"},
      {"- {name: a, port: 1, tags: x}", "[0].tags: invalid type: string \"x\", expected a sequence at line 1 column 28"},
      {"- {name: a, port: 1, tags: [[x]]}", "[0].tags[0]: invalid type: sequence, expected a string at line 1 column 29"},
      {"- {name: [a], port: 1}", "[0].name: invalid type: sequence, expected a string at line 1 column 10"},
      {"- {[k]: a}", "[0]: invalid type: sequence, expected field identifier at line 1 column 4"},
      {"x: 1", "invalid type: map, expected a sequence at line 1 column 1"},
      {"- {name: a, port: 1}\n---\n- {}", "deserializing from YAML containing more than one document is not supported"},
      // The first document's own fault comes before the second document.
      {"- {}\n---\n- {}", "[0]: missing field `name` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pts = read_points(c.text);
    ASSERT_FALSE(pts.has_value());
    EXPECT_EQ(pts.error().message(), c.message);
  }
}

TEST(ReadValue, GenericValues) {
  auto doc = load("{port: 5432, host: db, strict: true, ratio: 0.5, note: '5432', n: .nan, neg: -3, "
                  "l: [1, ~], m: {b: 1, a: 2}, big: 18446744073709551616}");
  ASSERT_TRUE(doc.has_value());
  Reader r;
  std::map<std::string, GenericValue> got;
  for (const auto& [k, v] : doc->root()->entries) {
    GenericValue gv;
    if (read_value(r, *v, Loc::root().key(k->text), gv)) got[k->text] = gv;
  }
  EXPECT_EQ(got["port"], GenericValue(std::uint64_t{5432}));
  EXPECT_EQ(got["host"], GenericValue("db"));
  EXPECT_EQ(got["strict"], GenericValue(true));
  EXPECT_EQ(got["ratio"], GenericValue(0.5));
  EXPECT_EQ(got["note"], GenericValue("5432"));
  EXPECT_TRUE(got["n"].is_null());
  EXPECT_EQ(got["neg"], GenericValue(std::int64_t{-3}));
  EXPECT_EQ(got["l"], GenericValue(GenericValue::List{GenericValue(std::uint64_t{1}), GenericValue()}));
  ASSERT_TRUE(got["m"].as_map());
  EXPECT_EQ(got["m"].as_map()->begin()->first, "a");  // ordered by key text
  EXPECT_FALSE(got.count("big"));
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->render(),
            "big: invalid type: integer `18446744073709551616` as u128, expected any value at line 1 column 115");
}

}  // namespace
}  // namespace korvan::core::yaml
