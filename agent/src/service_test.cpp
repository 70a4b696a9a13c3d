#include "agent/src/service.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/src/metrics_providers.hpp"
#include "agent/testing/service_test_support.hpp"
#include "agent/testing/test_util.hpp"

namespace korvan::agent {
namespace {

using core::Task;
using fakes::FakeOverlayManager;
using fakes::RecordingRuntime;
using fakes::RefusingDns;
using fakes::endpoint;
using fakes::web_spec;
using P = spec::Protocol;

std::vector<std::uint32_t> numbers(const std::vector<ContainerId>& ids) {
  std::vector<std::uint32_t> out;
  for (const auto& id : ids) out.push_back(id.replica);
  return out;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = core::AsyncRuntime::create(4);
    ASSERT_TRUE(rt.has_value());
    async_ = std::move(*rt);
    runtime_ = std::make_shared<RecordingRuntime>();
  }
  template <class T>
  T run(Task<T> task) {
    return async_->block_on(std::move(task));
  }
  std::shared_ptr<ServiceManager> manager(SharedOverlayManager overlay = nullptr) {
    return std::make_shared<ServiceManager>(runtime_, std::move(overlay));
  }

  std::unique_ptr<core::AsyncRuntime> async_;
  std::shared_ptr<RecordingRuntime> runtime_;
};

// ---- registration -----------------------------------------------------------------

Task<void> registration_keeps_replicas(ServiceManager* m) {
  auto first = web_spec();
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", first)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 2)).has_value());

  auto second = web_spec();
  second.image.name = "registry.local/web:2";
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", second)).has_value());
  auto count = co_await m->service_replica_count("web");
  EXPECT_EQ(*count, 2u) << "a repeated registration keeps the replicas";
  const auto listed = co_await m->list_services();
  EXPECT_EQ(listed, std::vector<std::string>{"web"});

  // The new spec is the one scaling uses from now on.
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
}

TEST_F(ServiceManagerTest, RegisteringAgainReplacesTheSpecAndKeepsReplicas) {
  auto m = manager();
  run(registration_keeps_replicas(m.get()));
  EXPECT_EQ(runtime_->count("pull registry.local/web:1"), 1u);
  EXPECT_EQ(runtime_->count("pull registry.local/web:2"), 1u);
  EXPECT_EQ(runtime_->count("create web-rep-3"), 1u);
}

Task<void> queries_on_unknown(ServiceManager* m) {
  EXPECT_TRUE((co_await m->list_services()).empty());
  auto count = co_await m->service_replica_count("nope");
  KORVAN_CO_ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().has(Errc::NotFound));
  EXPECT_EQ(count.error().message(), "Container 'nope' not found: service not found");
  auto scaled = co_await m->scale_service("nope", 1);
  KORVAN_CO_ASSERT_FALSE(scaled.has_value());
  EXPECT_EQ(scaled.error().message(), "Container 'nope' not found: service not found");
  EXPECT_TRUE((co_await m->get_service_containers("nope")).empty());

  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("a", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("b", web_spec())).has_value());
  auto names = co_await m->list_services();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*(co_await m->service_replica_count("a")), 0u);
  EXPECT_TRUE((co_await m->get_service_containers("a")).empty());
}

TEST_F(ServiceManagerTest, QueriesOnUnknownAndEmptyServices) {
  auto m = manager();
  run(queries_on_unknown(m.get()));
  EXPECT_TRUE(runtime_->calls().empty()) << "registration never touches containers";
}

Task<void> jobs_and_cron(ServiceManager* plain, ServiceManager* with_components, CronScheduler* cron_scheduler) {
  auto job = web_spec();
  job.rtype = spec::ResourceType::Job;
  // Without a job executor a job is kept like a service, and registering it
  // again updates it in place: its replicas are kept.
  KORVAN_CO_ASSERT_TRUE((co_await plain->upsert_service("batch", job)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await plain->scale_service("batch", 1)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await plain->upsert_service("batch", job)).has_value());
  EXPECT_EQ(*(co_await plain->service_replica_count("batch")), 1u);

  // With an executor the job is not a service of the manager.
  KORVAN_CO_ASSERT_TRUE((co_await with_components->upsert_service("batch", job)).has_value());
  EXPECT_TRUE((co_await with_components->list_services()).empty());
  auto count = co_await with_components->service_replica_count("batch");
  EXPECT_FALSE(count.has_value());

  struct Case {
    ServiceManager* manager;
    std::optional<std::string> schedule;
    Errc code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {plain, std::nullopt, Errc::Configuration,
       "Configuration error: Cron scheduler not configured for cron job 'nightly'"},
      {plain, "not a schedule", Errc::Configuration,
       "Configuration error: Cron scheduler not configured for cron job 'nightly'"},
      {with_components, std::nullopt, Errc::InvalidSpec, "Invalid spec: Cron job missing schedule field"},
  };
  for (const auto& c : cases) {
    auto cron = web_spec();
    cron.rtype = spec::ResourceType::Cron;
    cron.schedule = c.schedule;
    auto result = co_await c.manager->upsert_service("nightly", cron);
    KORVAN_CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().has(c.code)) << c.text;
    EXPECT_EQ(result.error().message(), c.text);
  }
  auto cron = web_spec();
  cron.rtype = spec::ResourceType::Cron;
  cron.schedule = "0 61 * * * *";
  auto refused = co_await with_components->upsert_service("nightly", cron);
  KORVAN_CO_ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().has(Errc::InvalidSpec));
  EXPECT_EQ(refused.error().message().rfind("Invalid spec: Invalid cron schedule '0 61 * * * *': ", 0), 0u)
      << refused.error().message();

  cron.schedule = "0 30 2 * * *";
  KORVAN_CO_ASSERT_TRUE((co_await with_components->upsert_service("nightly", cron)).has_value());
  auto registered = co_await cron_scheduler->find("nightly");
  KORVAN_CO_ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->schedule.expression(), "0 30 2 * * *");
  EXPECT_TRUE(registered->next_run.has_value());
  EXPECT_TRUE(registered->enabled);
  EXPECT_TRUE((co_await with_components->list_services()).empty()) << "a cron job is not a service";
}

TEST_F(ServiceManagerTest, JobsAndCronServicesByKind) {
  auto plain = manager();
  auto with_components = manager();
  auto executor = std::make_shared<JobExecutor>(runtime_);
  auto cron_scheduler = std::make_shared<CronScheduler>(executor);
  with_components->with_job_executor(executor).with_cron_scheduler(cron_scheduler);
  run(jobs_and_cron(plain.get(), with_components.get(), cron_scheduler.get()));
}

// ---- replica start and removal ---------------------------------------------------------

Task<void> scale_up_and_down(ServiceManager* m, RecordingRuntime* rt) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  EXPECT_EQ(rt->calls(), (std::vector<std::string>{
                             "pull registry.local/web:1",
                             "create web-rep-1", "start web-rep-1", "ip web-rep-1",
                             "create web-rep-2", "start web-rep-2", "ip web-rep-2",
                             "create web-rep-3", "start web-rep-3", "ip web-rep-3",
                         }));
  auto replicas = co_await m->replicas_of("web");
  KORVAN_CO_ASSERT_TRUE(replicas.has_value());
  for (std::uint32_t r = 1; r <= 3; ++r) {
    const auto& record = replicas->at(ContainerId("web", r));
    EXPECT_EQ(record.state, ContainerState::running());
    EXPECT_EQ(record.pid, std::nullopt);
    EXPECT_FALSE(record.health_monitor.has_value()) << "no health section: no checker";
    EXPECT_EQ(record.overlay_ip->to_string(), "172.17.0." + std::to_string(r + 2));
  }

  rt->clear_calls();
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  EXPECT_TRUE(rt->calls().empty()) << "an unchanged count calls nothing on the runtime";

  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 5)).has_value());
  rt->clear_calls();
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 2)).has_value());
  // All are asked to stop (within one stop period together), then removed.
  EXPECT_EQ(rt->calls(), (std::vector<std::string>{"stop web-rep-3 30s", "stop web-rep-4 30s",
                                                   "stop web-rep-5 30s", "remove web-rep-3",
                                                   "remove web-rep-4", "remove web-rep-5"}));
  {
    // (A braced list and a co_await in one statement trip g++ 12.)
    const auto got = numbers(co_await m->get_service_containers("web"));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
  }
  for (std::uint32_t r = 3; r <= 5; ++r) {
    auto state = co_await rt->inner.container_state(ContainerId("web", r));
    EXPECT_FALSE(state.has_value()) << "replica " << r << " is gone from the back-end";
  }
  // The removed replicas' health checkers were aborted.
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 0)).has_value());
  EXPECT_EQ(co_await rt->inner.container_count(), 0u);
}

TEST_F(ServiceManagerTest, ReplicasStartAndStopInTheirFixedOrder) {
  auto m = manager();
  run(scale_up_and_down(m.get(), runtime_.get()));
}

struct FailureCase {
  std::string name;
  std::uint32_t from, to;
  RecordingRuntime::Faults faults;
  Errc code;
  std::string message;
  std::vector<std::uint32_t> recorded_after;  // replica numbers in the map
  std::vector<std::uint32_t> in_backend;      // containers the back-end still has
};

Task<void> run_failure_case(ServiceManager* m, RecordingRuntime* rt, const FailureCase* c) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  if (c->from > 0) KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", c->from)).has_value());
  rt->faults = c->faults;
  auto result = co_await m->scale_service("web", c->to);
  KORVAN_CO_ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().has(c->code)) << result.error().message();
  EXPECT_EQ(result.error().message(), c->message);
  EXPECT_EQ(numbers(co_await m->get_service_containers("web")), c->recorded_after);
  std::vector<std::uint32_t> present;
  for (std::uint32_t r = 1; r <= 8; ++r)
    if ((co_await rt->inner.container_state(ContainerId("web", r))).has_value()) present.push_back(r);
  EXPECT_EQ(present, c->in_backend);
}

TEST_F(ServiceManagerTest, FailuresEndTheScalingWithTheFirstError) {
  RecordingRuntime::Faults pull, create4, start2, remove3;
  pull.pull = true;
  create4.create = {4};
  start2.start = {2};
  remove3.remove = {3};
  const std::vector<FailureCase> cases = {
      {"pull", 0, 2, pull, Errc::PullFailed,
       "Failed to pull image 'registry.local/web:1': Internal error: registry unreachable", {}, {}},
      {"create", 2, 5, create4, Errc::CreateFailed,
       "Failed to create container 'web-rep-4': Internal error: no space left", {1, 2, 3}, {1, 2, 3}},
      // A start that fails leaves no container behind: it is stopped and removed.
      {"start", 1, 3, start2, Errc::StartFailed,
       "Failed to start container 'web-rep-2': Internal error: exec format error", {1}, {1}},
      // A container that could not be removed stays on the record, so it is
      // never left running untracked; 2 and 4, stopped with it, still go.
      {"remove", 4, 1, remove3, Errc::Internal, "Failed to remove container 'korvan.web.3'", {1, 3}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_ = std::make_shared<RecordingRuntime>();
    auto m = manager();
    run(run_failure_case(m.get(), runtime_.get(), &c));
  }
}

// A stop that fails is followed by the forced removal; a stop or removal that
// finds the container gone counts as done. Either way the replica leaves the
// record only once its container is gone.
Task<void> failed_stop_forces_removal(ServiceManager* m, RecordingRuntime* rt) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  rt->faults.stop.insert(3);
  // Replica 2's container vanished behind the manager's back.
  KORVAN_CO_ASSERT_TRUE((co_await rt->inner.remove_container(ContainerId("web", 2))).has_value());
  rt->clear_calls();
  auto scaled = co_await m->scale_service("web", 1);
  if (!scaled.has_value()) ADD_FAILURE() << scaled.error().flat();
  KORVAN_CO_ASSERT_TRUE(scaled.has_value());
  const auto calls = rt->calls();
  const std::vector<std::string> expected = {"stop web-rep-2 30s", "stop web-rep-3 30s", "remove web-rep-2",
                                             "remove web-rep-3"};
  EXPECT_EQ(calls, expected);
  const auto left = numbers(co_await m->get_service_containers("web"));
  EXPECT_EQ(left, std::vector<std::uint32_t>(1, 1));
  EXPECT_EQ(co_await rt->inner.container_count(), 1u);
}

TEST_F(ServiceManagerTest, AFailedStopIsFollowedByAForcedRemoval) {
  auto m = manager();
  run(failed_stop_forces_removal(m.get(), runtime_.get()));
}

// Replica containers carry the deployment's name: two deployments with a
// service of the same name on one back-end never share a container, and each
// lists and ends only its own.
Task<void> deployments_keep_apart(RecordingRuntime* rt, ServiceManager* shop, ServiceManager* blog) {
  // (No braced list across a suspension here: g++ 12 miscompiles those.)
  const std::array<ServiceManager*, 2> managers{shop, blog};
  for (auto* m : managers) {
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 2)).has_value());
  }
  EXPECT_EQ(co_await rt->inner.container_count(), 4u);
  const auto shop_ids = co_await shop->get_service_containers("web");
  KORVAN_CO_ASSERT_TRUE(shop_ids.size() == 2);
  EXPECT_EQ(shop_ids[0].name(), "korvan.shop.web.1");
  EXPECT_EQ(shop_ids[1].name(), "korvan.shop.web.2");
  const auto blog_ids = *(co_await rt->list_containers("blog"));
  KORVAN_CO_ASSERT_TRUE(blog_ids.size() == 2);
  EXPECT_EQ(blog_ids[0].name(), "korvan.blog.web.1");
  EXPECT_EQ(blog_ids[1].name(), "korvan.blog.web.2");

  KORVAN_CO_ASSERT_TRUE((co_await shop->scale_service("web", 0)).has_value());
  EXPECT_TRUE((co_await rt->list_containers("shop"))->empty());
  EXPECT_EQ((co_await rt->list_containers("blog"))->size(), 2u);
}

TEST_F(ServiceManagerTest, DeploymentsWithEqualServiceNamesKeepTheirOwnContainers) {
  auto shop = manager();
  shop->with_deployment_name("shop");
  auto blog = manager();
  blog->with_deployment_name("blog");
  run(deployments_keep_apart(runtime_.get(), shop.get(), blog.get()));
}

// While one service's scale waits inside the back-end, queries, registrations
// and another service's scaling go on; each must end before a deadline.
template <class T>
Task<std::optional<T>> within(Task<T> task, std::chrono::seconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto which = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  if (which.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

Task<void> slow_scale_blocks_nothing_else(ServiceManager* m, RecordingRuntime* rt) {
  using namespace std::chrono_literals;
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("slow", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("quick", web_spec())).has_value());
  auto gate = std::make_shared<RecordingRuntime::CreateGate>();
  gate->service = "slow";
  rt->create_gate = gate;
  auto slow = std::make_shared<core::Status>(core::ok());
  auto ex = co_await boost::asio::this_coro::executor;
  auto scale_slow = [](ServiceManager* m, std::shared_ptr<core::Status> out) -> Task<void> {
    *out = co_await m->scale_service("slow", 1);
  };
  auto handle = core::spawn_abortable(ex, scale_slow(m, slow), "slow scale");
  KORVAN_CO_ASSERT_TRUE((co_await within(gate->entered.acquire(), 10s)).has_value());

  auto listed = co_await within(m->list_services(), 10s);
  KORVAN_CO_ASSERT_TRUE(listed.has_value());  // else status queries wait for the slow scale
  auto counted = co_await within(m->service_replica_count("quick"), 10s);
  KORVAN_CO_ASSERT_TRUE(counted.has_value());
  auto registered = co_await within(m->upsert_service("other", web_spec()), 10s);
  KORVAN_CO_ASSERT_TRUE(registered.has_value());  // else registration waits for the slow scale
  auto quick = co_await within(m->scale_service("quick", 2), 10s);
  KORVAN_CO_ASSERT_TRUE(quick.has_value());  // else another service's scale waits for the slow one
  EXPECT_TRUE(quick->has_value());
  EXPECT_EQ(*(co_await m->service_replica_count("quick")), 2u);

  gate->release.add_permits(1);
  co_await handle.join();
  EXPECT_TRUE(slow->has_value());
  EXPECT_EQ(*(co_await m->service_replica_count("slow")), 1u);
}

TEST_F(ServiceManagerTest, ALongScaleBlocksNoUnrelatedOperation) {
  auto m = manager();
  run(slow_scale_blocks_nothing_else(m.get(), runtime_.get()));
}

// A failed init is returned unchanged and its container does not stay behind.
class FailingInitActions final : public InitActions {
 public:
  core::Status parse(const spec::InitStep&) const override { return core::ok(); }
  core::Task<core::Status> execute(const spec::InitStep& step) const override {
    co_return core::Error::make("port 5432 closed");
  }
};

Task<void> init_failure(ServiceManager* m, RecordingRuntime* rt) {
  auto s = web_spec();
  spec::InitStep step;
  step.id = "wait-db";
  step.uses = "init.wait_tcp";
  s.init.steps.push_back(step);
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", s)).has_value());
  auto result = co_await m->scale_service("web", 1);
  KORVAN_CO_ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().has(Errc::InitActionFailed));
  EXPECT_EQ(result.error().message(),
            "Init action failed for 'web-rep-1': step 'wait-db' failed: Init action failed for "
            "'web-rep-1': port 5432 closed");
  EXPECT_EQ(rt->calls(), (std::vector<std::string>{"pull registry.local/web:1", "create web-rep-1",
                                                   "stop web-rep-1 30s", "remove web-rep-1"}));
  EXPECT_EQ(co_await rt->inner.container_count(), 0u);
}

TEST_F(ServiceManagerTest, FailedInitIsReturnedAndItsContainerDiscarded) {
  auto m = manager();
  m->with_init_actions(std::make_shared<FailingInitActions>());
  run(init_failure(m.get(), runtime_.get()));
}

Task<void> gaps_are_filled(ServiceManager* m, RecordingRuntime* rt) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 5)).has_value());
  // A replica whose container cannot be removed stays recorded: a gap.
  rt->faults.remove = {5};
  EXPECT_FALSE((co_await m->scale_service("web", 2)).has_value());
  rt->faults = {};
  {
    // (A braced list and a co_await in one statement trip g++ 12.)
    const auto got = numbers(co_await m->get_service_containers("web"));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 5}));
  }

  // Scaling up fills the gap; replica 5's record survives.
  auto before = (co_await m->replicas_of("web"))->at(ContainerId("web", 5));
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 5)).has_value());
  {
    // (A braced list and a co_await in one statement trip g++ 12.)
    const auto got = numbers(co_await m->get_service_containers("web"));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  }
  auto after = (co_await m->replicas_of("web"))->at(ContainerId("web", 5));
  EXPECT_EQ(after.health_monitor.has_value(), before.health_monitor.has_value()) << "the record is left as it was";
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(rt->count("create web-rep-5"), 1u) << "replica 5 was never created again";

  // Scaling down keeps the lowest numbers.
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  rt->faults.remove = {2};
  EXPECT_FALSE((co_await m->scale_service("web", 1)).has_value());
  rt->faults = {};
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
  {
    // (A braced list and a co_await in one statement trip g++ 12.)
    const auto got = numbers(co_await m->get_service_containers("web"));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1}));
  }
}

TEST_F(ServiceManagerTest, NewReplicasTakeTheLowestFreeNumbers) {
  auto m = manager();
  run(gaps_are_filled(m.get(), runtime_.get()));
}

// ---- overlay, DNS and proxy ------------------------------------------------------------

Task<void> overlay_paths(ServiceManager* m, RecordingRuntime* rt, overlay::DnsServer* dns,
                         FakeOverlayManager* overlay, bool fail_attach) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 2)).has_value());
  auto replicas = co_await m->replicas_of("web");
  const auto& r1 = replicas->at(ContainerId("web", 1));
  if (fail_attach) {
    EXPECT_EQ(r1.overlay_ip->to_string(), "172.17.0.3") << "falls back to the runtime's address";
    EXPECT_TRUE((co_await dns->lookup("web.service.local")).empty());
    EXPECT_EQ(rt->count("ip web-rep-"), 2u);
  } else {
    EXPECT_EQ(r1.overlay_ip->to_string(), "10.200.0.1");
    EXPECT_EQ(rt->count("ip web-rep-"), 0u) << "an overlay address needs no runtime address";
    auto service = co_await dns->lookup("web.service.local");
    EXPECT_EQ(service.size(), 2u);
    auto replica2 = co_await dns->lookup("2.web.service.local");
    KORVAN_CO_ASSERT_TRUE(replica2.size() == 1);
    EXPECT_EQ(replica2[0].to_string(), "10.200.0.2");
    // Removing a replica takes its own name and its address under the service name.
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
    EXPECT_TRUE((co_await dns->lookup("2.web.service.local")).empty());
    service = co_await dns->lookup("web.service.local");
    KORVAN_CO_ASSERT_TRUE(service.size() == 1);
    EXPECT_EQ(service[0].to_string(), "10.200.0.1");
  }
  EXPECT_EQ(overlay->attachments.load(), 2);
  EXPECT_EQ(rt->count("pid web-rep-"), 2u);
}

TEST_F(ServiceManagerTest, OverlayAttachmentGivesAddressAndDnsNames) {
  for (bool fail_attach : {false, true}) {
    SCOPED_TRACE(fail_attach ? "attachment fails" : "attachment succeeds");
    runtime_ = std::make_shared<RecordingRuntime>();
    auto fake = std::make_unique<FakeOverlayManager>(fail_attach);
    auto* overlay = fake.get();
    auto m = manager(share_overlay_manager(std::move(fake)));
    auto dns = std::make_shared<RefusingDns>(std::set<std::string>{});
    m->with_dns_server(dns);
    run(overlay_paths(m.get(), runtime_.get(), dns.get(), overlay, fail_attach));
  }
}

Task<void> no_pid_and_refused_dns(ServiceManager* no_overlay, ServiceManager* no_pid, ServiceManager* dns_refuses,
                                  RecordingRuntime* rt, overlay::DnsServer* dns) {
  KORVAN_CO_ASSERT_TRUE((co_await no_overlay->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await no_overlay->scale_service("web", 1)).has_value());
  EXPECT_EQ(rt->count("pid "), 0u) << "without overlay manager no pid is asked for";

  rt->faults.no_pid = true;
  KORVAN_CO_ASSERT_TRUE((co_await no_pid->upsert_service("api", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await no_pid->scale_service("api", 1)).has_value());
  auto api = co_await no_pid->replicas_of("api");
  EXPECT_EQ(api->at(ContainerId("api", 1)).overlay_ip->to_string(), "172.17.0.3");
  rt->faults = {};

  // The service name is refused; the replica name is registered all the same.
  KORVAN_CO_ASSERT_TRUE((co_await dns_refuses->upsert_service("db", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await dns_refuses->scale_service("db", 1)).has_value());
  EXPECT_TRUE((co_await dns->lookup("db.service.local")).empty());
  EXPECT_EQ((co_await dns->lookup("1.db.service.local")).size(), 1u);
}

TEST_F(ServiceManagerTest, MissingPidAndRefusedDnsNamesDoNotStopTheStart) {
  auto no_overlay = manager();
  auto no_pid = manager(share_overlay_manager(std::make_unique<FakeOverlayManager>()));
  auto dns_refuses = manager(share_overlay_manager(std::make_unique<FakeOverlayManager>()));
  auto dns = std::make_shared<RefusingDns>(std::set<std::string>{"db.service.local"});
  dns_refuses->with_dns_server(dns);
  run(no_pid_and_refused_dns(no_overlay.get(), no_pid.get(), dns_refuses.get(), runtime_.get(), dns.get()));
}

Task<std::vector<proxy::Backend>> backends_of(ProxyManager* proxy, std::string service, std::uint16_t port) {
  auto lb = co_await proxy->router()->find_service(service, port);
  if (!lb) co_return std::vector<proxy::Backend>{};
  co_return co_await lb->backends();
}

Task<void> proxy_backends(ServiceManager* m, RecordingRuntime* rt, ProxyManager* proxy) {
  struct Case {
    std::string service;
    std::vector<spec::EndpointSpec> endpoints;
    std::vector<std::uint16_t> ports;  // a backend set per port, each with both replicas
  };
  const std::vector<Case> cases = {
      {"tcp-only", {endpoint("db", P::Tcp, 5432)}, {}},
      {"https-first", {endpoint("secure", P::Https, 8443), endpoint("plain", P::Http, 80)}, {8443, 80}},
      {"ws", {endpoint("admin", P::Udp, 53), endpoint("live", P::Websocket, 9000)}, {9000}},
      {"same-port", {endpoint("a", P::Http, 8080, "/a"), endpoint("b", P::Http, 8080, "/b")}, {8080}},
  };
  for (const auto& c : cases) {
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service(c.service, web_spec(c.endpoints))).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service(c.service, 2)).has_value());
    EXPECT_TRUE(proxy->router()->services_named(c.service).size() == c.ports.size())
        << c.service << ": one backend set per HTTP-like endpoint port, none for other endpoints";
    for (const auto port : c.ports) {
      auto backends = co_await backends_of(proxy, c.service, port);
      KORVAN_CO_ASSERT_TRUE(backends.size() == 2);
      EXPECT_EQ(backends[0].addr.to_string(), "172.17.0.3:" + std::to_string(port)) << c.service;
      EXPECT_EQ(backends[1].addr.to_string(), "172.17.0.4:" + std::to_string(port)) << c.service;
      EXPECT_EQ(backends[0].health, proxy::BackendHealth::Unknown)
          << c.service << ": no health section: no probe, the backend stays eligible";
    }
  }
  // A removed replica is no longer a backend, on any of its ports.
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("https-first", 1)).has_value());
  for (const std::uint16_t port : {8443, 80}) {
    auto left = co_await backends_of(proxy, "https-first", port);
    KORVAN_CO_ASSERT_TRUE(left.size() == 1);
    EXPECT_EQ(left[0].addr.to_string(), "172.17.0.3:" + std::to_string(port));
  }

  // Without any address: no backend, but the record exists.
  const auto http = web_spec({endpoint("http", P::Http, 8080)});
  rt->faults.no_ip = true;
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("dark", http)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("dark", 1)).has_value());
  EXPECT_TRUE((co_await backends_of(proxy, "dark", 8080)).empty());
  auto dark = co_await m->replicas_of("dark");
  EXPECT_FALSE(dark->at(ContainerId("dark", 1)).overlay_ip.has_value());
  EXPECT_TRUE(dark->contains(ContainerId("dark", 1)));
  rt->faults.no_ip = false;
  rt->faults.ip_query = {1};
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("dim", http)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("dim", 1)).has_value());
  EXPECT_TRUE((co_await backends_of(proxy, "dim", 8080)).empty());
}

TEST_F(ServiceManagerTest, StartedReplicasBecomeProxyBackends) {
  auto m = manager();
  auto proxy = std::make_shared<ProxyManager>();
  m->with_proxy_manager(proxy);
  run(proxy_backends(m.get(), runtime_.get(), proxy.get()));
}

Task<void> backend_follows_recreation(ServiceManager* m, RecordingRuntime* rt, ProxyManager* proxy) {
  const auto spec = web_spec(std::vector<spec::EndpointSpec>{endpoint("a", P::Http, 8080), endpoint("b", P::Http, 9090)});
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", spec)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
  const auto ids = co_await m->get_service_containers("web");
  KORVAN_CO_ASSERT_TRUE(ids.size() == 1);
  rt->faults.ip_shift = 10;
  KORVAN_CO_ASSERT_TRUE((co_await m->restart_replica(ids[0])).has_value());
  for (const std::uint16_t port : {8080, 9090}) {
    auto backends = co_await backends_of(proxy, "web", port);
    KORVAN_CO_ASSERT_TRUE(backends.size() == 1);
    EXPECT_EQ(backends[0].addr.to_string(), "172.17.0.13:" + std::to_string(port))
        << "the old address left the set, the new one joined it";
  }
}

Task<void> running_replicas_follow_containers(ServiceManager* m, RecordingRuntime* rt) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  auto running = co_await m->running_replicas("web");
  KORVAN_CO_ASSERT_TRUE(running.has_value());
  EXPECT_EQ(numbers(*running), (std::vector<std::uint32_t>{1, 2, 3}));

  // A container that exited is no longer running, though still a replica.
  KORVAN_CO_ASSERT_TRUE((co_await rt->inner.stop_container(ContainerId("web", 2), core::Duration::from_secs(1))).has_value());
  running = co_await m->running_replicas("web");
  EXPECT_EQ(numbers(*running), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(*co_await m->service_replica_count("web"), 3u);

  // A failed re-creation leaves it not running and unhealthy ...
  rt->faults.create = {2};
  EXPECT_FALSE((co_await m->restart_replica(ContainerId("web", 2))).has_value());
  running = co_await m->running_replicas("web");
  EXPECT_EQ(numbers(*running), (std::vector<std::uint32_t>{1, 3}));
  auto health = co_await m->replica_health("web");
  KORVAN_CO_ASSERT_TRUE(health.has_value() && health->size() == 3);
  EXPECT_EQ((*health)[1].health, ReplicaHealth::Unhealthy);
  // ... until a later one succeeds.
  rt->faults.create.clear();
  KORVAN_CO_ASSERT_TRUE((co_await m->restart_replica(ContainerId("web", 2))).has_value());
  running = co_await m->running_replicas("web");
  EXPECT_EQ(numbers(*running), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE((co_await m->running_replicas("nope")).has_value());
}

// A replica's data outlives every re-creation of it (a restart, also one
// that failed) and goes only when the replica leaves its service.
Task<void> replica_data_goes_with_the_replica(ServiceManager* m, RecordingRuntime* rt) {
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 3)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->restart_replica(ContainerId("web", 2))).has_value());
  rt->faults.create = {3};
  EXPECT_FALSE((co_await m->restart_replica(ContainerId("web", 3))).has_value());
  rt->faults.create.clear();
  EXPECT_EQ(rt->data_removed(), std::vector<std::string>{}) << "restarts keep the data";
  EXPECT_EQ(rt->count("remove web-rep-2"), 1u) << "the restart did re-create the container";

  // Scale-down: replicas 2 and 3 (no container since its failed re-creation).
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
  EXPECT_EQ(rt->data_removed(), (std::vector<std::string>{"web-rep-2", "web-rep-3"}));
  // A container that refuses to go keeps its data with it.
  rt->faults.stop = {1};
  rt->faults.remove = {1};
  EXPECT_FALSE((co_await m->scale_service("web", 0)).has_value());
  EXPECT_EQ(rt->data_removed().size(), 2u);
  rt->faults = {};
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 0)).has_value());
  EXPECT_EQ(rt->data_removed(), (std::vector<std::string>{"web-rep-2", "web-rep-3", "web-rep-1"}));
}

TEST_F(ServiceManagerTest, ReplicaDataGoesOnlyWithTheReplica) {
  auto m = manager();
  run(replica_data_goes_with_the_replica(m.get(), runtime_.get()));
}

TEST_F(ServiceManagerTest, RunningReplicasAreThoseWhoseContainersRun) {
  auto m = manager();
  run(running_replicas_follow_containers(m.get(), runtime_.get()));
}

TEST_F(ServiceManagerTest, RecreatedReplicaBackendFollowsItsNewAddress) {
  auto m = manager();
  auto proxy = std::make_shared<ProxyManager>();
  m->with_proxy_manager(proxy);
  run(backend_follows_recreation(m.get(), runtime_.get(), proxy.get()));
}

// ---- scale_service: registries and supervisor ---------------------------------------------

Task<void> registries_and_supervisor(ServiceManager* m, RecordingRuntime* rt, proxy::ServiceRegistry* routes,
                                     proxy::StreamRegistry* streams, ContainerSupervisor* supervisor) {
  auto s = web_spec({endpoint("main", P::Http, 8080), endpoint("dns", P::Udp, 5353),
                     endpoint("db", P::Tcp, 5432)});
  s.errors.on_panic.action = spec::PanicAction::Isolate;
  KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("api", s)).has_value());
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("api", 2)).has_value());

  auto route = routes->find("main.api.shop");
  KORVAN_CO_ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->backends, (std::vector<core::SocketAddr>{
                                 {boost::asio::ip::make_address("172.17.0.3"), 8080},
                                 {boost::asio::ip::make_address("172.17.0.4"), 8080}}));
  auto udp = streams->find_udp(5353);
  KORVAN_CO_ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->backends.size(), 2u);
  EXPECT_EQ(udp->backends[1].to_string(), "172.17.0.4:5353");
  auto tcp = streams->find_tcp(5432);
  EXPECT_EQ(tcp->backends[0].to_string(), "172.17.0.3:5432");

  for (std::uint32_t r : {1u, 2u}) {
    auto record = co_await supervisor->find(ContainerId("shop", "api", r));
    KORVAN_CO_ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->panic_action, spec::PanicAction::Isolate);
    EXPECT_EQ(record->service_name, "api");
  }

  // A scale-up that fails half-way still hands the replicas it started to
  // the proxy and the supervisor.
  rt->faults.create = {4};
  auto failed = co_await m->scale_service("api", 5);
  EXPECT_FALSE(failed.has_value());
  rt->faults = {};
  EXPECT_TRUE((co_await supervisor->find(ContainerId("shop", "api", 3))).has_value());
  EXPECT_FALSE((co_await supervisor->find(ContainerId("shop", "api", 4))).has_value());
  EXPECT_EQ(routes->find("main.api.shop")->backends.size(), 3u);

  // Scaling to zero empties every list and unregisters every replica.
  KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("api", 0)).has_value());
  EXPECT_TRUE(routes->find("main.api.shop")->backends.empty());
  EXPECT_TRUE(routes->find("api.shop")->backends.empty());
  EXPECT_TRUE(streams->find_tcp(5432)->backends.empty());
  EXPECT_EQ(co_await supervisor->size(), 0u);
}

TEST_F(ServiceManagerTest, ScalingRefreshesBackendListsAndSupervision) {
  auto m = manager();
  auto routes = std::make_shared<proxy::ServiceRegistry>();
  auto streams = std::make_shared<proxy::StreamRegistry>();
  auto supervisor = std::make_shared<ContainerSupervisor>(runtime_, SupervisorConfig{});
  m->with_deployment_name("shop").with_route_registry(routes).with_stream_registry(streams).with_supervisor(
      supervisor);
  run(registries_and_supervisor(m.get(), runtime_.get(), routes.get(), streams.get(), supervisor.get()));
}

TEST(ProxyRoutes, RegisteredPerEndpointAndDeployment) {
  struct Case {
    std::string name;
    std::optional<std::string> deployment;
    spec::EndpointSpec ep;
    std::vector<std::string> hosts;      // hosts with an entry (no path)
    std::vector<std::string> no_entry;   // hosts without one
    bool tls;
  };
  const std::vector<Case> cases = {
      {"main http", "shop", endpoint("main", P::Http, 8080), {"main.api.shop", "api.shop"}, {}, false},
      {"no deployment", std::nullopt, endpoint("main", P::Http, 8080), {"main.api.default", "api.default"}, {}, false},
      {"https named http", "shop", endpoint("http", P::Https, 443), {"http.api.shop"}, {"api.shop"}, true},
      {"http named https", "shop", endpoint("https", P::Http, 80), {"https.api.shop"}, {"api.shop"}, false},
      {"https named https", "shop", endpoint("https", P::Https, 443), {"https.api.shop", "api.shop"}, {}, true},
      {"websocket web", "shop", endpoint("web", P::Websocket, 81), {"web.api.shop", "api.shop"}, {}, false},
      {"admin", "shop", endpoint("admin", P::Http, 9000), {"admin.api.shop"}, {"api.shop"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceManager m(std::make_shared<MockRuntime>());
    if (c.deployment) m.with_deployment_name(*c.deployment);
    proxy::ServiceRegistry routes;
    m.register_proxy_routes(routes, "api", web_spec({c.ep}));
    for (const auto& host : c.hosts) {
      auto entry = routes.find(host);
      ASSERT_TRUE(entry.has_value()) << host;
      EXPECT_EQ(*entry, (proxy::ServiceEntry{"api", {}, c.ep.name + ".api.service", c.tls}));
    }
    for (const auto& host : c.no_entry) EXPECT_FALSE(routes.find(host).has_value()) << host;
    EXPECT_EQ(routes.size(), c.hosts.size());
  }

  // A path keys the entry by host and path; stream endpoints without a
  // stream registry are skipped without stopping the others.
  ServiceManager m(std::make_shared<MockRuntime>());
  proxy::ServiceRegistry routes;
  m.register_proxy_routes(routes, "api",
                          web_spec({endpoint("db", P::Tcp, 5432), endpoint("v1", P::Http, 80, "/v1")}));
  EXPECT_FALSE(routes.find("v1.api.default").has_value());
  EXPECT_TRUE(routes.find("v1.api.default", "/v1").has_value());
  EXPECT_EQ(routes.size(), 1u);
}

// ---- health verdicts -------------------------------------------------------------------

Task<void> verdicts_in_order(ProxyManager* proxy) {
  const core::SocketAddr addr(boost::asio::ip::make_address("10.200.0.5"), 8080);
  co_await proxy->add_backend("web", addr);
  auto callback = health_status_callback(co_await boost::asio::this_coro::executor, "web", addr,
                                         std::shared_ptr<ProxyManager>(proxy, [](ProxyManager*) {}));
  // Many verdicts in a burst: the last one must win.
  for (int i = 0; i < 200; ++i) (*callback)(ContainerId("web", 1), i % 2 == 0);
  (*callback)(ContainerId("web", 1), false);
  auto lb = co_await proxy->router()->find_service("web", 8080);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto backends = co_await lb->backends();
    if (backends[0].health == proxy::BackendHealth::Unhealthy) {
      // Let any stray late update land, then check again.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(boost::asio::use_awaitable);
      EXPECT_EQ((co_await lb->backends())[0].health, proxy::BackendHealth::Unhealthy);
      co_return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the last verdict was never applied";
      co_return;
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

TEST(HealthStatusCallback, AppliesVerdictsOfOneBackendInOrder) {
  ProxyManager proxy;
  core::block_on(verdicts_in_order(&proxy));
}

Task<void> unknown_service_and_backend(ProxyManager* proxy) {
  const core::SocketAddr v6(boost::asio::ip::make_address("fe80::1%1"), 80);
  const core::SocketAddr other_scope(boost::asio::ip::make_address("fe80::1%2"), 80);
  co_await proxy->update_backend_health("ghost", v6, false);
  EXPECT_EQ(co_await proxy->router()->find_service("ghost", 80), nullptr) << "no balancer is created";
  co_await proxy->add_backend("web", v6);
  co_await proxy->update_backend_health("web", other_scope, false);
  auto lb = co_await proxy->router()->find_service("web", 80);
  EXPECT_EQ((co_await lb->backends())[0].health, proxy::BackendHealth::Unknown)
      << "an address that differs in its scope id is another backend";
  co_await proxy->update_backend_health("web", v6, false);
  EXPECT_EQ((co_await lb->backends())[0].health, proxy::BackendHealth::Unhealthy);
  co_await proxy->update_backend_health("web", v6, true);
  EXPECT_EQ((co_await lb->backends())[0].health, proxy::BackendHealth::Healthy);
}

TEST(ProxyManager, HealthUpdatesMatchExactAddresses) {
  ProxyManager proxy;
  core::block_on(unknown_service_and_backend(&proxy));
}

// ---- concurrency ---------------------------------------------------------------------------

struct Race {
  ServiceManager* manager;
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  core::AsyncEvent finished;
  int total = 0;
};

Task<void> scaler(Race* race, std::string service, std::vector<std::uint32_t> targets) {
  for (auto t : targets)
    if (!(co_await race->manager->scale_service(service, t)).has_value()) ++race->failures;
  if (++race->done == race->total) race->finished.set();
}

Task<void> reader(Race* race, std::string service) {
  for (int i = 0; i < 30; ++i) {
    auto count = co_await race->manager->service_replica_count(service);
    if (!count.has_value() || *count > 6) ++race->failures;
    auto ids = co_await race->manager->get_service_containers(service);
    std::set<std::uint32_t> unique;
    for (const auto& id : ids) unique.insert(id.replica);
    if (unique.size() != ids.size()) ++race->failures;
    (void)co_await race->manager->list_services();
  }
  if (++race->done == race->total) race->finished.set();
}

Task<void> reregister(Race* race) {
  // (A braced list and a co_await in one statement trip g++ 12.)
  const auto spec = web_spec(std::vector<spec::EndpointSpec>(1, endpoint("http", P::Http, 8080)));
  for (int i = 0; i < 5; ++i)
    if (!(co_await race->manager->upsert_service("api", spec)).has_value()) ++race->failures;
  if (++race->done == race->total) race->finished.set();
}

TEST_F(ServiceManagerTest, ConcurrentScalingOfOneServiceStaysConsistent) {
  auto m = manager();
  auto supervisor = std::make_shared<ContainerSupervisor>(runtime_, SupervisorConfig{});
  auto proxy = std::make_shared<ProxyManager>();
  m->with_supervisor(supervisor).with_proxy_manager(proxy);
  run([](ServiceManager* m) -> Task<void> {
    // (A braced list and a co_await in one statement trip g++ 12.)
    const auto spec = web_spec(std::vector<spec::EndpointSpec>(1, endpoint("http", P::Http, 8080)));
    EXPECT_TRUE((co_await m->upsert_service("api", spec)).has_value());
    EXPECT_TRUE((co_await m->upsert_service("web", spec)).has_value());
  }(m.get()));

  Race race;
  race.manager = m.get();
  race.total = 7;
  auto ex = async_->executor();
  core::spawn(ex, scaler(&race, "api", {3, 1, 4, 0, 2}), "scaler-a");
  core::spawn(ex, scaler(&race, "api", {5, 2, 6, 3}), "scaler-b");
  core::spawn(ex, scaler(&race, "web", {2, 0, 3}), "scaler-c");
  core::spawn(ex, scaler(&race, "web", {4, 1}), "scaler-d");
  core::spawn(ex, reader(&race, "api"), "reader-a");
  core::spawn(ex, reader(&race, "web"), "reader-b");
  core::spawn(ex, reregister(&race), "registrar");
  run(race.finished.wait());
  EXPECT_EQ(race.failures.load(), 0);

  // Whatever the interleaving, map, back-end, supervisor and proxy agree.
  run([](ServiceManager* m, RecordingRuntime* rt, ContainerSupervisor* sup, ProxyManager* proxy) -> Task<void> {
    std::size_t total = 0;
    for (const std::string service : {"api", "web"}) {
      auto ids = co_await m->get_service_containers(service);
      total += ids.size();
      std::vector<std::uint32_t> expected;
      for (std::uint32_t r = 1; r <= ids.size(); ++r) expected.push_back(r);
      EXPECT_EQ(numbers(ids), expected) << service << ": numbers stay dense";
      for (const auto& id : ids) {
        EXPECT_TRUE((co_await sup->find(id)).has_value()) << id;
        auto state = co_await rt->inner.container_state(id);
        EXPECT_EQ(*state, ContainerState::running()) << id;
      }
      auto lb = co_await proxy->router()->find_service(service, 8080);
      KORVAN_CO_ASSERT_TRUE(lb != nullptr);
      EXPECT_EQ((co_await lb->backends()).size(), ids.size()) << service;
    }
    EXPECT_EQ(co_await sup->size(), total);
    EXPECT_EQ(co_await rt->inner.container_count(), total) << "no container left unrecorded";
  }(m.get(), runtime_.get(), supervisor.get(), proxy.get()));
}

TEST_F(ServiceManagerTest, ContainerProviderListsTheReplicas) {
  auto m = manager();
  run([](std::shared_ptr<ServiceManager> m) -> Task<void> {
    ServiceContainerProvider provider(m);
    EXPECT_TRUE((co_await provider.list_containers("web")).empty());
    EXPECT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
    EXPECT_TRUE((co_await m->scale_service("web", 2)).has_value());
    {
      // (A braced list and a co_await in one statement trip g++ 12.)
      std::vector<ContainerId> ids;
      for (const auto& ref : co_await provider.list_containers("web")) ids.emplace_back(ref.service, ref.replica);
      const auto got = numbers(ids);
      EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
    }
  }(m));
}

// The statistics of a deployment's replicas are read from the containers the
// runtime knows by the deployment's name.
TEST_F(ServiceManagerTest, StatsOfADeploymentsReplicas) {
  auto m = manager();
  m->with_deployment_name("shop");
  run([](std::shared_ptr<ServiceManager> m, RuntimeSharedPtr rt) -> Task<void> {
    ServiceContainerProvider provider(m);
    RuntimeStatsProvider stats(rt);
    EXPECT_TRUE((co_await m->upsert_service("web", web_spec())).has_value());
    EXPECT_TRUE((co_await m->scale_service("web", 2)).has_value());
    const auto refs = co_await provider.list_containers("web");
    KORVAN_CO_ASSERT_TRUE(refs.size() == 2u);
    for (const auto& ref : refs) {
      EXPECT_EQ(ref.deployment, "shop");
      auto got = co_await stats.stats(ref);
      EXPECT_TRUE(got.sample.has_value()) << got.error;
    }
  }(m, runtime_));
}

}  // namespace
}  // namespace korvan::agent
