#include "api/src/json_out.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvan::api {
namespace {

TEST(JsonOutTest, NestedContainersAreSeparatedCompactly) {
  JsonOut j;
  j.begin_object();
  j.key("a").begin_array().number(std::uint64_t{1}).string("x").null().begin_object().end_object();
  j.begin_array().end_array().end_array();
  j.key("b").begin_object().key("c").boolean(true).key("d").number(0.0).end_object();
  j.key("e").number(1.5).key("f").number(std::uint64_t{18446744073709551615ull});
  j.end_object();
  EXPECT_EQ(j.text(), R"({"a":[1,"x",null,{},[]],"b":{"c":true,"d":0.0},"e":1.5,"f":18446744073709551615})");
}

TEST(JsonOutTest, StringsAreEscapedAndNonUtf8BytesReplaced) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_NO_THROW((void)nlohmann::json::parse(out));
  }
}

TEST(JsonOutTest, NonFiniteNumbersAreNull) {
  JsonOut j;
  j.begin_array().number(1.0 / 0.0).number(0.0 / 0.0).number(-2.0).end_array();
  EXPECT_EQ(j.text(), "[null,null,-2.0]");
}

}  // namespace
}  // namespace korvan::api
