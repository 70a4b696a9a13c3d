#include "core/src/held_temp.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool named_tmp(const fs::path& p) { return p.filename().string().starts_with("tmp-"); }

// Every way an entry of a swept directory can look: only those of dead (or
// no) writers go, and nothing is followed.
TEST(HeldTemp, SweepRemovesOnlyWhatNoLivingWriterHolds) {
  KORVAN_REQUIRE(korvan::testing::have_program("flock"), "flock (util-linux)");
  korvan::testing::TempDir dir;
  const fs::path files = dir / "files";
  const fs::path dirs = dir / "dirs";
  const fs::path outside = dir / "outside";
  korvan::testing::write_file(outside / "target", "not ours");

  korvan::testing::write_file(files / "tmp-live", "being written");
  korvan::testing::write_file(files / "tmp-killed", "half of it");
  korvan::testing::write_file(files / "tmp-unlocked", "");
  korvan::testing::write_file(files / "kept-by-name", "");
  korvan::testing::write_file(files / "tmp-refused", "confirm says no");
  korvan::testing::write_file(files / "tmp-nobodys", "");
  ASSERT_EQ(::chown((files / "tmp-nobodys").c_str(), 65534, 65534), 0);
  fs::create_symlink(outside / "target", files / "tmp-link");
  fs::create_directories(files / "tmp-dir");
  korvan::testing::write_file(dirs / "tmp-live" / "blob", "being written");
  korvan::testing::write_file(dirs / "tmp-killed" / "blob", "half of it");
  fs::create_symlink(outside, dirs / "tmp-killed" / "link");
  fs::create_symlink(outside, dirs / "tmp-link");
  korvan::testing::write_file(dirs / "tmp-file", "");

  auto live_file = korvan::testing::start_lock_holder(files / "tmp-live", dir / "live-file.log");
  auto live_dir = korvan::testing::start_lock_holder(dirs / "tmp-live", dir / "live-dir.log");
  for (const fs::path& p : {files / "tmp-killed", dirs / "tmp-killed"}) {
    auto killed = korvan::testing::start_lock_holder(p, dir / "killed.log");
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    killed->stop();
  }

  AbandonedTemps which_files{TempKind::File, named_tmp, [](int fd) {
                               char c = 0;
                               return ::pread(fd, &c, 1, 0) <= 0 || c != 'c';
                             }};
  auto removed_files = remove_abandoned_temps(files, which_files);
  std::sort(removed_files.begin(), removed_files.end());  // directory order
  const auto removed_dirs = remove_abandoned_temps(dirs, {TempKind::Directory, named_tmp, {}});

  EXPECT_EQ(removed_files, (std::vector<fs::path>{files / "tmp-killed", files / "tmp-unlocked"}));
  EXPECT_EQ(korvan::testing::dir_entries(files),
            (std::vector<std::string>{"kept-by-name", "tmp-dir", "tmp-link", "tmp-live", "tmp-nobodys", "tmp-refused"}));
  EXPECT_EQ(removed_dirs, (std::vector<fs::path>{dirs / "tmp-killed"}));
  EXPECT_EQ(korvan::testing::dir_entries(dirs), (std::vector<std::string>{"tmp-file", "tmp-link", "tmp-live"}));
  EXPECT_EQ(korvan::testing::dir_entries(outside), std::vector<std::string>{"target"}) << "no link was followed";
  EXPECT_EQ(korvan::testing::read_file(outside / "target"), "not ours");

  // The writers end (SIGTERM): theirs go with the next sweep.
  live_file->stop();
  live_dir->stop();
  EXPECT_EQ(remove_abandoned_temps(files, which_files), std::vector<fs::path>{files / "tmp-live"});
  EXPECT_EQ(remove_abandoned_temps(dirs, {TempKind::Directory, named_tmp, {}}), std::vector<fs::path>{dirs / "tmp-live"});
  EXPECT_TRUE(remove_abandoned_temps(dir / "missing", which_files).empty());
}

// What create_held_temp makes has exactly the mode asked for under any
// umask, and a sweep leaves it alone for as long as it is held, in this
// process (another descriptor) as in any other.
TEST(HeldTemp, CreatedEntriesHaveTheirModeAndStayWhileHeld) {
  struct Case {
    TempKind kind;
    mode_t mode;
    mode_t umask;
  };
  const Case cases[] = {
      {TempKind::File, 0600, 0},
      {TempKind::File, 0600, 0777},
      {TempKind::File, 0644, 0077},
      {TempKind::Directory, 0700, 0},
      {TempKind::Directory, 0700, 0777},
  };
  korvan::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind == TempKind::File) + " " + std::to_string(c.mode) + " " +
                 std::to_string(c.umask));
    const mode_t old = ::umask(c.umask);
    auto held = create_held_temp(dir.path(), ".part-", c.kind, c.mode);
    ::umask(old);
    ASSERT_TRUE(held.has_value()) << held.error().flat();
    EXPECT_EQ(held->path.parent_path(), dir.path());
    const std::string name = held->path.filename().string();
    EXPECT_TRUE(name.starts_with(".part-") && name.size() == 12) << name;
    EXPECT_EQ(mode_of(held->path), c.mode);
    struct stat st {};
    ASSERT_EQ(::fstat(held->fd.get(), &st), 0);
    EXPECT_EQ(c.kind == TempKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode), true);

    const AbandonedTemps which{c.kind, [](const fs::path& p) { return p.filename().string().starts_with(".part-"); }, {}};
    EXPECT_TRUE(remove_abandoned_temps(dir.path(), which).empty()) << "its writer holds it";
    const fs::path path = held->path;
    held->fd.reset();
    EXPECT_EQ(remove_abandoned_temps(dir.path(), which), std::vector<fs::path>{path});
  }
  auto missing = create_held_temp(dir / "missing", ".part-", TempKind::File, 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().has(std::error_code(ENOENT, std::system_category())));
  EXPECT_EQ(missing.error().message(), "Failed to create " + (dir / "missing" / ".part-XXXXXX").string());
}

// Writers that create entries while others sweep the same directory without
// pause: every creation succeeds and holds its entry, whether a sweep took
// the new entry before it was opened, before it was locked, or not at all.
// All share one processor, the writers at the lowest priority, so that they
// are often stopped between their steps, as on a busy machine.
TEST(HeldTemp, CreationsBesideSweepsWithoutPauseAllSucceed) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  auto share_one_processor = [one](bool lowest) {
    (void)::sched_setaffinity(0, sizeof one, &one);
    if (lowest) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  };
  korvan::testing::TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, lost{0}, made{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (const TempKind kind : {TempKind::Directory, TempKind::File}) {
    const AbandonedTemps which{kind, [](const fs::path& p) { return p.filename().string().starts_with(".new-"); }, {}};
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, which] {
        share_one_processor(false);
        while (!done) (void)remove_abandoned_temps(dir.path(), which);
      });
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, kind] {
        share_one_processor(true);
        for (int n = 0; n < 100; ++n) {
          auto held = create_held_temp(dir.path(), ".new-", kind, 0700);
          if (!held) {
            std::lock_guard lock(mu);
            if (failures++ == 0) first_failure = held.error().flat();
            continue;
          }
          ++made;
          struct stat st {};
          if (::lstat(held->path.c_str(), &st) != 0) ++lost;
          held->fd.reset();
        }
      });
  }
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (i % 6 >= 3) threads[i].join();
  done = true;
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (i % 6 < 3) threads[i].join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(lost.load(), 0) << "an entry went while its writer held it";
  EXPECT_EQ(made.load(), 2 * 3 * 100);
}

}  // namespace
}  // namespace korvan::core
