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

TEST(JsonOutTest, KeysAndStringsAreEscaped) {
  JsonOut j;
  j.begin_object().key("k\"\n").string("a\xff\\").end_object();
  EXPECT_EQ(j.text(), "{\"k\\\"\\n\":\"a\xef\xbf\xbd\\\\\"}");
}

TEST(JsonOutTest, NonFiniteNumbersAreNull) {
  JsonOut j;
  j.begin_array().number(1.0 / 0.0).number(0.0 / 0.0).number(-2.0).end_array();
  EXPECT_EQ(j.text(), "[null,null,-2.0]");
}

}  // namespace
}  // namespace korvan::api
