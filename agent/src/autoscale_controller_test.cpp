#include "agent/src/autoscale_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

#include "agent/src/metrics_providers.hpp"
#include "agent/src/mock_runtime.hpp"
#include "agent/testing/test_util.hpp"
#include "core/src/task_handle.hpp"
#include "observability/testing/log_capture.hpp"
#include "scheduler/src/error.hpp"

namespace asio = boost::asio;

namespace korvan::agent {
namespace {

using core::Task;
using std::chrono::seconds;

// A synthetic load: one sample per replica the service manager lists, at the
// CPU percentage the test sets.
class SyntheticLoad final : public scheduler::MetricsSource {
 public:
  explicit SyntheticLoad(ServiceManagerSharedPtr m) : m_(std::move(m)) {}
  void set_cpu(double cpu) { cpu_.store(cpu); }
  int calls() const { return calls_.load(); }

  Task<core::Result<std::vector<scheduler::ContainerMetrics>>> collect(std::string service) override {
    ++calls_;
    const auto ids = co_await m_->get_service_containers(service);
    if (ids.empty()) co_return scheduler::scheduler_error::metrics_collection("No containers found for service: " + service);
    std::vector<scheduler::ContainerMetrics> out(ids.size());
    for (auto& s : out) {
      s.cpu_percent = cpu_.load();
      s.memory_bytes = 10;
      s.memory_limit = 100;
    }
    co_return out;
  }
  std::string name() const override { return "synthetic"; }

 private:
  ServiceManagerSharedPtr m_;
  std::atomic<double> cpu_{0};
  std::atomic<int> calls_{0};
};

Task<std::size_t> count_of(std::shared_ptr<ServiceManager> m, std::string service) {
  auto n = co_await m->service_replica_count(std::move(service));
  co_return n.has_value() ? *n : 0;
}

spec::ScaleSpec adaptive(std::uint32_t min, std::uint32_t max, std::uint8_t cpu_target) {
  return spec::ScaleSpec{spec::ScaleSpec::Adaptive{min, max, core::Duration::from_secs(60), {cpu_target, {}, {}}}};
}

TEST(ServicesNeedAutoscaling, OnlyWithAnAdaptiveService) {
  spec::ServiceSpec fixed, manual, adapt;
  fixed.scale.value = spec::ScaleSpec::Fixed{2};
  manual.scale.value = spec::ScaleSpec::Manual{};
  adapt.scale = adaptive(1, 3, 80);
  EXPECT_FALSE(services_need_autoscaling({}));
  EXPECT_FALSE(services_need_autoscaling({{"a", fixed}, {"b", manual}}));
  EXPECT_TRUE(services_need_autoscaling({{"a", fixed}, {"c", adapt}}));
}

// Scales up under load one replica per step, waits out the cooldown between
// steps, stops at max, and scales back down once the load is gone.
TEST(AutoscaleController, ScalesWithTheLoadBetweenBoundsAndCooldowns) {
  auto rt = std::make_shared<MockRuntime>();
  auto m = std::make_shared<ServiceManager>(rt);
  auto clock = std::make_shared<core::ManualClock>();
  auto load = std::make_shared<SyntheticLoad>(m);
  auto controller = std::make_shared<AutoscaleController>(m, load, core::Duration::from_secs(10), clock);
  core::block_on([](std::shared_ptr<ServiceManager> m, std::shared_ptr<core::ManualClock> clock,
                    std::shared_ptr<SyntheticLoad> load, std::shared_ptr<AutoscaleController> c) -> Task<void> {
    spec::ServiceSpec s;
    s.image.name = "registry.local/web:1";
    s.scale = adaptive(1, 3, 80);
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", s)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
    co_await c->register_service("web", s.scale, 1);
    spec::ServiceSpec fixed = s;
    fixed.scale.value = spec::ScaleSpec::Fixed{1};
    co_await c->register_service("fixed", fixed.scale, 1);  // skipped: never evaluated

    load->set_cpu(95);
    const auto t0 = clock->now();
    auto loop = core::spawn_abortable(co_await asio::this_coro::executor, c->run(), "autoscaler");
    auto replicas = [m]() { return count_of(m, "web"); };

    // Tick at t0 (at once): 1 -> 2. Ticks at 10..50 s fall in the 60 s
    // cooldown; the tick at 60 s: 2 -> 3. At max, the load changes nothing.
    struct Step {
      int at;
      double cpu;
      std::size_t replicas;
    };
    const Step steps[] = {{0, 95, 2}, {10, 95, 2}, {50, 95, 2}, {60, 95, 3}, {120, 95, 3},
                          {130, 10, 3}, {180, 10, 2}, {240, 10, 1}, {300, 10, 1}};
    int now = 0;
    for (const auto& step : steps) {
      load->set_cpu(step.cpu);
      if (step.at > now) {
        // Moves tick by tick, so every tick's evaluation runs.
        for (int t = now + 10; t <= step.at; t += 10) {
          co_await clock->wait_for_deadline(t0 + seconds(t));
          clock->advance(core::Duration::from_secs(10));
        }
        now = step.at;
      }
      co_await clock->wait_for_deadline(t0 + seconds(now + 10));
      EXPECT_EQ(co_await replicas(), step.replicas) << "at " << step.at << " s";
    }
    c->shutdown();
    co_await loop.join();
    EXPECT_FALSE(loop.is_aborted()) << "the loop ends on the shutdown signal";
    auto state = co_await c->autoscaler().state_of("fixed");
    EXPECT_FALSE(state.has_value());
  }(m, clock, load, controller));
}

TEST(AutoscaleController, MissingMetricsSkipAndAStepStartsTheCooldown) {
  auto rt = std::make_shared<MockRuntime>();
  auto m = std::make_shared<ServiceManager>(rt);
  auto clock = std::make_shared<core::ManualClock>();
  auto load = std::make_shared<SyntheticLoad>(m);
  AutoscaleController c(m, load, core::Duration::from_secs(10), clock);
  obs::testing::LogCapture logs;
  core::block_on([](std::shared_ptr<ServiceManager> m, AutoscaleController* c,
                    std::shared_ptr<SyntheticLoad> load, std::shared_ptr<core::ManualClock> clock) -> Task<void> {
    spec::ServiceSpec s;
    s.image.name = "registry.local/web:1";
    s.scale = adaptive(1, 3, 80);
    // Registered for autoscaling but without replicas: no metrics, skipped.
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("idle", s)).has_value());
    co_await c->register_service("idle", s.scale, 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE((co_await c->evaluate_service("idle")).has_value());
      clock->advance(core::Duration::from_secs(10));
    }
    EXPECT_EQ(co_await count_of(m, "idle"), 0u);

    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", s)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
    co_await c->register_service("web", s.scale, 1);
    load->set_cpu(99);
    auto first = co_await c->evaluate_service("web");
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(co_await count_of(m, "web"), 2u);
    // Within the cooldown nothing is collected.
    const int calls = load->calls();
    EXPECT_TRUE((co_await c->evaluate_service("web")).has_value());
    EXPECT_EQ(load->calls(), calls);
  }(m, &c, load, clock));
  // Four evaluations without metrics, one warning.
  std::size_t warned = 0;
  for (const auto& e : logs.events())
    if (e.level == obs::Level::Warn && e.message == "Failed to collect metrics" && e.field("service") == "idle") ++warned;
  EXPECT_EQ(warned, 1u);
}

TEST(AutoscaleController, UnknownServiceScalingFailsWithoutCooldown) {
  auto rt = std::make_shared<MockRuntime>();
  auto m = std::make_shared<ServiceManager>(rt);
  auto clock = std::make_shared<core::ManualClock>();
  // Metrics for a service the manager has never held.
  struct Always final : scheduler::MetricsSource {
    std::atomic<int> calls{0};
    Task<core::Result<std::vector<scheduler::ContainerMetrics>>> collect(std::string) override {
      ++calls;
      co_return std::vector<scheduler::ContainerMetrics>(1, scheduler::ContainerMetrics{99, 1, 100, std::nullopt, {}});
    }
    std::string name() const override { return "always"; }
  };
  auto source = std::make_shared<Always>();
  AutoscaleController c(m, source, core::Duration::from_secs(10), clock);
  core::block_on([](AutoscaleController* c, std::shared_ptr<core::ManualClock> clock, Always* source) -> Task<void> {
    co_await c->register_service("ghost", adaptive(1, 3, 80), 1);
    auto first = co_await c->evaluate_service("ghost");
    KORVAN_CO_ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().has(Errc::NotFound));
    // Past the metrics cache: the same decision is tried again, no cooldown.
    clock->advance(core::Duration::from_secs(5));
    auto second = co_await c->evaluate_service("ghost");
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(source->calls.load(), 2);
  }(&c, clock, source.get()));
}

}  // namespace
}  // namespace korvan::agent
