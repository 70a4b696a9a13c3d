#include "core/src/file_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

TEST(FileLock, HoldersInOneProcessTakeTurnsAndALinkIsRefused) {
  korvan::testing::TempDir dir;
  const auto path = dir / "a.lock";
  std::optional<FileLock> first(*FileLock::take(path));
  std::atomic<bool> second_has_it{false};
  std::thread waiter([&] {
    auto second = FileLock::take(path);
    ASSERT_TRUE(second.has_value()) << second.error().flat();
    second_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_has_it) << "taken while the first holder had it";
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_has_it);

  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto refused = FileLock::take(dir / "link.lock");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().flat().rfind("Failed to open " + (dir / "link.lock").string(), 0), 0u) << refused.error().flat();
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace korvan::core
