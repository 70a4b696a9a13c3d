#include "agent/src/container_supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "agent/src/service.hpp"
#include "agent/testing/supervise_test_support.hpp"
#include "agent/testing/test_util.hpp"
#include "core/src/task_handle.hpp"

namespace asio = boost::asio;

namespace korvan::agent {
namespace {

using core::Task;
using fakes::CrashableRuntime;

// Restarts by re-creating the container in the runtime, counting attempts;
// fails or reports the replica gone on request.
class CountingRestarter final : public ReplicaRestarter {
 public:
  explicit CountingRestarter(std::shared_ptr<CrashableRuntime> rt) : rt_(std::move(rt)) {}
  Task<core::Status> restart_replica(ContainerId id) override {
    ++attempts;
    if (gone.load()) co_return agent_error::not_found(id.to_string(), "replica is no longer part of its service");
    if (fail.load()) co_return agent_error::create_failed(id.to_string(), "no space left");
    // (A braced temporary and a co_await in one statement trip g++ 12.)
    const spec::ServiceSpec spec;
    auto created = co_await rt_->create_container(id, spec);
    if (!created) co_return created;
    co_return co_await rt_->start_container(id);
  }
  std::atomic<int> attempts{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> gone{false};

 private:
  std::shared_ptr<CrashableRuntime> rt_;
};

struct Fixture {
  std::shared_ptr<CrashableRuntime> rt = std::make_shared<CrashableRuntime>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<ContainerSupervisor> sup = std::make_shared<ContainerSupervisor>(rt, SupervisorConfig{}, clock);
  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>(rt);

  Fixture() { sup->set_restarter(restarter); }

  // A started replica under supervision.
  Task<ContainerId> replica(std::string service, std::uint32_t n, spec::PanicAction action) {
    ContainerId id(std::move(service), n);
    const spec::ServiceSpec spec;
    (void)co_await rt->create_container(id, spec);
    (void)co_await rt->start_container(id);
    co_await sup->register_container(id, id.service, action);
    co_return id;
  }
  Task<SupervisedContainer> record(ContainerId id) {
    auto r = co_await sup->find(id);
    EXPECT_TRUE(r.has_value()) << id;
    co_return r.value_or(SupervisedContainer{});
  }
};

TEST(SupervisedContainer, CrashLoopCountsOnlyRestartsYoungerThanTheWindow) {
  struct Case {
    const char* name;
    std::vector<int> at_secs;  // restart times; the last is "now"
    bool crash_loop;
    std::size_t kept;
  };
  const Case cases[] = {
      {"five within the window", {0, 1, 2, 3, 4}, false, 5},
      {"the sixth within the window", {0, 1, 2, 3, 4, 5}, true, 6},
      {"one exactly 300 s old no longer counts", {0, 1, 2, 3, 4, 300}, false, 5},
      {"one 299 s old still counts", {1, 2, 3, 4, 5, 300}, true, 6},
  };
  const core::Clock::TimePoint base{std::chrono::hours(10)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisedContainer r;
    bool loop = false;
    for (int t : c.at_secs) loop = r.record_restart(base + std::chrono::seconds(t), core::Duration::from_secs(300), 5);
    EXPECT_EQ(loop, c.crash_loop);
    EXPECT_EQ(r.restart_times.size(), c.kept);
    EXPECT_EQ(r.restart_count, c.at_secs.size()) << "every restart counts, also those out of the window";
  }
}

TEST(ContainerSupervisor, PolicyByExitAndPanicAction) {
  struct Case {
    const char* name;
    spec::PanicAction action;
    std::optional<std::int32_t> exit_code;  // none: the container vanished
    SupervisionState state;
    int restarts;
    std::uint32_t restart_count;
  };
  const Case cases[] = {
      {"exit 0 completes whatever the action", spec::PanicAction::Restart, 0, SupervisionState::Completed, 0, 0},
      {"restart", spec::PanicAction::Restart, 3, SupervisionState::Running, 1, 1},
      {"a vanished container is restarted like a failed one", spec::PanicAction::Restart, std::nullopt,
       SupervisionState::Running, 1, 1},
      {"shutdown leaves it exited", spec::PanicAction::Shutdown, 3, SupervisionState::ShutDown, 0, 1},
      {"isolate leaves it exited", spec::PanicAction::Isolate, 3, SupervisionState::Isolated, 0, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    core::block_on([](Fixture* f, const Case* c) -> Task<void> {
      auto id = co_await f->replica("web", 1, c->action);
      if (c->exit_code)
        f->rt->crash(id, *c->exit_code);
      else
        (void)co_await f->rt->remove_container(id);
      auto pass = co_await f->sup->check_pass();
      EXPECT_TRUE(pass.has_value()) << c->name;
      auto r = co_await f->record(id);
      EXPECT_EQ(r.state, c->state) << c->name << ": " << to_string(r.state);
      EXPECT_EQ(f->restarter->attempts.load(), c->restarts) << c->name;
      EXPECT_EQ(r.restart_count, c->restart_count) << c->name;
      // Completed, shut-down and isolated containers are not polled again.
      co_await f->sup->check_pass();
      EXPECT_EQ(f->restarter->attempts.load(), c->restarts) << c->name;
    }(&f, &c));
    EXPECT_EQ(f.sup->drain_events().size(), 1u) << c.name;
  }
}

TEST(ContainerSupervisor, CrashLoopDelaysOneRestartAtATime) {
  Fixture f;
  core::block_on([](Fixture* f) -> Task<void> {
    auto id = co_await f->replica("web", 1, spec::PanicAction::Restart);
    for (int i = 1; i <= 5; ++i) {
      f->rt->crash(id, 1);
      KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
      EXPECT_EQ(f->restarter->attempts.load(), i) << "restart " << i << " is immediate";
    }
    f->rt->crash(id, 1);
    KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
    auto r = co_await f->record(id);
    EXPECT_EQ(r.state, SupervisionState::CrashLoopBackOff);
    EXPECT_EQ(r.restart_count, 6u);
    EXPECT_TRUE(r.restart_pending);
    EXPECT_EQ(f->restarter->attempts.load(), 5) << "the sixth waits";

    // Passes during the delay leave the pending restart alone.
    for (int i = 0; i < 3; ++i) co_await f->sup->check_pass();
    EXPECT_EQ((co_await f->record(id)).restart_count, 6u);
    co_await f->clock->wait_for_sleepers(1);
    EXPECT_EQ(f->clock->sleepers(), 1u) << "exactly one delayed restart";

    f->clock->advance(core::Duration::from_secs(29));
    EXPECT_EQ(f->restarter->attempts.load(), 5);
    f->clock->advance(core::Duration::from_secs(1));
    // The delayed restart runs on its own task; wait for its record update.
    for (;;) {
      auto now = co_await f->record(id);
      if (!now.restart_pending) break;
      co_await f->clock->sleep(core::Duration{});
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_EQ(f->restarter->attempts.load(), 6);
    EXPECT_EQ((co_await f->record(id)).state, SupervisionState::Running);
  }(&f));
  auto events = f.sup->drain_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<SupervisorEvent::CrashLoopDetected>(events.back().kind));
  EXPECT_EQ(std::get<SupervisorEvent::CrashLoopDetected>(events.back().kind).restart_count, 6u);
}

// A replica scaled down (or registered anew) while its restart waits out the
// delay is not revived.
TEST(ContainerSupervisor, PendingRestartRespectsTheCurrentRegistration) {
  for (const bool reregister : {false, true}) {
    SCOPED_TRACE(reregister ? "registered anew" : "unregistered");
    Fixture f;
    core::block_on([](Fixture* f, bool reregister) -> Task<void> {
      auto id = co_await f->replica("web", 1, spec::PanicAction::Restart);
      for (int i = 0; i < 6; ++i) {
        f->rt->crash(id, 1);
        co_await f->sup->check_pass();
      }
      EXPECT_EQ(f->restarter->attempts.load(), 5);
      co_await f->clock->wait_for_sleepers(1);
      if (reregister)
        co_await f->sup->register_container(id, "web", spec::PanicAction::Restart);
      else
        co_await f->sup->unregister(id);
      f->clock->advance(core::Duration::from_secs(30));
      // The delayed task ends without a restart; nothing else sleeps.
      co_await f->clock->wait_for_sleepers(0);
      for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_EQ(f->restarter->attempts.load(), 5);
      auto r = co_await f->sup->find(id);
      EXPECT_EQ(r.has_value(), reregister);
      if (r) EXPECT_EQ(r->restart_count, 0u);
    }(&f, reregister));
  }
}

TEST(ContainerSupervisor, FailedRestartStaysSupervisedAndGoneReplicaIsDropped) {
  Fixture f;
  core::block_on([](Fixture* f) -> Task<void> {
    auto id = co_await f->replica("web", 1, spec::PanicAction::Restart);
    f->restarter->fail = true;
    f->rt->crash(id, 2);
    auto pass = co_await f->sup->check_pass();
    KORVAN_CO_ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().message(),
              "Failed to start container 'web-rep-1': Failed to create container 'web-rep-1': no space left");
    EXPECT_EQ((co_await f->record(id)).state, SupervisionState::Running) << "not stuck in Restarting";

    f->restarter->fail = false;
    KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
    EXPECT_EQ(f->restarter->attempts.load(), 2) << "the next pass tried again";

    f->restarter->gone = true;
    f->rt->crash(id, 2);
    KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
    EXPECT_FALSE((co_await f->sup->find(id)).has_value()) << "a replica its service no longer has is dropped";
  }(&f));
}

// A state query that fails says nothing about the container: it is asked
// again after a back-off, and only an answer (exited, gone) leads to a
// restart.
TEST(ContainerSupervisor, FailedStateQueriesNeverRestart) {
  Fixture f;
  core::block_on([](Fixture* f) -> Task<void> {
    auto id = co_await f->replica("web", 1, spec::PanicAction::Restart);
    auto other = co_await f->replica("web", 2, spec::PanicAction::Restart);
    f->rt->fail_state_queries(
        id, 3, agent_error::internal("Failed to create a pipe for /usr/sbin/runc: Too many open files"));
    const auto interval = SupervisorConfig{}.poll_interval;
    struct Step {
      const char* what;
      core::Duration advance;
      int queries;  // of `id`, in total after the pass
    };
    const std::vector<Step> steps = {
        {"first failure: asked again next pass", core::Duration::from_secs(0), 1},
        {"not before its back-off", core::Duration::from_secs(0), 1},
        {"one interval later: second failure", interval, 2},
        {"back-off doubled: not yet", interval, 2},
        {"two intervals later: third failure", interval, 3},
        {"four intervals after it: not yet", core::Duration::from_secs(3 * interval.secs), 3},
        {"answered: running", interval, 4},
        {"back-off over: every pass again", core::Duration::from_secs(0), 5},
    };
    // The step is named in each expectation: a pass's checks run as tasks
    // of their own, so the coroutine may go on on another thread, where a
    // SCOPED_TRACE (thread-local) could not be popped.
    for (const auto& step : steps) {
      f->clock->advance(step.advance);
      auto pass = co_await f->sup->check_pass();
      EXPECT_TRUE(pass.has_value()) << step.what << ": an unknown state is no error of the pass";
      EXPECT_EQ(f->rt->state_queries(id), step.queries) << step.what;
      EXPECT_EQ(f->restarter->attempts.load(), 0) << step.what << ": nothing restarted";
      EXPECT_EQ((co_await f->record(id)).state, SupervisionState::Running) << step.what;
    }
    EXPECT_EQ(f->rt->state_queries(other), static_cast<int>(steps.size())) << "the others are checked each pass";
    EXPECT_EQ(f->rt->creates(id), 1);

    // An answer after failures still counts: an exit restarts.
    f->rt->fail_state_queries(id, 1, agent_error::timeout(std::chrono::seconds(10)));
    KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
    f->rt->crash(id, 3);
    f->clock->advance(interval);
    KORVAN_CO_ASSERT_TRUE((co_await f->sup->check_pass()).has_value());
    EXPECT_EQ(f->restarter->attempts.load(), 1);
  }(&f));
}

TEST(ContainerSupervisor, EventsNeverBlockWhenNobodyReads) {
  Fixture f;
  core::block_on([](Fixture* f) -> Task<void> {
    auto id = co_await f->replica("web", 1, spec::PanicAction::Shutdown);
    for (int i = 0; i < 150; ++i) {
      co_await f->sup->register_container(id, "web", spec::PanicAction::Shutdown);
      KORVAN_CO_ASSERT_TRUE((co_await f->sup->handle_failure(id, 1, spec::PanicAction::Shutdown)).has_value());
    }
  }(&f));
  EXPECT_EQ(f.sup->drain_events().size(), ContainerSupervisor::kEventCapacity);
  EXPECT_EQ(f.sup->dropped_events(), 50u);
}

TEST(ContainerSupervisor, LoopPollsEveryIntervalAndStopsOnShutdown) {
  Fixture f;
  core::block_on([](Fixture* f) -> Task<void> {
    auto id = co_await f->replica("web", 1, spec::PanicAction::Restart);
    auto loop = core::spawn_abortable(co_await asio::this_coro::executor, f->sup->run(), "supervisor");
    co_await f->clock->wait_for_sleepers(1);
    f->rt->crash(id, 9);
    f->clock->advance(core::Duration::from_secs(4));
    EXPECT_EQ(f->restarter->attempts.load(), 0) << "the first pass comes one interval after the start";
    f->clock->advance(core::Duration::from_secs(1));
    // The loop is asleep again once its pass is done.
    co_await f->clock->wait_for_sleepers(1);
    while (f->restarter->attempts.load() == 0)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await f->clock->wait_for_sleepers(1);
    EXPECT_EQ(f->restarter->attempts.load(), 1);
    f->sup->shutdown();
    co_await loop.join();
    EXPECT_FALSE(loop.is_aborted());
  }(&f));
}

// The supervisor restarts through the service manager: the replica is
// re-created under its id with its address, DNS and routes renewed.
TEST(ContainerSupervisor, RestartGoesThroughTheServiceManager) {
  auto rt = std::make_shared<CrashableRuntime>();
  auto clock = std::make_shared<core::ManualClock>();
  auto manager = std::make_shared<ServiceManager>(rt);
  auto sup = std::make_shared<ContainerSupervisor>(rt, SupervisorConfig{}, clock);
  manager->with_supervisor(sup);
  sup->set_restarter(manager);
  core::block_on([](std::shared_ptr<ServiceManager> m, std::shared_ptr<CrashableRuntime> rt,
                    std::shared_ptr<ContainerSupervisor> sup) -> Task<void> {
    spec::ServiceSpec s;
    s.image.name = "registry.local/web:1";
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", s)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 2)).has_value());
    const ContainerId one("web", 1), two("web", 2);
    EXPECT_EQ(co_await sup->size(), 2u);

    rt->crash(two, 1);
    KORVAN_CO_ASSERT_TRUE((co_await sup->check_pass()).has_value());
    EXPECT_EQ(rt->creates(two), 2) << "re-created, not started in place";
    EXPECT_EQ(rt->creates(one), 1);
    EXPECT_EQ((co_await rt->container_state(two)).value(), ContainerState::running());
    auto replicas = co_await m->replicas_of("web");
    KORVAN_CO_ASSERT_TRUE(replicas.has_value() && replicas->size() == 2);
    EXPECT_EQ((co_await sup->find(two))->state, SupervisionState::Running);

    // Re-creation fails: the replica stays in its service without container
    // and the supervisor keeps trying.
    rt->fail_creates(true);
    rt->crash(two, 1);
    EXPECT_FALSE((co_await sup->check_pass()).has_value());
    replicas = co_await m->replicas_of("web");
    EXPECT_EQ(replicas->size(), 2u);
    rt->fail_creates(false);
    KORVAN_CO_ASSERT_TRUE((co_await sup->check_pass()).has_value());
    EXPECT_EQ(rt->creates(two), 3);

    // Scaled down: the replica is gone for good, and a restart of it is refused.
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
    auto refused = co_await m->restart_replica(two);
    KORVAN_CO_ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().has(Errc::NotFound));
    EXPECT_EQ(rt->creates(two), 3);
    EXPECT_FALSE((co_await sup->find(two)).has_value());
  }(manager, rt, sup));
}

}  // namespace
}  // namespace korvan::agent
