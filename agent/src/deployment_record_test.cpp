#include "agent/src/deployment_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent/src/mock_runtime.hpp"
#include "core/src/process.hpp"
#include "spec/src/types.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using core::CreatedThing;
using Kind = CreatedThing::Kind;

TEST(DeploymentRecord, EntriesAreOnDiskBeforeTheCallReturnsAndGoneWhenStruckOut) {
  testing::TempDir dir;
  auto record = DeploymentRecord::open(dir.path(), "shop");
  ASSERT_TRUE(record.has_value()) << record.error().flat();
  const fs::path file = dir.path() / "deployments" / "shop.json";
  EXPECT_FALSE(fs::exists(file)) << "nothing written for an empty record";

  const std::vector<CreatedThing> things = {
      CreatedThing::interface("kv-shop-global"),
      CreatedThing{Kind::Process, "wireguard-go kv-shop-global", 4242, 777},
      CreatedThing::file("/etc/wireguard/kv-shop-global.conf"),
      CreatedThing::address("10.200.0.1"),
      CreatedThing{Kind::Container, "korvan.shop.web.1", 0, 0},
  };
  for (const auto& t : things) ASSERT_TRUE((*record)->will_create(t).has_value());
  ASSERT_TRUE((*record)->will_create(things[0]).has_value()) << "twice is no error";

  // Another process (a later `down`) reads the same entries, in order.
  auto reread = DeploymentRecord::open(dir.path(), "shop");
  ASSERT_TRUE(reread.has_value()) << reread.error().flat();
  EXPECT_EQ((*reread)->entries(), things);

  for (const auto& t : things) (*record)->removed(t);
  EXPECT_FALSE(fs::exists(file)) << "an empty record leaves no file";
  EXPECT_TRUE((*DeploymentRecord::open(dir.path(), "shop"))->empty());
}

TEST(DeploymentRecord, RefusesNamesThatAreNoPlainFileNameAndUnreadableRecords) {
  testing::TempDir dir;
  for (const char* name : {"", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DeploymentRecord::open(dir.path(), name).has_value());
  }
  fs::create_directories(dir.path() / "deployments");
  testing::write_file(dir.path() / "deployments" / "bad.json", "{not json");
  auto bad = DeploymentRecord::open(dir.path(), "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().flat().find("Failed to parse the deployment record"), std::string::npos) << bad.error().flat();
}

// What a killed run left: a process of its own session, a file, a directory
// and a container; all of it goes, and only the very process recorded is
// ended (a pid whose start time differs belongs to someone else now).
TEST(DeploymentRecord, RemoveRecordedTakesAwayExactlyWhatIsListed) {
  testing::TempDir dir;
  auto record = *DeploymentRecord::open(dir.path(), "shop");

  core::ProcessOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  sleeper.new_session = true;
  auto child = core::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(child.has_value()) << child.error().flat();
  auto stranger = core::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(stranger.has_value()) << stranger.error().flat();

  const fs::path file = dir.path() / "wg.conf";
  const fs::path volume = dir.path() / "volumes" / "_anon" / "korvan.shop.db.1-x";
  testing::write_file(file, "secret");
  fs::create_directories(volume / "deep");
  testing::write_file(volume / "deep" / "data", "x");

  auto runtime = std::make_shared<MockRuntime>();
  auto recording = recording_runtime(runtime, record);
  const ContainerId id("shop", "db", 1);
  ASSERT_TRUE(core::block_on(recording->create_container(id, spec::ServiceSpec{})).has_value());

  ASSERT_TRUE(record->will_create(CreatedThing::process("sleep", child->pid())).has_value());
  auto wrong = CreatedThing::process("sleep", stranger->pid());
  wrong.start_time += 1;
  ASSERT_TRUE(record->will_create(wrong).has_value());
  ASSERT_TRUE(record->will_create(CreatedThing::file(file.string())).has_value());
  ASSERT_TRUE(record->will_create(CreatedThing{Kind::Directory, volume.string(), 0, 0}).has_value());
  ASSERT_TRUE(record->will_create(CreatedThing{Kind::Listener, "127.0.0.1:15353", 0, 0}).has_value());
  ASSERT_EQ(record->entries().size(), 6u);

  // A fresh process reads the record, as `down` does.
  auto later = *DeploymentRecord::open(dir.path(), "shop");
  auto removed = core::block_on(remove_recorded(*later, runtime.get(), core::Duration::from_secs(1)));
  EXPECT_TRUE(removed.status.has_value()) << removed.status.error().flat();
  EXPECT_EQ(removed.removed, 6u);
  EXPECT_TRUE(later->empty());
  EXPECT_FALSE(fs::exists(DeploymentRecord::path_for(dir.path(), "shop")));

  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(volume));
  auto listed = core::block_on(runtime->list_containers("shop"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
  auto alive = stranger->try_wait();
  ASSERT_TRUE(alive.has_value());
  EXPECT_FALSE(alive->has_value()) << "a process that is not the recorded one is left alone";
}

}  // namespace
}  // namespace korvan::agent
