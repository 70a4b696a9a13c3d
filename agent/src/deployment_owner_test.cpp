#include "agent/src/deployment_owner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "core/src/creation_record.hpp"
#include "core/src/process.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

TEST(DeploymentOwnership, OneOwnerAtATimeAndTheRecordStays) {
  testing::TempDir run;
  auto first = DeploymentOwnership::acquire("shop", "/var/lib/a/../a", run.path());
  ASSERT_TRUE(first.has_value()) << first.error().flat();
  EXPECT_FALSE((*first)->previous().has_value());

  auto record = read_owner_record("shop", run.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(record->state_dir, "/var/lib/a");
  EXPECT_TRUE(record->is_running());

  // The lock is per open file, so a second taker in this process is refused
  // as another process would be; another deployment is not affected.
  auto second = DeploymentOwnership::acquire("shop", "/var/lib/b", run.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Deployment 'shop' is already running in process " + std::to_string(::getpid()) +
                                          " (state dir /var/lib/a); stop it with `korvan down shop` or Ctrl+C in "
                                          "its terminal");
  EXPECT_EQ(read_owner_record("shop", run.path())->state_dir, "/var/lib/a") << "the refused taker wrote nothing";
  EXPECT_TRUE(DeploymentOwnership::acquire("mall", "/var/lib/b", run.path()).has_value());

  first->reset();
  auto third = DeploymentOwnership::acquire("shop", "/var/lib/b", run.path());
  ASSERT_TRUE(third.has_value()) << third.error().flat();
  ASSERT_TRUE((*third)->previous().has_value());
  EXPECT_EQ((*third)->previous()->state_dir, "/var/lib/a");
  EXPECT_EQ(read_owner_record("shop", run.path())->state_dir, "/var/lib/b");
}

// A clean end leaves nothing in the run directory; `clear_owner_record`
// removes what a run that is over left, never what a running owner holds.
// A taker that locked the file its owner then removed starts over on a new
// one, so the lock still has one holder.
TEST(DeploymentOwnership, ACleanEndLeavesNothingAndTheLockStaysSingle) {
  testing::TempDir run;
  const auto dir = run.path() / "deployments";
  auto names = [&] { return testing::dir_entries(dir); };

  auto first = DeploymentOwnership::acquire("shop", "/var/lib/a", run.path());
  ASSERT_TRUE(first.has_value()) << first.error().flat();
  EXPECT_EQ(names(), (std::vector<std::string>{"shop.lock", "shop.owner"}));
  ASSERT_TRUE(clear_owner_record("shop", run.path()).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"shop.lock", "shop.owner"})) << "a running owner keeps its record";

  // An old lock file opened before the owner removed it: locking it later
  // must not count, since a new taker locks the new file.
  core::UniqueFd stale(::open((dir / "shop.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(stale.valid());
  (*first)->ended_cleanly();
  EXPECT_TRUE(names().empty());
  first->reset();
  ASSERT_EQ(::flock(stale.get(), LOCK_EX | LOCK_NB), 0);
  auto second = DeploymentOwnership::acquire("shop", "/var/lib/b", run.path());
  ASSERT_TRUE(second.has_value()) << "the unlinked file's lock is no lock: " << second.error().flat();
  EXPECT_FALSE((*second)->previous().has_value()) << "the clean end left no record";
  EXPECT_FALSE(DeploymentOwnership::acquire("shop", "/var/lib/c", run.path()).has_value());
  stale.reset();

  // Crashed (the record stays), then cleared by whoever ended it.
  second->reset();
  EXPECT_EQ(names(), (std::vector<std::string>{"shop.lock", "shop.owner"}));
  ASSERT_TRUE(clear_owner_record("shop", run.path()).has_value());
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(clear_owner_record("shop", run.path()).has_value()) << "nothing there is no error";
  EXPECT_TRUE(names().empty());
}

TEST(DeploymentOwnership, RecordsThatNameNoRunningOwner) {
  testing::TempDir run;
  core::ProcessOptions opts;
  opts.argv = {"true"};
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value());
  const pid_t ended = child->pid();
  ASSERT_TRUE(child->wait().has_value());
  const auto mine = core::process_start_time(::getpid());
  ASSERT_TRUE(mine.has_value());

  struct Case {
    std::string what;
    std::string text;
    bool readable;
    bool running;
  };
  const std::vector<Case> cases = {
      {"this process", "pid " + std::to_string(::getpid()) + "\nstart " + std::to_string(*mine) + "\nstate_dir /s\n",
       true, true},
      {"pid reused by another program", "pid " + std::to_string(::getpid()) + "\nstart " + std::to_string(*mine + 1) +
       "\nstate_dir /s\n", true, false},
      {"ended process", "pid " + std::to_string(ended) + "\nstart 1\nstate_dir /s\n", true, false},
      {"no state dir", "pid 1\nstart 1\n", false, false},
      {"garbage", "pid x\nstart y\nstate_dir /s\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(run.path() / "deployments" / "shop.owner", c.text);
    auto record = read_owner_record("shop", run.path());
    EXPECT_EQ(record.has_value(), c.readable);
    if (record) EXPECT_EQ(record->is_running(), c.running);
  }
  EXPECT_FALSE(read_owner_record("news", run.path()).has_value());
}

// The stop order is written beside the owner and read back as written; a
// name that could break the line is refused, the record kept as it was.
TEST(DeploymentOwnership, TheStopOrderIsKeptInTheRecord) {
  testing::TempDir run;
  auto owner = DeploymentOwnership::acquire("shop", "/var/lib/a", run.path());
  ASSERT_TRUE(owner.has_value()) << owner.error().flat();
  EXPECT_TRUE(read_owner_record("shop", run.path())->stop_order.empty()) << "none before it is given";
  struct Case {
    std::vector<std::string> order;
    bool ok;
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {{"web", "api", "db"}, true, {"web", "api", "db"}},
      {{"one"}, true, {"one"}},
      {{"a,b"}, false, {"one"}},
      {{"x\nstate_dir /elsewhere"}, false, {"one"}},
      {{""}, false, {"one"}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.empty() ? "(none)" : c.order.front());
    EXPECT_EQ((*owner)->set_stop_order(c.order).has_value(), c.ok);
    auto record = read_owner_record("shop", run.path());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stop_order, c.read);
    EXPECT_EQ(record->state_dir, "/var/lib/a");
    EXPECT_TRUE(record->is_running());
  }
}

TEST(DeploymentOwnership, NamesThatWouldLeaveTheDirectoryAreRefused) {
  testing::TempDir run;
  for (const std::string name : {"", "../x", ".hidden", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DeploymentOwnership::acquire(name, "/s", run.path()).has_value());
    EXPECT_FALSE(read_owner_record(name, run.path()).has_value());
  }
}

}  // namespace
}  // namespace korvan::agent
