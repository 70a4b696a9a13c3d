#include "registry/src/file_writers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;

PendingFile pending(const fs::path& p, int flags, std::string content, std::uint64_t size, mode_t mode) {
  PendingFile f;
  f.fd = core::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0600));
  f.data.assign(content.begin(), content.end());
  f.size = size;
  f.mode = mode;
  f.display_path = p.string();
  return f;
}

TEST(FileWriters, WritesExtendsAndSetsModesOfManyFiles) {
  korvan::testing::TempDir dir;
  {
    // A budget far below the files' number and bytes: submit() must wait for
    // room rather than fail or drop a file.
    FileWriters writers(3, 2, 8);
    for (int i = 0; i < 50; ++i) {
      fs::path p = dir / ("f" + std::to_string(i));
      writers.submit(pending(p, O_WRONLY | O_CREAT | O_EXCL, "content-" + std::to_string(i),
                             i % 2 == 0 ? 0 : 100, i % 3 == 0 ? 0751 : 0640));
    }
    EXPECT_FALSE(writers.finish().has_value());
  }
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    fs::path p = dir / ("f" + std::to_string(i));
    std::string content = korvan::testing::read_file(p);
    std::string want = "content-" + std::to_string(i);
    if (i % 2 == 1) want.resize(100, '\0');  // extended over a hole
    EXPECT_EQ(content, want);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, i % 3 == 0 ? 0751u : 0640u);
  }
}

TEST(FileWriters, FirstFailureIsReportedAndLaterFilesAreLeftAlone) {
  korvan::testing::TempDir dir;
  korvan::testing::write_file(dir / "readonly", "");
  FileWriters writers(1, 16, 1 << 20);
  // Opened for reading only: the write fails with EBADF.
  writers.submit(pending(dir / "readonly", O_RDONLY, "x", 0, 0644));
  auto failure = writers.finish();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->what, "failed to write file " + (dir / "readonly").string());
  EXPECT_EQ(failure->err, EBADF);
  EXPECT_TRUE(writers.failed());

  writers.submit(pending(dir / "later", O_WRONLY | O_CREAT | O_EXCL, "never", 0, 0644));
  failure = writers.finish();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->err, EBADF);  // still the first failure
  EXPECT_EQ(korvan::testing::read_file(dir / "later"), "");
}

// Helpers are woken for batches: a few files, fewer than a batch, must still
// be written once flush() is called, without waiting in finish().
TEST(FileWriters, FlushWritesFilesShortOfABatch) {
  korvan::testing::TempDir dir;
  FileWriters writers(2, 64, 1 << 20);
  for (int i = 0; i < 3; ++i)
    writers.submit(pending(dir / ("f" + std::to_string(i)), O_WRONLY | O_CREAT | O_EXCL, "x", 0, 0604));
  writers.flush();
  // The mode is the last thing a helper applies to a file.
  auto all_done = [&] {
    for (int i = 0; i < 3; ++i) {
      struct stat st {};
      if (::stat((dir / ("f" + std::to_string(i))).c_str(), &st) != 0 || (st.st_mode & 07777) != 0604) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(all_done());
  EXPECT_FALSE(writers.finish().has_value());
}

}  // namespace
}  // namespace korvan::registry
