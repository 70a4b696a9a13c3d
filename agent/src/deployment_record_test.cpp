#include "agent/src/deployment_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "agent/src/mock_runtime.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "overlay/src/packet_filter.hpp"
#include "spec/src/types.hpp"
#include "testing/src/netns.hpp"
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

TEST(DeploymentRecord, RefusesNamesThatAreNoPlainFileName) {
  testing::TempDir dir;
  for (const char* name : {"", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DeploymentRecord::open(dir.path(), name).has_value());
  }
}

// A record that cannot be parsed is moved aside whole, under a name a person
// finds beside it and no later open reads, and the record opens empty; the
// next entry starts a fresh file.
TEST(DeploymentRecord, DamagedRecordIsMovedAsideAndOpensEmpty) {
  const std::string whole =
      "{\n  \"deployment\": \"shop\",\n  \"entries\": [\n    {\"kind\": \"interface\", \"name\": \"kv-shop-global\"},\n"
      "    {\"kind\": \"container\", \"name\": \"korvan.shop.web.1\"}\n  ]\n}\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty (truncated to nothing)", ""},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut inside a string", whole.substr(0, whole.find("kv-shop") + 4)},
      {"no entries list", "{\"deployment\": \"shop\"}"},
      {"an entry of the wrong shape", "{\"entries\": [{\"kind\": 7}]}"},
      {"not text at all", std::string("\0\xff\xfe garbage", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path deployments = dir.path() / "deployments";
    fs::create_directories(deployments);
    const fs::path file = deployments / "shop.json";
    testing::write_file(file, c.text);

    auto record = DeploymentRecord::open(dir.path(), "shop");
    ASSERT_TRUE(record.has_value()) << record.error().flat();
    EXPECT_TRUE((*record)->empty());
    ASSERT_TRUE((*record)->set_aside().has_value());
    const fs::path aside = *(*record)->set_aside();
    EXPECT_EQ(aside.parent_path(), deployments);
    EXPECT_EQ(aside.filename().string().rfind("shop.json.damaged-", 0), 0u) << aside;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testing::read_file(aside), c.text) << "kept as it was";

    auto again = DeploymentRecord::open(dir.path(), "shop");
    ASSERT_TRUE(again.has_value()) << again.error().flat();
    EXPECT_TRUE((*again)->empty());
    EXPECT_FALSE((*again)->set_aside().has_value()) << "the damaged file is read once";

    ASSERT_TRUE((*record)->will_create(CreatedThing::interface("kv-shop-global")).has_value());
    auto fresh = DeploymentRecord::open(dir.path(), "shop");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().flat();
    EXPECT_EQ((*fresh)->entries().size(), 1u);
  }
}

// Two damaged records within one second keep both files.
TEST(DeploymentRecord, DamagedRecordsNeverReplaceOneAnother) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "deployments" / "shop.json";
  fs::create_directories(file.parent_path());
  std::set<fs::path> asides;
  for (const char* text : {"{first", "{second", "{third"}) {
    testing::write_file(file, text);
    auto record = DeploymentRecord::open(dir.path(), "shop");
    ASSERT_TRUE(record.has_value()) << record.error().flat();
    ASSERT_TRUE((*record)->set_aside().has_value());
    asides.insert(*(*record)->set_aside());
    EXPECT_EQ(testing::read_file(*(*record)->set_aside()), text);
  }
  EXPECT_EQ(asides.size(), 3u);
}

// What a killed run left: a process of its own session, a file, a directory
// and a container; all of it goes, and only the very process recorded is
// ended (a pid whose start time differs belongs to someone else now). What
// was gone already (that process, a listener) is struck out and said to be
// gone, never counted as removed.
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
  EXPECT_EQ(removed.removed, 4u);
  std::vector<Kind> removed_kinds, gone_kinds;
  for (const auto& t : removed.things) removed_kinds.push_back(t.kind);
  for (const auto& t : removed.gone) gone_kinds.push_back(t.kind);
  EXPECT_EQ(removed_kinds, (std::vector<Kind>{Kind::Container, Kind::Process, Kind::File, Kind::Directory}));
  EXPECT_EQ(gone_kinds, (std::vector<Kind>{Kind::Process, Kind::Listener}));
  ASSERT_EQ(removed.gone.size(), 2u);
  EXPECT_EQ(removed.gone[0].pid, stranger->pid());
  EXPECT_TRUE(removed.earlier_boot.empty());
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

// The packet filter entries of a killed run: its set goes with what it
// admitted, and another deployment's set (admitting the very same name)
// stays whole; the last set takes the table.
// A replica's anonymous volumes survive a record's clearing by the deploy
// that takes the deployment over (they stay on the record for the replicas
// it creates again), and go with every other clearing, also when read back
// by another process; an earlier boot's volume under the state dir is ours.
TEST(DeploymentRecord, ReplicaVolumesAreKeptOnlyWhenAsked) {
  struct Case {
    const char* name;
    RecordedVolumes volumes;
    bool earlier_boot;
    bool kept;
  };
  const Case cases[] = {
      {"a redeploy keeps them", RecordedVolumes::Keep, false, true},
      {"teardown or down removes them", RecordedVolumes::Remove, false, false},
      {"kept across a reboot too", RecordedVolumes::Keep, true, true},
      {"removed after a reboot too", RecordedVolumes::Remove, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto record = *DeploymentRecord::open(dir.path(), "shop");
    const fs::path volume = dir.path() / "volumes" / "_anon" / "korvan.shop.db.1";
    testing::write_file(volume / "_anon_data" / "kept", "x");
    CreatedThing thing{Kind::Volume, volume.string(), 0, 0};
    if (c.earlier_boot) thing.boot_id = "an-earlier-boot";
    ASSERT_TRUE(record->will_create(thing).has_value());
    ASSERT_TRUE(record->will_create(CreatedThing::file((dir.path() / "wg.conf").string())).has_value());

    auto later = *DeploymentRecord::open(dir.path(), "shop");
    auto removed = core::block_on(remove_recorded(*later, nullptr, core::Duration::from_secs(1), c.volumes));
    EXPECT_TRUE(removed.status.has_value()) << removed.status.error().flat();
    EXPECT_EQ(fs::exists(volume / "_anon_data" / "kept"), c.kept);
    std::vector<std::string> listed;
    for (const auto& e : later->entries()) listed.push_back(e.name);
    EXPECT_EQ(listed, c.kept ? std::vector<std::string>{volume.string()} : std::vector<std::string>{});
    if (!c.kept) {
      ASSERT_EQ(removed.things.size(), 1u);
      EXPECT_EQ(removed.things[0].kind, Kind::Volume);
    }
  }
}

TEST(DeploymentRecord, RemoveRecordedTakesTheDeploymentOutOfThePacketFilter) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("nft"), "nft (scripts/install-test-peers)");
  testing::PrivateNetns netns;
  ASSERT_TRUE(netns.ok());
  testing::TempDir dir;
  const fs::path run_dir = dir.path() / "run";
  ::setenv("KORVAN_RUN_DIR", run_dir.c_str(), 1);
  overlay::PacketFilter filter(run_dir);
  const std::string mine = overlay::filter_set_name("shop", dir.path()), theirs = overlay::filter_set_name("mall", "/x");
  ASSERT_TRUE(filter.add_set(theirs, "mall").has_value());
  ASSERT_TRUE(filter.admit(theirs, "veth-77").has_value());

  auto record = *DeploymentRecord::open(dir.path(), "shop");
  const std::vector<CreatedThing> things = {CreatedThing::filter_set(mine), CreatedThing::filter_admit(mine, "kv-shop-g"),
                                            CreatedThing::filter_admit(mine, "veth-77"),
                                            // recorded, then killed before it was admitted
                                            CreatedThing::filter_admit(mine, "veth-78")};
  ASSERT_TRUE(record->will_create(things[0]).has_value());
  ASSERT_TRUE(filter.add_set(mine, "shop").has_value());
  for (std::size_t i = 1; i < things.size(); ++i) ASSERT_TRUE(record->will_create(things[i]).has_value());
  ASSERT_TRUE(filter.admit(mine, "kv-shop-g").has_value());
  ASSERT_TRUE(filter.admit(mine, "veth-77").has_value());

  auto later = *DeploymentRecord::open(dir.path(), "shop");
  EXPECT_EQ(later->entries(), things);
  auto removed = core::block_on(remove_recorded(*later, nullptr, core::Duration::from_secs(1)));
  EXPECT_TRUE(removed.status.has_value()) << removed.status.error().flat();
  EXPECT_EQ(removed.removed, things.size());
  EXPECT_TRUE(later->empty());
  EXPECT_EQ(*filter.sets(), std::vector<std::string>{theirs});
  EXPECT_EQ(*filter.admitted(theirs), std::vector<std::string>{"veth-77"});

  // Once more, as `down` after a teardown that got that far: nothing to do.
  auto again = *DeploymentRecord::open(dir.path(), "shop");
  ASSERT_TRUE(again->will_create(things[0]).has_value());
  EXPECT_TRUE(core::block_on(remove_recorded(*again, nullptr, core::Duration::from_secs(1))).status.has_value());

  ASSERT_TRUE(filter.remove_set(theirs).has_value());
  EXPECT_TRUE(filter.sets()->empty());
  EXPECT_EQ(testing::run_command({"nft", "list", "ruleset"}).out.find("korvan"), std::string::npos);
  ::unsetenv("KORVAN_RUN_DIR");
}

// Entries of a run in an earlier boot (the next deploy and `down` after a
// reboot): a container, a process whose pid and start tick another process
// has now, a listener and a file at a recorded path that holds someone
// else's content are struck out and left alone; the run's own file (it
// still holds the marked line) and its volume under the state dir go.
// Entries written without a boot id (an older record) count as this boot's.
TEST(DeploymentRecord, EntriesOfAnEarlierBootAreLeftToWhoeverHasTheirNames) {
  testing::TempDir dir;
  core::ProcessOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  auto stranger = core::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(stranger.has_value()) << stranger.error().flat();
  auto runtime = std::make_shared<MockRuntime>();
  const ContainerId id("shop", "web", 1);
  ASSERT_TRUE(core::block_on(runtime->create_container(id, spec::ServiceSpec{})).has_value());
  ASSERT_TRUE(core::block_on(runtime->start_container(id)).has_value());

  const std::string key_line = "PrivateKey = ours";
  const fs::path ours = dir.path() / "kv-a.conf", theirs = dir.path() / "kv-b.conf", missing = dir.path() / "kv-c.conf";
  testing::write_file(ours, "[Interface]\n" + key_line + "\n");
  testing::write_file(theirs, "[Interface]\nPrivateKey = someone-elses\n");
  const fs::path volume = dir.path() / "volumes" / "_anon" / "v1";
  fs::create_directories(volume);
  {
    auto record = *DeploymentRecord::open(dir.path(), "shop");
    ASSERT_TRUE(record->will_create({Kind::Container, id.name(), 0, 0}).has_value());
    ASSERT_TRUE(record->will_create(CreatedThing::process("wireguard-go", stranger->pid())).has_value());
    ASSERT_TRUE(record->will_create({Kind::Listener, "proxy port 80", 0, 0}).has_value());
    for (const auto& path : {ours, theirs, missing}) {
      auto file = CreatedThing::file(path.string());
      file.mark = core::sha256_hex(key_line);
      ASSERT_TRUE(record->will_create(file).has_value());
    }
    ASSERT_TRUE(record->will_create({Kind::Directory, volume.string(), 0, 0}).has_value());
  }
  // The reboot: the boot ids change under the record.
  const fs::path file = DeploymentRecord::path_for(dir.path(), "shop");
  std::string text = testing::read_file(file);
  for (auto at = text.find(core::current_boot_id()); at != std::string::npos; at = text.find(core::current_boot_id()))
    text.replace(at, core::current_boot_id().size(), "earlier-boot");
  testing::write_file(file, text);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  auto later = *DeploymentRecord::open(dir.path(), "shop");
  auto removed = core::block_on(remove_recorded(*later, runtime.get(), core::Duration::from_secs(1)));
  EXPECT_TRUE(removed.status.has_value()) << removed.status.error().flat();
  std::set<std::string> removed_names, earlier, left;
  for (const auto& t : removed.things) removed_names.insert(t.name);
  for (const auto& t : removed.earlier_boot) earlier.insert(t.name);
  for (const auto& t : removed.left_alone) left.insert(t.name);
  EXPECT_EQ(removed_names, (std::set<std::string>{ours.string(), volume.string()}));
  EXPECT_EQ(earlier, (std::set<std::string>{id.name(), "wireguard-go", "proxy port 80", missing.string()}));
  EXPECT_EQ(left, std::set<std::string>{theirs.string()});
  EXPECT_TRUE(removed.gone.empty());
  EXPECT_TRUE(later->empty());

  EXPECT_FALSE(fs::exists(ours));
  EXPECT_FALSE(fs::exists(volume));
  EXPECT_EQ(testing::read_file(theirs), "[Interface]\nPrivateKey = someone-elses\n");
  auto alive = stranger->try_wait();
  ASSERT_TRUE(alive.has_value());
  EXPECT_FALSE(alive->has_value()) << "a process with a recorded pid was ended";
  EXPECT_EQ(core::block_on(runtime->list_containers("shop"))->size(), 1u) << "a container was stopped by its name";

  // A record from before boot ids were kept: this boot's.
  testing::write_file(file, "{\"deployment\": \"shop\", \"entries\": [{\"kind\": \"file\", \"name\": \"" +
                                theirs.string() + "\"}]}\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto old = *DeploymentRecord::open(dir.path(), "shop");
  ASSERT_EQ(old->entries().size(), 1u);
  EXPECT_TRUE(core::made_this_boot(old->entries().front()));
  (void)stranger->kill(SIGKILL);
  (void)stranger->wait();
}

}  // namespace
}  // namespace korvan::agent
