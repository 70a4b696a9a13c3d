// Ending deployments by name: stop and down against the in-memory back-end,
// and down from a second process against real runc containers.

#include "bin/runtime/src/commands/deploy/stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agent/src/create_runtime.hpp"
#include "agent/src/deployment_record.hpp"
#include "agent/src/mock_runtime.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/testing/oci_test_image.hpp"
#include "agent/testing/service_test_support.hpp"
#include "agent/testing/test_util.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "bin/runtime/src/commands/logs.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/host_run_dir.hpp"
#include "testing/src/netns.hpp"
#include "core/src/sha256.hpp"
#include "testing/src/test_process.hpp"
#include "observability/testing/log_capture.hpp"
#include "overlay/src/wireguard.hpp"
#include "registry/src/cache.hpp"
#include "spec/src/types.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using agent::ContainerId;

std::shared_ptr<agent::MockRuntime> runtime_with(const std::vector<ContainerId>& ids) {
  auto rt = std::make_shared<agent::MockRuntime>();
  spec::ServiceSpec s;
  for (const auto& id : ids) {
    EXPECT_TRUE(core::block_on(rt->create_container(id, s)).has_value());
    EXPECT_TRUE(core::block_on(rt->start_container(id)).has_value());
  }
  return rt;
}

std::vector<ContainerId> all_of(agent::Runtime& rt, const std::vector<std::string>& deployments) {
  std::vector<ContainerId> out;
  for (const auto& d : deployments) {
    auto listed = core::block_on(rt.list_containers(d));
    EXPECT_TRUE(listed.has_value());
    if (listed.has_value()) out.insert(out.end(), listed->begin(), listed->end());
  }
  return out;
}

TEST(StopDeployment, EndsOnlyTheNamedDeploymentsContainers) {
  const ContainerId shop_web1("shop", "web", 1), shop_web2("shop", "web", 2), shop_db("shop", "db", 1),
      blog_web("blog", "web", 1);
  struct Case {
    const char* name;
    StopRequest request;
    std::string out;
    std::vector<ContainerId> left;
  };
  const Case cases[] = {
      {"whole deployment, services in name order", {"shop", std::nullopt, 30, false},
       "Gracefully stopping shop (timeout: 30s)...\n  Stopping service: db\n  Stopping service: web\n"
       "  Removed 3 containers: korvan.shop.db.1, korvan.shop.web.1, korvan.shop.web.2\nStopped.\n",
       {blog_web}},
      {"one service, forced", {"shop", "web", 5, true},
       "Force stopping shop/web...\n  Stopping service: web\n"
       "  Removed 2 containers: korvan.shop.web.1, korvan.shop.web.2\nStopped.\n",
       {shop_db, blog_web}},
      {"a service that does not run", {"shop", "api", 30, false},
       "Gracefully stopping shop/api (timeout: 30s)...\nNothing of service 'api' of deployment 'shop' is running.\n",
       {shop_db, shop_web1, shop_web2, blog_web}},
      {"a deployment that does not run", {"news", std::nullopt, 0, false},
       "Gracefully stopping news (timeout: 0s)...\nNothing of deployment 'news' is running.\n",
       {shop_db, shop_web1, shop_web2, blog_web}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = runtime_with({shop_web1, shop_web2, shop_db, blog_web});
    std::ostringstream out;
    auto stopped = core::block_on(stop_deployment(rt, c.request, out));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().flat();
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(all_of(*rt, {"shop", "blog"}), c.left);
  }
}

// The owner's stop order (dependents first) decides the order of the
// services; one it does not name follows, by name.
TEST(StopDeployment, ServicesStopInTheOwnersOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    std::string services;
  };
  const Case cases[] = {
      {"no order: by name", {}, "api db web zz"},
      {"the owner's order", {"web", "api", "db", "zz"}, "web api db zz"},
      {"names it does not hold are passed over", {"web", "gone", "api", "db"}, "web api db zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = runtime_with({{"shop", "db", 1}, {"shop", "api", 1}, {"shop", "web", 1}, {"shop", "web", 2},
                            {"shop", "zz", 1}});
    StopPlace place;
    place.stop_order = c.order;
    std::ostringstream out;
    auto stopped = core::block_on(stop_deployment(rt, {"shop", std::nullopt, 30, false}, out, place));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().flat();
    std::string services;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("  Stopping service: ", 0) == 0) services += (services.empty() ? "" : " ") + line.substr(20);
    EXPECT_EQ(services, c.services);
    EXPECT_TRUE(all_of(*rt, {"shop"}).empty());
  }
}

// The limit is the command's own: replicas get their fixed stop period
// whatever it is (the largest values included); `--force` and `--timeout 0`
// skip the wait and kill at once.
TEST(StopDeployment, TheLimitNeverReachesTheReplicas) {
  struct Case {
    const char* name;
    std::uint64_t timeout_secs;
    bool force;
    std::string stop_period;
  };
  const Case cases[] = {
      {"the default", 30, false, "30s"},
      {"shorter", 5, false, "30s"},
      {"10^10 seconds", 10'000'000'000ull, false, "30s"},
      {"the largest u64", UINT64_MAX, false, "30s"},
      {"zero", 0, false, "0ns"},
      {"forced", 10'000'000'000ull, true, "0ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<agent::fakes::RecordingRuntime>();
    const ContainerId id("shop", "web", 1);
    ASSERT_TRUE(core::block_on(rt->create_container(id, spec::ServiceSpec{})).has_value());
    ASSERT_TRUE(core::block_on(rt->start_container(id)).has_value());
    rt->clear_calls();
    std::ostringstream out;
    auto stopped = core::block_on(stop_deployment(rt, {"shop", std::nullopt, c.timeout_secs, c.force}, out));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().flat();
    EXPECT_EQ(rt->calls(), (std::vector<std::string>{"stop web-rep-1 " + c.stop_period, "remove web-rep-1"}));
    EXPECT_EQ(rt->data_removed(), std::vector<std::string>{"web-rep-1"}) << "the replica went for good";
  }
}

TEST(StopDeployment, ASecondStopFindsNothing) {
  auto rt = runtime_with({{"shop", "web", 1}});
  std::ostringstream first, second;
  ASSERT_TRUE(core::block_on(stop_deployment(rt, {"shop", std::nullopt, 30, false}, first)).has_value());
  ASSERT_TRUE(core::block_on(stop_deployment(rt, {"shop", std::nullopt, 30, false}, second)).has_value());
  EXPECT_EQ(second.str(), "Gracefully stopping shop (timeout: 30s)...\nNothing of deployment 'shop' is running.\n");
}

TEST(StopDeployment, AnnouncesBeforeTheBackEndIsCreated) {
  struct Case {
    const char* name;
    StopRequest request;
    std::string out;
  };
  const Case cases[] = {
      {"graceful", {"no-such-deployment", std::nullopt, 30, false},
       "Gracefully stopping no-such-deployment (timeout: 30s)...\n"},
      {"forced", {"no-such-deployment", "web", 5, true}, "Force stopping no-such-deployment/web...\n"},
  };
  agent::fakes::ScopedEnv env;
  env.set("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  korvan::testing::TempDir dir;
  Cli cli;
  cli.runtime = RuntimeKind::Docker;
  cli.state_dir = dir / "state";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    obs::testing::LogCapture logs;
    std::ostringstream out;
    auto stopped = core::block_on(stop_deployment(cli, c.request, out));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "Failed to create container runtime");
    EXPECT_EQ(out.str(), c.out);
    auto messages = logs.messages("korvan_runtime");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "INFO Stopping");
  }
}

// What stop says about the deployment's owner: a running one refuses a
// service stop before anything is announced; one that ended is named as
// gone, with the state directory it used.
TEST(StopDeployment, OwnerRunningOrGone) {
  korvan::testing::TempDir dir;
  const std::string deployment = "own" + std::to_string(::getpid() % 100000);
  const fs::path owners = core::host_run_dir() / "deployments";
  fs::create_directories(owners);
  auto write_owner = [&](pid_t pid, const fs::path& state) {
    korvan::testing::write_file(owners / (deployment + ".owner"),
                                "pid " + std::to_string(pid) + "\nstart " +
                                    std::to_string(core::process_start_time(pid).value_or(1)) + "\nstate_dir " +
                                    state.string() + "\n");
  };
  struct RemoveRecord {
    fs::path file;
    ~RemoveRecord() { fs::remove(file); }
  } remove_record{owners / (deployment + ".owner")};
  agent::fakes::ScopedEnv env;
  env.set("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  Cli cli;
  cli.runtime = RuntimeKind::Docker;
  cli.state_dir = dir / "state";

  // A running owner (a stand-in process) of another state directory.
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{sleeper};
  ASSERT_TRUE(korvan::testing::wait_until([&] { return core::process_start_time(sleeper).has_value(); },
                                          std::chrono::seconds(10)));
  write_owner(sleeper, dir / "elsewhere");
  {
    std::ostringstream out;
    auto stopped = core::block_on(stop_deployment(cli, {deployment, "web", 30, false}, out));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "Deployment '" + deployment + "' is running in process " +
                                             std::to_string(sleeper) +
                                             ", whose supervisor would start the service again; stop the whole "
                                             "deployment with `korvan down " + deployment + "`");
    EXPECT_EQ(out.str(), "") << "refused before anything is announced";
  }

  // The owner ended (killed, or detached): it is named as gone.
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  reap.pid = 0;
  std::ostringstream out;
  auto stopped = core::block_on(stop_deployment(cli, {deployment, std::nullopt, 30, false}, out));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Failed to create container runtime");
  EXPECT_EQ(out.str(), "Gracefully stopping " + deployment + " (timeout: 30s)...\nDeployment '" + deployment +
                           "' was deployed with --state-dir " + (dir / "elsewhere").string() + " by process " +
                           std::to_string(sleeper) + ", which is no longer running.\n");
}

TEST(ShowLogs, ReplicasOfOneServiceOfOneDeployment) {
  auto rt = runtime_with({{"shop", "web", 1}, {"shop", "web", 2}, {"shop", "db", 1}, {"blog", "web", 1}});
  struct Case {
    const char* name;
    LogsArgs args;
    std::string out;  // empty: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"one replica, last line", {"shop", "db", 1, false, std::nullopt}, "[db-rep-1] Command completed successfully\n", ""},
      {"several replicas get headers", {"shop", "web", 1, false, std::nullopt},
       "==> korvan.shop.web.1 <==\n[web-rep-1] Command completed successfully\n"
       "==> korvan.shop.web.2 <==\n[web-rep-2] Command completed successfully\n",
       ""},
      {"instance by number", {"shop", "web", 1, false, "2"}, "[web-rep-2] Command completed successfully\n", ""},
      {"instance by text form", {"shop", "web", 1, false, "web-rep-1"}, "[web-rep-1] Command completed successfully\n", ""},
      {"all lines", {"blog", "web", 0, false, std::nullopt},
       "[web-rep-1] Container started\n[web-rep-1] Executing command...\n[web-rep-1] Command completed successfully\n", ""},
      {"unknown service", {"shop", "api", 1, false, std::nullopt}, "", "No replicas of service 'api' in deployment 'shop'"},
      {"unknown instance", {"shop", "web", 1, false, "7"}, "", "No replica '7' of service 'web' in deployment 'shop'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, notes;
    auto shown = core::block_on(show_logs(*rt, c.args, out, notes));
    if (c.error.empty()) {
      ASSERT_TRUE(shown.has_value()) << shown.error().flat();
      EXPECT_EQ(out.str(), c.out);
    } else {
      ASSERT_FALSE(shown.has_value());
      EXPECT_EQ(shown.error().flat(), c.error);
    }
  }
}

// Containers started by this process are ended by `korvan down` run as a
// second process with the same --runtime and --state-dir and no spec file;
// the other deployment's replica of the same service keeps running; a
// second `down` finds nothing.
TEST(DownCommand, EndsADeploymentStartedByAnotherProcess) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(agent::oci_testing::have_static_busybox(), "busybox-static");
  korvan::testing::TempDir dir;
  const std::string image = "127.0.0.1:1/korvan/busybox:test";
  auto cache = std::make_shared<registry::MemoryBlobCache>();
  auto built = agent::oci_testing::make_busybox_image(dir / "image", {{"Cmd", {"/bin/sh"}}});
  ASSERT_TRUE(built.has_value()) << built.error().flat();
  ASSERT_TRUE(core::block_on(agent::oci_testing::store_image(*cache, image, *built)).has_value());
  const fs::path state = dir / "state";
  auto created = core::block_on(agent::OciRuntime::create(agent::oci_config_in_state_dir(state), cache));
  ASSERT_TRUE(created.has_value()) << created.error().flat();
  auto rt = *created;

  const std::string tag = "p" + std::to_string(::getpid());
  const std::string shop = tag + "-shop", blog = tag + "-blog";
  const std::vector<ContainerId> ids = {{shop, "web", 1}, {shop, "web", 2}, {blog, "web", 1}};
  spec::ServiceSpec s;
  s.image.name = image;
  // Ends on SIGTERM within a second, so the graceful stop does not wait 30 s.
  s.command.entrypoint = {"/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"};
  for (const auto& id : ids) {
    ASSERT_TRUE(core::block_on(rt->create_container(id, s)).has_value());
    ASSERT_TRUE(core::block_on(rt->start_container(id)).has_value());
  }
  struct Cleanup {
    std::shared_ptr<agent::OciRuntime> rt;
    std::vector<ContainerId> ids;
    ~Cleanup() {
      for (const auto& id : ids) (void)core::block_on(rt->remove_container(id));
    }
  } cleanup{rt, ids};

  // The overlay interfaces the deployment's names give (veth pairs stand in
  // for the WireGuard ones; they carry no traffic).
  const std::vector<std::string> interfaces = {agent::OverlayManager::global_interface_name(shop),
                                               agent::OverlayManager::service_interface_name(shop, "web")};
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const std::string peer = "kvt" + std::to_string(::getpid() % 100000) + "-" + std::to_string(i);
    auto added = korvan::testing::run_command({"ip", "link", "add", interfaces[i], "type", "veth", "peer", "name", peer});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  struct Links {
    std::vector<std::string> names;
    ~Links() {
      for (const auto& n : names)
        if (fs::exists("/sys/class/net/" + n)) (void)korvan::testing::run_command({"ip", "link", "delete", n});
    }
  } links{interfaces};
  // Written down by the run that made them, in this boot: `down` deletes
  // interfaces its record lists, never one only because of its name.
  {
    auto record = agent::DeploymentRecord::open(state, shop);
    ASSERT_TRUE(record.has_value()) << record.error().flat();
    for (const auto& name : interfaces)
      ASSERT_TRUE((*record)->will_create(core::CreatedThing::interface(name)).has_value());
  }

  auto down = [&](const std::string& name) {
    return korvan::testing::run_command({korvan::testing::korvan_binary().string(), "--runtime", "oci",
                                         "--state-dir", state.string(), "down", name},
                                        {"KORVAN_LOG=", "KORVAN_CACHE_TYPE=memory",
                                         "KORVAN_RUN_DIR=" + (dir.path() / "run").string()});
  };
  auto first = down(shop);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::set<std::string> sorted(interfaces.begin(), interfaces.end());
  EXPECT_NE(first.out.find("  Stopping service: web\n  Removed 2 containers: " + ids[0].name() + ", " +
                           ids[1].name() + "\n  Removed 2 interfaces: " + *sorted.begin() + ", " + *sorted.rbegin() +
                           "\nStopped.\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(core::block_on(rt->list_containers(shop))->empty());
  EXPECT_FALSE(fs::exists(state / "runc" / ids[0].name()));
  EXPECT_FALSE(fs::exists(state / "bundles" / ids[1].name()));
  EXPECT_EQ(*core::block_on(rt->container_state(ids[2])), agent::ContainerState::running());
  for (const auto& name : interfaces) EXPECT_FALSE(fs::exists("/sys/class/net/" + name)) << name;

  auto second = down(shop);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("Nothing of deployment '" + shop + "' is running.\n"), std::string::npos) << second.out;
}

// After a reboot the record's processes, interfaces, cgroups and address
// holdings went with the boot that made them, and whatever has their names
// now is someone else's: an interface made since under a recorded name, a
// WireGuard file an administrator put at a recorded path, a process that
// took a recorded pid with the same start tick, a process placed in a cgroup
// of a replica's name, an address another deployment holds now. `down`
// touches none of them and claims nothing it did not do; it removes only
// what outlives a reboot and is recognisably the deployment's own (its
// WireGuard file that still holds its key line, a volume under the state
// dir). The reboot is simulated: the record's boot id is rewritten and the
// run directory (cleared at boot) starts empty.
TEST(DownCommand, AfterARebootRemovesNothingOfSomeoneElses) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (interfaces, cgroups)");
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  korvan::testing::PrivateNetns netns;
  ASSERT_TRUE(netns.ok());
  korvan::testing::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path run = dir / "run";
  const fs::path wg = dir / "wireguard";
  fs::create_directories(wg);
  const std::string deployment = "rb" + std::to_string(::getpid() % 100000);

  // Someone else's, since the reboot.
  const std::string iface = agent::OverlayManager::global_interface_name(deployment);
  auto added = korvan::testing::run_command({"ip", "link", "add", iface, "type", "veth", "peer", "name", "rbpeer"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_TRUE(overlay::interface_exists(iface));
  const fs::path foreign_conf = wg / (iface + ".conf");
  korvan::testing::write_file(foreign_conf, "[Interface]\nPrivateKey = the-administrators-own-key\nListenPort = 51999\n");
  auto spawn_sleep = [] {
    core::ProcessOptions o;
    o.argv = {"sleep", "600"};
    return core::ChildProcess::spawn(o);
  };
  auto reused = spawn_sleep();
  ASSERT_TRUE(reused.has_value()) << reused.error().flat();
  auto in_cgroup = spawn_sleep();
  ASSERT_TRUE(in_cgroup.has_value()) << in_cgroup.error().flat();
  const std::string container = "korvan." + deployment + ".web.1";
  fs::path cgroup;
  for (const char* hierarchy : {"pids", "memory", "cpu"})
    if (fs::is_directory(fs::path("/sys/fs/cgroup") / hierarchy)) {
      cgroup = fs::path("/sys/fs/cgroup") / hierarchy / "korvan" / container;
      break;
    }
  ASSERT_FALSE(cgroup.empty());
  fs::create_directories(cgroup);
  // The process ends and is reaped first, then its cgroup goes.
  struct Cgroup {
    fs::path dir;
    core::ChildProcess* child;
    ~Cgroup() {
      (void)child->kill(SIGKILL);
      (void)child->wait();
      korvan::testing::wait_until([&] { return ::rmdir(dir.c_str()) == 0 || errno != EBUSY; },
                                  std::chrono::seconds(10));
    }
  } remove_cgroup{cgroup, &*in_cgroup};
  {
    std::ofstream procs(cgroup / "cgroup.procs");
    procs << in_cgroup->pid() << std::endl;
    ASSERT_TRUE(procs.good());
  }
  const std::string s = fs::absolute(state).lexically_normal().string();
  fs::create_directories(run);
  korvan::testing::write_file(run / "addresses", "10.200.0.7\tnewcomer\t" + s + "\n");

  // The deployment's own, written before the reboot: its WireGuard file
  // with its key line, and a volume.
  const std::string our_key_line = "PrivateKey = the-deployments-own-key";
  const fs::path our_conf = wg / "kv-ours-s.conf";
  korvan::testing::write_file(our_conf, "[Interface]\n" + our_key_line + "\nListenPort = 51820\n");
  const fs::path volume = state / "volumes" / "anon-rb";
  fs::create_directories(volume);
  korvan::testing::write_file(volume / "data.txt", "kept by a replica\n");

  {
    auto record = agent::DeploymentRecord::open(state, deployment);
    ASSERT_TRUE(record.has_value()) << record.error().flat();
    auto& r = **record;
    ASSERT_TRUE(r.will_create({core::CreatedThing::Kind::Container, container, 0, 0}).has_value());
    ASSERT_TRUE(r.will_create(core::CreatedThing::interface(iface)).has_value());
    ASSERT_TRUE(r.will_create(core::CreatedThing::process("wireguard-go " + iface, reused->pid())).has_value());
    auto foreign = core::CreatedThing::file(foreign_conf.string());
    foreign.mark = core::sha256_hex(our_key_line);
    ASSERT_TRUE(r.will_create(foreign).has_value());
    auto ours = core::CreatedThing::file(our_conf.string());
    ours.mark = core::sha256_hex(our_key_line);
    ASSERT_TRUE(r.will_create(ours).has_value());
    ASSERT_TRUE(r.will_create({core::CreatedThing::Kind::Directory, volume.string(), 0, 0}).has_value());
    ASSERT_TRUE(r.will_create(core::CreatedThing::address("10.200.0.7")).has_value());
    ASSERT_TRUE(r.will_create({core::CreatedThing::Kind::Listener, "proxy port 8080", 0, 0}).has_value());
  }
  // The reboot.
  const fs::path record_file = agent::DeploymentRecord::path_for(state, deployment);
  std::string text = korvan::testing::read_file(record_file);
  ASSERT_FALSE(core::current_boot_id().empty());
  std::size_t rewritten = 0;
  for (auto at = text.find(core::current_boot_id()); at != std::string::npos;
       at = text.find(core::current_boot_id(), at), ++rewritten)
    text.replace(at, core::current_boot_id().size(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(rewritten, 8u) << "every entry carries its boot: " << text;
  korvan::testing::write_file(record_file, text);
  fs::permissions(record_file, fs::perms::owner_read | fs::perms::owner_write);

  auto downed = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "--runtime", "oci", "--state-dir", state.string(), "down", deployment},
      {"KORVAN_LOG=", "KORVAN_CACHE_TYPE=memory", "KORVAN_RUN_DIR=" + run.string()});
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  EXPECT_NE(downed.out.find("  Removed 1 file: " + our_conf.string() + "\n"), std::string::npos) << downed.out;
  EXPECT_NE(downed.out.find("  Removed 1 volume: " + volume.string() + "\n"), std::string::npos) << downed.out;
  EXPECT_NE(downed.out.find("  Already gone (the record's run was before the last reboot): 1 container, 1 process, "
                            "1 interface, 1 overlay address\n"),
            std::string::npos)
      << downed.out;
  EXPECT_NE(downed.out.find(foreign_conf.string()), std::string::npos) << "the file left alone is named: " << downed.out;
  for (const char* claim : {"Ended", "interface:", "interfaces:", "Released", "packet filter", "Removed 1 container"})
    EXPECT_EQ(downed.out.find(claim), std::string::npos) << claim << " in " << downed.out;
  EXPECT_NE(downed.out.find("Stopped.\n"), std::string::npos) << downed.out;

  EXPECT_TRUE(overlay::interface_exists(iface)) << "someone else's interface was deleted";
  EXPECT_EQ(korvan::testing::read_file(foreign_conf).find("the-administrators-own-key") != std::string::npos, true);
  EXPECT_FALSE(fs::exists(our_conf));
  EXPECT_FALSE(fs::exists(volume));
  EXPECT_TRUE(core::process_start_time(reused->pid()).has_value()) << "a process with a recorded pid was ended";
  EXPECT_TRUE(core::process_start_time(in_cgroup->pid()).has_value()) << "a process in a replica's cgroup was ended";
  EXPECT_TRUE(fs::exists(cgroup));
  EXPECT_EQ(korvan::testing::read_file(run / "addresses"), "10.200.0.7\tnewcomer\t" + s + "\n");
  EXPECT_FALSE(fs::exists(record_file)) << "every entry was dealt with";

  auto again = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "--runtime", "oci", "--state-dir", state.string(), "down", deployment},
      {"KORVAN_LOG=", "KORVAN_CACHE_TYPE=memory", "KORVAN_RUN_DIR=" + run.string()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Nothing of deployment '" + deployment + "' is running."), std::string::npos) << again.out;
  EXPECT_TRUE(core::process_start_time(in_cgroup->pid()).has_value()) << "found by the cgroup's name after all";
  EXPECT_TRUE(overlay::interface_exists(iface));
  (void)korvan::testing::run_command({"ip", "link", "delete", iface});
}

}  // namespace
}  // namespace korvan::cli
