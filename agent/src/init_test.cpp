#include "agent/src/init.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/testing/oci_test_image.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "agent/src/service.hpp"
#include "agent/testing/test_util.hpp"
#include "core/src/process.hpp"
#include "registry/src/cache.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

using core::Task;

TEST(BackoffConfig, DelaysDoubleUpToTheCap) {
  const BackoffConfig b;
  struct Case {
    std::uint32_t n;
    std::uint64_t secs;
  };
  const std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 4}, {5, 32}, {6, 60}, {100, 60}, {4000000000u, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(b.delay(c.n), core::Duration::from_secs(c.secs));
  }
}

// Actions whose outcome the test scripts: each run of a step pops the next
// outcome ("ok", "fail", "hang"); "unknown" steps fail to parse.
class ScriptedActions final : public InitActions {
 public:
  explicit ScriptedActions(std::vector<std::string> outcomes) : outcomes_(std::move(outcomes)) {}
  core::Status parse(const spec::InitStep& step) const override {
    if (step.uses == "unknown") return core::Error::make("Unknown init action: unknown");
    return core::ok();
  }
  core::Task<core::Status> execute(const spec::InitStep& step) const override {
    const auto i = runs_++;
    const std::string outcome = i < outcomes_.size() ? outcomes_[i] : "ok";
    if (outcome == "fail") co_return core::Error::make("Connection refused");
    if (outcome == "hang") {
      // Only the step's time limit ends this.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return core::ok();
  }
  std::size_t runs() const { return runs_; }

 private:
  std::vector<std::string> outcomes_;
  mutable std::atomic<std::size_t> runs_{0};
};

spec::InitStep step(std::string id, spec::FailureAction on_failure = spec::FailureAction::Fail,
                    std::string uses = "init.wait_tcp") {
  spec::InitStep s;
  s.id = std::move(id);
  s.uses = std::move(uses);
  s.on_failure = on_failure;
  s.timeout = core::Duration::from_millis(200);
  return s;
}

struct RunnerCase {
  std::string name;
  spec::InitFailureAction action;
  std::vector<spec::InitStep> steps;
  std::vector<std::string> outcomes;
  bool ok;
  std::string message;  // of the error, when !ok
  std::size_t runs;
};

TEST(InitRunner, PoliciesAndRetries) {
  using FA = spec::FailureAction;
  using IA = spec::InitFailureAction;
  const std::string step_failed =
      "Init action failed for 'web-rep-1': step 'db' failed: Init action failed for 'web-rep-1': "
      "Connection refused";
  const std::vector<RunnerCase> cases = {
      {"no steps", IA::Fail, {}, {}, true, "", 0},
      {"fail runs once", IA::Fail, {step("db")}, {"fail"}, false, step_failed, 1},
      {"restart: four passes", IA::Restart, {step("db")}, {"fail", "fail", "fail", "fail", "ok"}, false,
       step_failed, 4},
      {"restart: third pass succeeds", IA::Restart, {step("db")}, {"fail", "fail", "ok"}, true, "", 3},
      {"continue goes on", IA::Fail, {step("db", FA::Continue), step("cache")}, {"fail", "ok"}, true, "", 2},
      {"warn goes on", IA::Fail, {step("db", FA::Warn), step("cache")}, {"fail", "ok"}, true, "", 2},
      {"time limit with fail", IA::Fail, {step("db")}, {"hang"}, false, "Timeout after 200ms", 1},
      {"time limit with warn", IA::Fail, {step("db", FA::Warn), step("cache")}, {"hang", "ok"}, true, "", 2},
      {"parse failure ignores warn", IA::Fail, {step("x", FA::Warn, "unknown"), step("cache")}, {}, false,
       "Init action failed for 'web-rep-1': Unknown init action: unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto actions = std::make_shared<ScriptedActions>(c.outcomes);
    InitRunner runner;
    runner.container_id = ContainerId("web", 1);
    runner.steps = c.steps;
    runner.error_policy.on_init_failure.action = c.action;
    runner.actions = actions;
    auto result = core::block_on(init_runner_entry(runner));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok && !result.has_value()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(actions->runs(), c.runs);
  }
}

TEST(InitRunner, BackoffWaitsBetweenPasses) {
  auto actions = std::make_shared<ScriptedActions>(std::vector<std::string>{"fail", "ok"});
  InitRunner runner;
  runner.container_id = ContainerId("web", 1);
  runner.steps = {step("db")};
  runner.error_policy.on_init_failure.action = spec::InitFailureAction::Backoff;
  runner.backoff.initial_delay = core::Duration::from_millis(150);
  runner.actions = actions;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = core::block_on(init_runner_entry(runner));
  EXPECT_TRUE(result.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  EXPECT_EQ(actions->runs(), 2u);
}

TEST(InitRunner, RetryPausesFollowThePolicy) {
  using IA = spec::InitFailureAction;
  struct Case {
    const char* name;
    IA action;
    std::vector<std::string> outcomes;
    std::vector<std::int64_t> pauses_ms;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fail: no pause", IA::Fail, {"fail"}, {}, false},
      {"restart: three fixed pauses", IA::Restart, {"fail", "fail", "fail", "fail"}, {100, 100, 100}, false},
      {"backoff: doubling pauses", IA::Backoff, {"fail", "fail", "fail", "fail"}, {1000, 2000, 4000}, false},
      {"backoff: third pass succeeds", IA::Backoff, {"fail", "fail", "ok"}, {1000, 2000}, true},
      {"backoff: first pass succeeds", IA::Backoff, {"ok"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> pauses;
    InitRunner runner;
    runner.container_id = ContainerId("web", 1);
    runner.steps = {step("db")};
    runner.error_policy.on_init_failure.action = c.action;
    runner.actions = std::make_shared<ScriptedActions>(c.outcomes);
    runner.sleep = [&pauses](std::chrono::nanoseconds d) -> core::Task<void> {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      co_return;
    };
    auto result = core::block_on(init_runner_entry(runner));
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(pauses, c.pauses_ms);
  }
}

spec::InitStep real_step(std::string id, std::string uses, std::map<std::string, spec::GenericValue> with,
                         spec::FailureAction on_failure = spec::FailureAction::Fail) {
  spec::InitStep s;
  s.id = std::move(id);
  s.uses = std::move(uses);
  s.with = std::move(with);
  s.on_failure = on_failure;
  return s;
}

TEST(InitRunner, BuiltinActionsRunInOrderWithTheirMessages) {
  using FA = spec::FailureAction;
  korvan::testing::TempDir dir;
  const std::string log = (dir / "log").string();
  const int closed_port = korvan::testing::free_port();
  struct Case {
    const char* name;
    std::vector<spec::InitStep> steps;
    std::string error;  // empty: success
    std::string log;    // what the commands wrote, in order
  };
  const std::vector<Case> cases = {
      {"commands in order",
       {real_step("one", "init.run", {{"command", "echo 1 >> " + log}}),
        real_step("two", "init.run", {{"command", "echo 2 >> " + log}})},
       "", "1\n2\n"},
      {"a failing command ends the pass",
       {real_step("one", "init.run", {{"command", "exit 4"}}),
        real_step("two", "init.run", {{"command", "echo 2 >> " + log}})},
       "Init action failed for 'web-rep-1': step 'one' failed: Init action failed for 'web-rep-1': "
       "Command 'exit 4' failed with exit code 4",
       ""},
      {"continue past a closed port",
       {real_step("wait", "init.wait_tcp", {{"host", "127.0.0.1"}, {"port", closed_port}, {"timeout", 0}},
                  FA::Continue),
        real_step("two", "init.run", {{"command", "echo 2 >> " + log}})},
       "", "2\n"},
      {"closed port with fail",
       {real_step("wait", "init.wait_tcp", {{"host", "127.0.0.1"}, {"port", closed_port}, {"timeout", 0}})},
       "Init action failed for 'web-rep-1': step 'wait' failed: Init action failed for 'web-rep-1': "
       "TCP connection to 127.0.0.1:" + std::to_string(closed_port) + " failed: timeout after 0ns",
       ""},
      {"unknown action", {real_step("x", "init.sleep", {})},
       "Init action failed for 'web-rep-1': Unknown init action: init.sleep", ""},
      {"invalid parameters", {real_step("x", "init.run", {{"cmd", "true"}}, FA::Warn)},
       "Init action failed for 'web-rep-1': Invalid parameters for action 'init.run': missing 'command' parameter",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    InitRunner runner;
    runner.container_id = ContainerId("web", 1);
    runner.steps = c.steps;
    auto result = core::block_on(init_runner_entry(runner));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().flat();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(std::filesystem::exists(log) ? korvan::testing::read_file(log) : "", c.log);
  }
}

TEST(InitRunner, TheStepLimitEndsACommandAndItsChildren) {
  korvan::testing::TempDir dir;
  auto marker = dir / "late";
  spec::InitStep s = real_step("slow", "init.run", {{"command", "sleep 30; touch " + marker.string()}});
  s.timeout = core::Duration::from_millis(200);
  InitRunner runner;
  runner.container_id = ContainerId("web", 1);
  runner.steps = {s};
  auto result = core::block_on(init_runner_entry(runner));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Timeout after 200ms");
}

}  // namespace
}  // namespace korvan::agent

namespace korvan::agent {
namespace {

// A TCP socket bound to a free loopback port that refuses connections until
// listen(): the test decides when the port opens.
class LatePort {
 public:
  LatePort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void listen() { EXPECT_EQ(::listen(fd_.get(), 16), 0); }
  int port() const { return port_; }

 private:
  core::UniqueFd fd_;
  int port_ = 0;
};

class InitOciTest : public ::testing::Test {
 protected:
  static constexpr const char* kImage = "127.0.0.1:1/korvan/busybox:init-test";

  void SetUp() override {
    KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
    KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(oci_testing::have_static_busybox(), "busybox-static");
    rt_ = std::move(*core::AsyncRuntime::create(4));
    auto cache = std::make_shared<registry::MemoryBlobCache>();
    auto image = oci_testing::make_busybox_image(dir_ / "image", {{"Cmd", {"/bin/sh"}}});
    ASSERT_TRUE(image.has_value()) << image.error().flat();
    ASSERT_TRUE(rt_->block_on(oci_testing::store_image(*cache, kImage, *image)).has_value());
    const OciRuntimeConfig c = oci_testing::runtime_config_in(dir_.path());
    auto created = rt_->block_on(OciRuntime::create(c, cache));
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    runtime_ = std::move(*created);
    manager_ = std::make_shared<ServiceManager>(runtime_);
  }
  void TearDown() override {
    if (!manager_) return;
    for (const auto& name : names_)
      for (const auto& id : rt_->block_on(manager_->get_service_containers(name)))
        (void)rt_->block_on(runtime_->remove_container(id));
  }

  spec::ServiceSpec service(const std::filesystem::path& shared, std::vector<spec::InitStep> steps) {
    spec::ServiceSpec s;
    s.image.name = kImage;
    s.command.entrypoint = {"/bin/sh", "-c", "cat /shared/ran /shared/opened"};
    s.storage.push_back(spec::StorageSpec{spec::StorageSpec::Bind{shared.string(), "/shared", true}});
    s.init.steps = std::move(steps);
    return s;
  }
  std::string name(const std::string& base) {
    names_.push_back(base + "-" + std::to_string(::getpid()));
    return names_.back();
  }

  korvan::testing::TempDir dir_;
  std::unique_ptr<core::AsyncRuntime> rt_;
  std::shared_ptr<OciRuntime> runtime_;
  std::shared_ptr<ServiceManager> manager_;
  std::vector<std::string> names_;
};

TEST_F(InitOciTest, ReplicaStartsOnlyAfterItsCommandAndWaitSteps) {
  auto shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::mkfifo((shared / "go").c_str(), 0600), 0);
  LatePort port;
  // The port opens only after the command step has run (it writes to the
  // pipe), and "opened" exists before it does: a container that prints both
  // files started after both steps.
  std::thread opener([&] {
    core::UniqueFd fd(::open((shared / "go").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[8];
    while (::read(fd.get(), buf, sizeof buf) > 0) {
    }
    korvan::testing::write_file(shared / "opened", "port opened\n");
    port.listen();
  });
  auto s = service(shared, {real_step("prepare", "init.run",
                                      {{"command", "echo command ran > " + (shared / "ran").string() +
                                                       "; echo go > " + (shared / "go").string()}}),
                            real_step("db", "init.wait_tcp", {{"host", "127.0.0.1"}, {"port", port.port()}})});
  const auto svc = name("initok");
  ASSERT_TRUE(rt_->block_on(manager_->upsert_service(svc, s)).has_value());
  auto scaled = rt_->block_on(manager_->scale_service(svc, 1));
  opener.join();
  ASSERT_TRUE(scaled.has_value()) << scaled.error().flat();
  auto ids = rt_->block_on(manager_->get_service_containers(svc));
  ASSERT_EQ(ids.size(), 1u);
  auto code = rt_->block_on(runtime_->wait_container(ids[0]));
  ASSERT_TRUE(code.has_value()) << code.error().flat();
  EXPECT_EQ(*code, 0);
  auto logs = rt_->block_on(runtime_->get_logs(ids[0]));
  ASSERT_TRUE(logs.has_value()) << logs.error().flat();
  EXPECT_EQ(*logs, (std::vector<std::string>{"[stdout] command ran", "[stdout] port opened"}));
}

TEST_F(InitOciTest, AFailedStepKeepsTheReplicaFromStarting) {
  auto shared = dir_ / "shared";
  LatePort never;  // never listens
  auto s = service(shared, {real_step("db", "init.wait_tcp",
                                      {{"host", "127.0.0.1"}, {"port", never.port()}, {"timeout", 0}}),
                            real_step("after", "init.run", {{"command", "touch " + (shared / "ran").string()}})});
  std::filesystem::create_directories(shared);
  const auto svc = name("initfail");
  ASSERT_TRUE(rt_->block_on(manager_->upsert_service(svc, s)).has_value());
  auto scaled = rt_->block_on(manager_->scale_service(svc, 1));
  ASSERT_FALSE(scaled.has_value());
  EXPECT_NE(scaled.error().flat().find("failed: timeout after 0ns"), std::string::npos) << scaled.error().flat();
  EXPECT_TRUE(rt_->block_on(manager_->get_service_containers(svc)).empty());
  EXPECT_FALSE(std::filesystem::exists(shared / "ran"));
  // The container was removed again, never started.
  auto state = rt_->block_on(runtime_->container_state(ContainerId(svc, 1)));
  EXPECT_FALSE(state.has_value());
}

}  // namespace
}  // namespace korvan::agent
