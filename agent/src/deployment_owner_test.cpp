#include "agent/src/deployment_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
