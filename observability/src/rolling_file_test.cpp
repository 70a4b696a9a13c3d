#include "observability/src/rolling_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "testing/src/support.hpp"

namespace korvan::obs {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return system_clock::from_time_t(timegm(&tm));
}

TEST(LogFileName, DateAndHourInUtcByRotation) {
  auto t = utc(2024, 3, 9, 17, 5);
  EXPECT_EQ(log_file_name("app.log", LogRotation::Daily, t), "app.log.2024-03-09");
  EXPECT_EQ(log_file_name("app.log", LogRotation::Hourly, t), "app.log.2024-03-09-17");
  EXPECT_EQ(log_file_name("app.log", LogRotation::Never, t), "app.log");
  EXPECT_EQ(log_file_name("k", LogRotation::Hourly, utc(2024, 12, 31, 0, 0)), "k.2024-12-31-00");
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> seconds{0};
  void set(system_clock::time_point t) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  RollingFileWriter::Clock fn() {
    return [this] { return system_clock::time_point(std::chrono::seconds(seconds.load())); };
  }
};

TEST(RollingFileWriter, TheFirstWriteAfterABoundarySwitchesFiles) {
  struct Case {
    LogRotation rotation;
    system_clock::time_point before, after;
    std::string first_file, second_file;
  };
  const Case cases[] = {
      {LogRotation::Daily, utc(2024, 3, 9, 23, 59), utc(2024, 3, 10, 0, 0), "app.log.2024-03-09",
       "app.log.2024-03-10"},
      {LogRotation::Hourly, utc(2024, 3, 9, 16, 59), utc(2024, 3, 9, 17, 0),
       "app.log.2024-03-09-16", "app.log.2024-03-09-17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_file);
    testing::TempDir dir;
    ManualClock clock;
    clock.set(c.before);
    auto w = RollingFileWriter::start({(dir / "logs").string(), "app.log", c.rotation}, clock.fn());
    ASSERT_TRUE(w) << w.error().flat();
    (*w)->push("one");
    (*w)->flush();
    clock.set(c.after);
    (*w)->push("two\n");
    (*w)->flush();
    EXPECT_EQ(testing::read_file(dir / "logs" / c.first_file), "one\n");
    EXPECT_EQ(testing::read_file(dir / "logs" / c.second_file), "two\n");
  }
}

TEST(RollingFileWriter, WithoutRotationAppendsToTheOneFile) {
  testing::TempDir dir;
  testing::write_file(dir / "app.log", "earlier\n");
  ManualClock clock;
  auto w = RollingFileWriter::start({dir.path().string(), "app.log", LogRotation::Never}, clock.fn());
  ASSERT_TRUE(w);
  (*w)->push("a");
  clock.set(utc(2030, 1, 1, 0, 0));
  (*w)->push("b");
  (*w)->flush();
  EXPECT_EQ(testing::read_file(dir / "app.log"), "earlier\na\nb\n");
}

TEST(RollingFileWriter, AFullQueueDropsTheNewestLines) {
  testing::TempDir dir;
  // The writer asks the clock before each line; holding it there keeps the
  // queue from draining while the test fills it.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool writer_waiting = false, released = false;
  auto clock = [&] {
    std::unique_lock lock(mu);
    if (++calls > 1) {
      writer_waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return utc(2024, 3, 9, 0, 0);
  };
  auto w = RollingFileWriter::start({dir.path().string(), "app.log", LogRotation::Never}, clock, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->push("first"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writer_waiting; });
  }
  EXPECT_TRUE((*w)->push("q1"));
  EXPECT_TRUE((*w)->push("q2"));
  EXPECT_TRUE((*w)->push("q3"));
  EXPECT_FALSE((*w)->push("dropped"));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  (*w)->flush();
  EXPECT_EQ(testing::read_file(dir / "app.log"), "first\nq1\nq2\nq3\n");
  EXPECT_EQ((*w)->dropped(), 1u);
}

TEST(RollingFileWriter, StopWritesWhatIsQueuedAndRefusesMore) {
  testing::TempDir dir;
  auto w = RollingFileWriter::start({dir.path().string(), "app.log", LogRotation::Never});
  ASSERT_TRUE(w);
  for (int i = 0; i < 1000; ++i) (*w)->push("line " + std::to_string(i));
  (*w)->stop(std::chrono::seconds(10));
  EXPECT_FALSE((*w)->push("late"));
  std::string text = testing::read_file(dir / "app.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  EXPECT_EQ(text.find("late"), std::string::npos);
}

TEST(RollingFileWriter, StartFailsWhenTheDirectoryCannotBeMade) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  auto w = RollingFileWriter::start({(dir / "file/sub").string(), "app.log", LogRotation::Daily});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("Failed to create log directory"), std::string::npos);
}

}  // namespace
}  // namespace korvan::obs
