#include "core/src/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvan::core {
namespace {

TEST(JsonTextTest, StringsAreEscapedAndNonUtf8BytesReplaced) {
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

}  // namespace
}  // namespace korvan::core
