// Supervision and health checks against real containers (runc, a busybox
// image): a crashed replica is re-created with its networking renewed, a
// scale-down during a pending restart is respected, and command checks run
// inside the container under a deadline that kills them there.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/src/container_supervisor.hpp"
#include "agent/src/health.hpp"
#include "agent/testing/oci_test_image.hpp"
#include "agent/src/proxy_manager.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "agent/src/service.hpp"
#include "agent/testing/service_test_support.hpp"
#include "proxy/src/lb.hpp"
#include "proxy/src/routing.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent::supervise_oci_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kImage = "127.0.0.1:1/korvan/busybox:supervise";

// Polls `cond` until it holds or the deadline passes (the container changes
// state on its own; there is no event to wait on).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return korvan::testing::wait_until(cond, limit);
}

class SuperviseOciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
    KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(oci_testing::have_static_busybox(), "busybox-static");
    rt_ = std::move(*core::AsyncRuntime::create(4));
    auto cache = std::make_shared<registry::MemoryBlobCache>();
    auto image = oci_testing::make_busybox_image(dir_ / "image", {{"Cmd", {"/bin/sh"}}});
    ASSERT_TRUE(image.has_value()) << image.error().flat();
    ASSERT_TRUE(run(oci_testing::store_image(*cache, kImage, *image)).has_value());
    const OciRuntimeConfig c = oci_testing::runtime_config_in(dir_.path());
    auto created = run(OciRuntime::create(c, cache));
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    runtime_ = std::move(*created);

    auto overlay = std::make_unique<fakes::FakeOverlayManager>();
    overlay_ = overlay.get();
    manager_ = std::make_shared<ServiceManager>(runtime_, share_overlay_manager(std::move(overlay)));
    dns_ = std::make_shared<fakes::RefusingDns>(std::set<std::string>{});
    proxy_ = std::make_shared<ProxyManager>();
    clock_ = std::make_shared<core::ManualClock>();
    supervisor_ = std::make_shared<ContainerSupervisor>(runtime_, SupervisorConfig{}, clock_);
    manager_->with_dns_server(dns_).with_proxy_manager(proxy_).with_supervisor(supervisor_);
    supervisor_->set_restarter(manager_);
  }

  void TearDown() override {
    if (!manager_) return;
    for (const auto& name : run(manager_->list_services())) (void)run(manager_->scale_service(name, 0));
  }

  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::string service_name(const std::string& base) { return "p" + std::to_string(::getpid()) + "-" + base; }

  spec::ServiceSpec sleeper() {
    spec::ServiceSpec s;
    s.image.name = kImage;
    // Ends at once on SIGTERM, so removals do not wait out the stop grace.
    s.command.entrypoint = {"/bin/sh", "-c", "trap 'exit 0' TERM; echo up; sleep 300 & wait"};
    spec::EndpointSpec ep;
    ep.name = "http";
    ep.protocol = spec::Protocol::Http;
    ep.port = 8080;
    s.endpoints.push_back(ep);
    return s;
  }

  // Kills the replica's main process from outside and waits for its exit.
  void crash(const ContainerId& id) {
    auto pid = run(runtime_->get_container_pid(id));
    ASSERT_TRUE(pid.has_value() && pid->has_value());
    ASSERT_EQ(::kill(static_cast<pid_t>(**pid), SIGKILL), 0);
    auto code = run(runtime_->wait_container(id));
    ASSERT_TRUE(code.has_value()) << code.error().flat();
    ASSERT_EQ(*code, 137);
  }

  std::vector<std::string> backends(const std::string& service) {
    return run([](ProxyManager* proxy, std::string service) -> core::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto lb = co_await proxy->router()->find_service(service, 8080);
      if (!lb) co_return out;
      for (const auto& b : co_await lb->backends()) out.push_back(b.addr.to_string());
      co_return out;
    }(proxy_.get(), service));
  }

  korvan::testing::TempDir dir_;
  std::unique_ptr<core::AsyncRuntime> rt_;
  std::shared_ptr<OciRuntime> runtime_;
  fakes::FakeOverlayManager* overlay_ = nullptr;
  std::shared_ptr<ServiceManager> manager_;
  std::shared_ptr<fakes::RefusingDns> dns_;
  std::shared_ptr<ProxyManager> proxy_;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<ContainerSupervisor> supervisor_;
};

TEST_F(SuperviseOciTest, CrashedReplicaIsRecreatedWithItsNetworkingRenewed) {
  const std::string svc = service_name("crash");
  const ContainerId id(svc, 1);
  ASSERT_TRUE(run(manager_->upsert_service(svc, sleeper())).has_value());
  ASSERT_TRUE(run(manager_->scale_service(svc, 1)).has_value());
  const auto first_pid = run(runtime_->get_container_pid(id)).value();
  ASSERT_TRUE(first_pid.has_value());
  EXPECT_EQ(backends(svc), std::vector<std::string>{"10.200.0.1:8080"});

  crash(id);
  auto pass = run(supervisor_->check_pass());
  ASSERT_TRUE(pass.has_value()) << pass.error().flat();

  // The same replica, a new container process, attached again.
  EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::running());
  const auto second_pid = run(runtime_->get_container_pid(id)).value();
  ASSERT_TRUE(second_pid.has_value());
  EXPECT_NE(*second_pid, *first_pid);
  EXPECT_EQ(overlay_->attachments.load(), 2);
  auto record = run(supervisor_->find(id));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, SupervisionState::Running);
  EXPECT_EQ(record->restart_count, 1u);
  // Its DNS name and its one backend follow the address it has now.
  const auto replica_addrs = run(dns_->lookup(replica_dns_name(svc, 1)));
  ASSERT_EQ(replica_addrs.size(), 1u);
  EXPECT_EQ(replica_addrs[0].to_string(), "10.200.0.2");
  EXPECT_EQ(backends(svc), std::vector<std::string>{"10.200.0.2:8080"});
  EXPECT_EQ(run(dns_->lookup(service_dns_name(svc))).size(), 1u) << "the old address left the service name";
  auto ids = run(manager_->get_service_containers(svc));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], id);
}

TEST_F(SuperviseOciTest, ScaleDownDuringAPendingRestartIsRespected) {
  // Every failure is a crash loop here, so the restart waits its delay.
  supervisor_ = std::make_shared<ContainerSupervisor>(runtime_, SupervisorConfig{core::Duration::from_secs(300),
                                                                                  core::Duration::from_secs(5), 0},
                                                      clock_);
  manager_->with_supervisor(supervisor_);
  supervisor_->set_restarter(manager_);
  const std::string svc = service_name("down");
  const ContainerId one(svc, 1), two(svc, 2);
  ASSERT_TRUE(run(manager_->upsert_service(svc, sleeper())).has_value());
  ASSERT_TRUE(run(manager_->scale_service(svc, 2)).has_value());

  crash(two);
  ASSERT_TRUE(run(supervisor_->check_pass()).has_value());
  EXPECT_EQ(run(supervisor_->find(two))->state, SupervisionState::CrashLoopBackOff);
  run(clock_->wait_for_sleepers(1));

  ASSERT_TRUE(run(manager_->scale_service(svc, 1)).has_value());
  clock_->advance(core::Duration::from_secs(30));
  run(clock_->wait_for_sleepers(0));
  // The delayed restart found no registration and left the replica gone.
  EXPECT_FALSE(run(supervisor_->find(two)).has_value());
  EXPECT_TRUE(eventually([&] {
    auto state = run(runtime_->container_state(two));
    return !state.has_value() && state.error().has(Errc::NotFound);
  }));
  EXPECT_EQ(run(manager_->get_service_containers(svc)), std::vector<ContainerId>{one});
  EXPECT_EQ(overlay_->attachments.load(), 2) << "nothing was attached again";
}

TEST_F(SuperviseOciTest, CommandChecksRunInsideTheContainerAndAreKilledAtTheirDeadline) {
  const std::string svc = service_name("probe");
  const ContainerId id(svc, 1);
  ASSERT_TRUE(run(manager_->upsert_service(svc, sleeper())).has_value());
  ASSERT_TRUE(run(manager_->scale_service(svc, 1)).has_value());
  auto checker = [&](std::string command) {
    spec::HealthCheck c;
    c.value = spec::HealthCheck::Command{std::move(command)};
    return HealthChecker(id, c, std::nullopt, core::Duration::from_secs(10), 1).with_runtime(runtime_);
  };
  // A file only the container has; the host's root has no /bin/busybox.
  ASSERT_FALSE(fs::exists("/.korvan-probe"));
  EXPECT_TRUE(run(checker("test -x /bin/busybox && test ! -e /.dockerenv").check(core::Duration::from_secs(10))).has_value());
  auto failed = run(checker("echo missing >&2; test -e /etc/hostname-of-nothing").check(core::Duration::from_secs(10)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Health check failed for '" + id.to_string() + "': command failed with code 1: missing\n");

  // A probe that hangs fails at its limit, and its command dies inside the
  // container with everything it started, instead of piling up there.
  const std::vector<std::pair<std::string, std::string>> hangs = {
      {"sleep 47", "47"}, {"sleep 48; echo late", "48"}, {"sleep 49 | cat", "49"}, {"(sleep 46 &) ; sleep 45", "46"}};
  for (const auto& [command, seconds] : hangs) {
    SCOPED_TRACE(command);
    auto hung = run(checker(command).check(core::Duration::from_secs(1)));
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(hung.error().has(Errc::Timeout));
    const std::string needle = std::string("sleep") + '\0' + seconds;
    EXPECT_TRUE(eventually([&] {
      auto out = run(runtime_->exec(id, {"/bin/sh", "-c", "cat /proc/[0-9]*/cmdline"}));
      return out.has_value() && out->stdout_text.find(needle) == std::string::npos;
    }, 10s)) << "the timed-out command still runs in the container";
  }
}

}  // namespace
}  // namespace korvan::agent::supervise_oci_test
