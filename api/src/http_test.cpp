#include "api/src/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvan::api {
namespace {

// The check reads eight bytes at a time: each of the three bytes must be
// found at every place of a word and in the tail, and the bytes next to them
// in value must pass.
TEST(HttpTest, HeaderTextWithALineBreakOrNulIsUnsafeWhereverItSits) {
  EXPECT_TRUE(is_safe_header_text(""));
  EXPECT_TRUE(is_safe_header_text("origin, access-control-request-method, access-control-request-headers"));
  const unsigned char bytes[] = {'\0', '\r', '\n', 0x01, 0x09, 0x0B, 0x0C, 0x0E, 0x8A, 0x8D, 0x80, 0xFF, ' '};
  for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{16},
                             std::size_t{21}}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned char b : bytes) {
        std::string text(length, 'v');
        text[at] = static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at) + " of " + std::to_string(length));
        EXPECT_EQ(is_safe_header_text(text), b != '\0' && b != '\r' && b != '\n');
      }
    }
  }
}

}  // namespace
}  // namespace korvan::api
