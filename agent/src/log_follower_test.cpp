#include "agent/src/log_follower.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "agent/src/log_writer.hpp"
#include "testing/src/followed_log.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "line-00001\n": 11 bytes. A cap of 55 holds five lines a file, and the
// sixth line starts the next file.
constexpr std::uint64_t kCap = 55;
constexpr int kLinesPerFile = 5;

std::string numbered(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line-%05d\n", i);
  return buf;
}

std::vector<std::string> read_all(LogFollower& follower) {
  std::vector<std::string> lines;
  follower.read("", lines);
  return lines;
}

// Rotations between two reads of a follower without a watch (so only what
// it holds and what it finds at each read count): a file it holds is read
// whole after it was renamed and even after it was removed; a file that came
// and went between two reads is lost, and one line says exactly how many
// bytes.
TEST(LogFollower, RotationsBetweenReads) {
  struct Case {
    int rotations_between_reads;
    bool gaps;
  };
  for (const auto& c : std::vector<Case>{{1, false}, {2, false}, {3, true}, {6, true}}) {
    SCOPED_TRACE(c.rotations_between_reads);
    testing::TempDir dir;
    const fs::path file = dir / "stdout.log";
    RotatingLogFile writer(file, kCap);
    LogFollower follower(file, LogWatch::None);
    std::string written;
    std::vector<std::string> shown;
    int n = 0;
    auto write_lines = [&](int count) {
      for (int i = 0; i < count; ++i) {
        written += numbered(++n);
        writer.write(numbered(n));
      }
    };
    write_lines(kLinesPerFile);
    for (auto& l : read_all(follower)) shown.push_back(l);
    for (int round = 0; round < 8; ++round) {
      write_lines(kLinesPerFile * c.rotations_between_reads);
      for (auto& l : read_all(follower)) shown.push_back(l);
    }
    auto checked = testing::check_followed_log(written, shown);
    EXPECT_FALSE(checked.error) << *checked.error;
    if (c.gaps) {
      EXPECT_EQ(checked.gaps, 8u);
      // All but the file held and the two still on disk at each read.
      EXPECT_EQ(checked.skipped, 8u * (c.rotations_between_reads - 2) * kCap);
    } else {
      EXPECT_EQ(checked.gaps, 0u);
    }
  }
}

// A chunk that does not end a line: the line is given once its end is
// written, also when the end went to the next file.
TEST(LogFollower, LinesAcrossChunksAndFiles) {
  testing::TempDir dir;
  const fs::path file = dir / "stdout.log";
  RotatingLogFile writer(file, 8);
  LogFollower follower(file, LogWatch::None);
  writer.write("12345");
  EXPECT_TRUE(read_all(follower).empty());
  writer.write("678\n");  // past the cap: a new file
  EXPECT_TRUE(fs::exists(dir / "stdout.log.1"));
  writer.write("ab\r\n");
  EXPECT_EQ(read_all(follower), (std::vector<std::string>{"12345678", "ab"}));
  EXPECT_TRUE(read_all(follower).empty());
}

// A follower that starts late gives what is kept: the rotated file, then the
// current one, and nothing of the files removed before it started.
TEST(LogFollower, StartsWithWhatIsKept) {
  testing::TempDir dir;
  const fs::path file = dir / "stdout.log";
  RotatingLogFile writer(file, kCap);
  for (int i = 1; i <= 3 * kLinesPerFile + 2; ++i) writer.write(numbered(i));
  LogFollower follower(file, LogWatch::None);
  std::vector<std::string> want;
  for (int i = 2 * kLinesPerFile + 1; i <= 3 * kLinesPerFile + 2; ++i) {
    std::string l = numbered(i);
    want.push_back(l.substr(0, l.size() - 1));
  }
  EXPECT_EQ(read_all(follower), want);
}

// With its watch, the follower takes each new file as it appears: however
// many rotations pass between two reads, nothing is lost.
TEST(LogFollower, WatchKeepsEveryFileBetweenReads) {
  testing::TempDir dir;
  const fs::path file = dir / "stdout.log";
  RotatingLogFile writer(file, kCap);
  LogFollower follower(file);
  std::string written;
  int n = 0;
  for (int i = 0; i < kLinesPerFile; ++i) {
    written += numbered(++n);
    writer.write(numbered(n));
  }
  std::vector<std::string> shown = read_all(follower);
  ASSERT_EQ(follower.held_files_for_test(), 1u);
  constexpr int kRotations = 12;
  for (int r = 1; r <= kRotations; ++r) {
    for (int i = 0; i < kLinesPerFile; ++i) {
      written += numbered(++n);
      writer.write(numbered(n));
    }
    ASSERT_TRUE(testing::wait_until([&] { return follower.held_files_for_test() == 1u + r; }, 10s))
        << "rotation " << r << ": the watch opened the new file";
  }
  for (auto& l : read_all(follower)) shown.push_back(l);
  auto checked = testing::check_followed_log(written, shown);
  EXPECT_FALSE(checked.error) << *checked.error;
  EXPECT_EQ(checked.gaps, 0u);
  EXPECT_EQ(follower.held_files_for_test(), 1u);
}

}  // namespace
}  // namespace korvan::agent
