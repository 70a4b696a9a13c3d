#include "core/src/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::core {
namespace {

// Published FIPS 180-4 / NIST example values.
TEST(Sha256, MatchesKnownVectors) {
  struct Case {
    std::string input;
    std::string hex;
  };
  std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256_digest(c.input), "sha256:" + c.hex);
  }
}

TEST(Sha256, StreamingEqualsOneShotAndHasherIsReusable) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 131));
  Sha256 h;
  // Uneven chunk sizes cross the 64-byte block boundary in every way.
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 997 + 1)
    h.update(std::string_view(data).substr(pos, step));
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  // After a finish the hasher starts over.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finish_digest(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish_hex(), sha256_hex(std::string_view("")));
}

TEST(Sha256, ByteSpanAndHexForms) {
  std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)),
            sha256_hex(std::string_view("\x00\x0f\xa0\xff", 4)));
}

}  // namespace
}  // namespace korvan::core
