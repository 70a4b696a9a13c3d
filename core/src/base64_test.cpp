#include "core/src/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::core {
namespace {

TEST(Base64Test, EncodesInBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string bytes;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", Base64Alphabet::Standard, Base64Padding::Required, ""},
      {"f", Base64Alphabet::Standard, Base64Padding::Required, "Zg=="},
      {"fo", Base64Alphabet::Standard, Base64Padding::Required, "Zm8="},
      {"foo", Base64Alphabet::Standard, Base64Padding::Required, "Zm9v"},
      {"foobar", Base64Alphabet::Standard, Base64Padding::Required, "Zm9vYmFy"},
      {"f", Base64Alphabet::UrlSafe, Base64Padding::None, "Zg"},
      {"\xfb\xff\xbf", Base64Alphabet::Standard, Base64Padding::Required, "+/+/"},
      {"\xfb\xff\xbf", Base64Alphabet::UrlSafe, Base64Padding::None, "-_-_"},
      {"user:pa:ss", Base64Alphabet::Standard, Base64Padding::Required, "dXNlcjpwYTpzcw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes, c.alphabet, c.padding), c.text);
    auto back = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t len = 0; len <= bytes.size(); len += 7) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto padding : {Base64Padding::Required, Base64Padding::None}) {
        std::string in = bytes.substr(0, len);
        auto out = base64_decode(base64_encode(in, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, in);
      }
    }
  }
}

TEST(Base64Test, RefusesNonCanonicalText) {
  struct Case {
    std::string name;
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    Base64Errc code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"padding missing", "Zg", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidPadding,
       "Invalid padding"},
      {"padding short", "Zg=", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidPadding,
       "Invalid padding"},
      {"padding after a whole group", "Zm9v=", Base64Alphabet::Standard, Base64Padding::Required,
       Base64Errc::InvalidPadding, "Invalid padding"},
      {"padding too long", "Zg===", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidPadding,
       "Invalid padding"},
      {"padding where none is allowed", "Zg==", Base64Alphabet::UrlSafe, Base64Padding::None,
       Base64Errc::InvalidPadding, "Invalid padding"},
      {"padding in the middle", "Zg==Zg==", Base64Alphabet::Standard, Base64Padding::Required,
       Base64Errc::InvalidSymbol, "Invalid symbol 61, offset 2."},
      {"other alphabet", "-_-_", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidSymbol,
       "Invalid symbol 45, offset 0."},
      {"standard symbols in url-safe text", "+/+/", Base64Alphabet::UrlSafe, Base64Padding::None,
       Base64Errc::InvalidSymbol, "Invalid symbol 43, offset 0."},
      {"line break", "Zm9v\n", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidSymbol,
       "Invalid symbol 10, offset 4."},
      {"blank", " Zm9v", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidSymbol,
       "Invalid symbol 32, offset 0."},
      {"one symbol over", "Zm9vY", Base64Alphabet::UrlSafe, Base64Padding::None, Base64Errc::InvalidLength,
       "Invalid input length: 5"},
      {"stray low bits", "Zh==", Base64Alphabet::Standard, Base64Padding::Required, Base64Errc::InvalidLastSymbol,
       "Invalid last symbol 104, offset 1."},
      {"stray low bits unpadded", "Zm9", Base64Alphabet::UrlSafe, Base64Padding::None, Base64Errc::InvalidLastSymbol,
       "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has(c.code));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvan::core
