#include "agent/src/oci_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;

TEST(OciFilesTest, SplitsLinesLikeTheLogReaders) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return that ends a piece goes
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
  }
}

TEST(OciFilesTest, ParsesUnsignedNumbersStrictly) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  std::vector<Case> cases = {
      {"0", 0},
      {"12345", 12345},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"max", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.value);
  }
}

TEST(OciFilesTest, ValidatesAndRepairsUtf8) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"gr\xC3\xBC\xC3\x9F", true, "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy);
  }
}

TEST(OciFilesTest, ReadsUtf8FilesWithinALimit) {
  korvan::testing::TempDir dir;
  korvan::testing::write_file(dir / "ok", "hello \xC3\xBC\n");
  korvan::testing::write_file(dir / "bad", "a\xFF");
  auto ok = read_utf8_file(dir / "ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "hello \xC3\xBC\n");
  // A limit that splits the two-byte character drops it instead of failing.
  auto cut = read_utf8_file(dir / "ok", 7);
  ASSERT_TRUE(cut.has_value()) << cut.error().flat();
  EXPECT_EQ(*cut, "hello ");
  auto bad = read_utf8_file(dir / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().flat(), "stream did not contain valid UTF-8");
  auto missing = read_utf8_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().flat(), "No such file or directory (os error 2)");
}

TEST(OciFilesTest, RemoveTreeNeverFollowsSymlinks) {
  korvan::testing::TempDir dir;
  // Outside data that links inside the tree point to; it must survive.
  korvan::testing::write_file(dir / "outside" / "keep.txt", "precious");
  korvan::testing::write_file(dir / "bundle" / "rootfs" / "etc" / "hosts", "x");
  fs::create_symlink(dir / "outside", dir / "bundle" / "rootfs" / "escape-dir");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "bundle" / "rootfs" / "escape-file");
  fs::create_symlink("../../..", dir / "bundle" / "rootfs" / "up");
  ASSERT_EQ(::mkfifo((dir / "bundle" / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(remove_tree(dir / "bundle").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "bundle")));
  EXPECT_EQ(korvan::testing::read_file(dir / "outside" / "keep.txt"), "precious");

  // A bundle path that is itself a link loses the link only.
  fs::create_symlink(dir / "outside", dir / "linked-bundle");
  ASSERT_TRUE(remove_tree(dir / "linked-bundle").has_value());
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked-bundle")));

  EXPECT_TRUE(remove_tree(dir / "never-there").has_value());
}

TEST(OciFilesTest, RemoveTreeStopsAtAnotherFileSystem) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (to mount a tmpfs)");
  korvan::testing::TempDir dir;
  fs::create_directories(dir / "bundle" / "mnt");
  auto mount = korvan::testing::run_command({"mount", "-t", "tmpfs", "tmpfs", (dir / "bundle" / "mnt").string()});
  ASSERT_EQ(mount.exit_code, 0) << mount.err;
  korvan::testing::write_file(dir / "bundle" / "mnt" / "data", "on the other file system");
  auto removed = remove_tree(dir / "bundle");
  EXPECT_FALSE(removed.has_value());
  EXPECT_TRUE(fs::exists(dir / "bundle" / "mnt" / "data"));
  korvan::testing::run_command({"umount", (dir / "bundle" / "mnt").string()});
  EXPECT_TRUE(remove_tree(dir / "bundle").has_value());
}

TEST(OciFilesTest, ContainerNamesAreSinglePathComponents) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {"web-1", true}, {"api_v2.3-10", true}, {"", false},       {".", false},
      {"..", false},   {"../x-1", false},     {"a/b-1", false},  {"-x", false},
      {"a b", false},  {std::string(129, 'a'), false},           {std::string(128, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_container_name(c.name), c.ok);
  }
}

}  // namespace
}  // namespace korvan::agent
