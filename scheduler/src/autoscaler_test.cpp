#include "scheduler/src/autoscaler.hpp"

#include <gtest/gtest.h>

#include "scheduler/src/error.hpp"

namespace korvan::scheduler {
namespace {

using D = ScalingDecision;

spec::ScaleSpec adaptive(std::uint32_t min, std::uint32_t max, spec::ScaleTargets targets,
                         std::optional<core::Duration> cooldown = std::nullopt) {
  return spec::ScaleSpec{spec::ScaleSpec::Adaptive{min, max, cooldown, targets}};
}
spec::ScaleTargets cpu(std::uint8_t t) { return {t, std::nullopt, std::nullopt}; }
AggregatedServiceMetrics load(double cpu, double mem = 0, std::optional<double> rps = std::nullopt) {
  return {cpu, mem, rps, 1};
}

// Metrics in, decision out. Every earlier sample feeds the moving averages
// (alpha 0.3) before the last one is decided on.
TEST(Autoscaler, DecisionTable) {
  struct Case {
    const char* name;
    spec::ScaleSpec spec;
    std::uint32_t replicas;
    std::vector<AggregatedServiceMetrics> samples;
    D expected;
  };
  const Case cases[] = {
      {"target reached exactly", adaptive(1, 5, cpu(80)), 2, {load(80)}, D::scale_up(2, 3, "CPU 80.0% >= 80%")},
      {"both targets reached, reasons in order", adaptive(1, 5, {80, 70, std::nullopt}), 2, {load(90, 75)},
       D::scale_up(2, 3, "CPU 90.0% >= 80%, Memory 75.0% >= 70%")},
      {"at max: no scale-up, above half: no scale-down", adaptive(1, 3, cpu(80)), 3, {load(95)},
       D::no_change("Within bounds (CPU: 95.0%, Mem: 0.0%)")},
      {"exactly half the target scales down", adaptive(1, 5, cpu(80)), 3, {load(40)},
       D::scale_down(3, 2, "All metrics below scale-down threshold")},
      {"just above half holds", adaptive(1, 5, cpu(80)), 3, {load(40.1)},
       D::no_change("Within bounds (CPU: 40.1%, Mem: 0.0%)")},
      {"at min: no scale-down", adaptive(2, 5, cpu(80)), 2, {load(1)},
       D::no_change("Within bounds (CPU: 1.0%, Mem: 0.0%)")},
      {"no targets scale down to min", adaptive(1, 5, {}), 2, {load(99)},
       D::scale_down(2, 1, "All metrics below scale-down threshold")},
      {"smoothing: 50 then 100 averages 65", adaptive(1, 5, cpu(66)), 2, {load(50), load(100)},
       D::no_change("Within bounds (CPU: 65.0%, Mem: 0.0%)")},
      {"request rate per replica", adaptive(1, 5, {std::nullopt, std::nullopt, 100}), 2, {load(0, 0, 250.0)},
       D::scale_up(2, 3, "RPS/instance 125.0 >= 100")},
      {"a rate target without a rate does not block a scale-down",
       adaptive(1, 5, {std::nullopt, std::nullopt, 100}), 2, {load(0)},
       D::scale_down(2, 1, "All metrics below scale-down threshold")},
      {"no replicas: the rate is not divided by zero", adaptive(0, 5, {std::nullopt, std::nullopt, 100}), 0,
       {load(0, 0, 150.0)}, D::scale_up(0, 1, "RPS/instance 150.0 >= 100")},
      {"fixed at target", spec::ScaleSpec{spec::ScaleSpec::Fixed{3}}, 3, {load(99)},
       D::no_change("Fixed mode: at target")},
      {"fixed above target", spec::ScaleSpec{spec::ScaleSpec::Fixed{3}}, 5, {load(99)},
       D::scale_down(5, 3, "Fixed mode: adjusting to 3 replicas")},
      {"fixed below target", spec::ScaleSpec{spec::ScaleSpec::Fixed{3}}, 1, {load(0)},
       D::scale_up(1, 3, "Fixed mode: adjusting to 3 replicas")},
      {"manual", spec::ScaleSpec{spec::ScaleSpec::Manual{}}, 1, {load(99)}, D::blocked("Manual scaling mode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Autoscaler scaler(kSmoothingFactor, std::make_shared<core::ManualClock>());
    core::block_on(scaler.register_service("web", c.spec, c.replicas));
    core::Result<D> got = D{};
    for (const auto& m : c.samples) got = core::block_on(scaler.evaluate("web", m));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(Autoscaler, CooldownRunsFromTheRecordedStep) {
  struct Case {
    const char* name;
    std::optional<core::Duration> cooldown;
    core::Duration after;
    D expected;
  };
  const Case cases[] = {
      {"20.5 s into 60 s", core::Duration::from_secs(60), core::Duration::from_millis(20'500),
       D::blocked("Cooldown active: 39s remaining")},
      {"under a second left", core::Duration::from_secs(60), core::Duration::from_millis(59'500),
       D::blocked("Cooldown active: 0s remaining")},
      {"60 s passed", core::Duration::from_secs(60), core::Duration::from_secs(60), D::scale_up(3, 4, "CPU 90.0% >= 80%")},
      {"default 30 s still running", std::nullopt, core::Duration::from_secs(29), D::blocked("Cooldown active: 1s remaining")},
      {"default 30 s passed", std::nullopt, core::Duration::from_secs(30), D::scale_up(3, 4, "CPU 90.0% >= 80%")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<core::ManualClock>();
    Autoscaler scaler(kSmoothingFactor, clock);
    core::block_on(scaler.register_service("web", adaptive(1, 5, cpu(80), c.cooldown), 2));
    ASSERT_TRUE(core::block_on(scaler.record_scale_action("web", 3)).has_value());
    clock->advance(c.after);
    auto got = core::block_on(scaler.evaluate("web", load(90)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

// A count outside the adaptive bounds (made by someone else, or an initial
// count the spec does not allow) is no reason of its own: the cooldown holds,
// then the load rule moves it one replica, never towards the far side.
TEST(Autoscaler, OutsideItsBoundsTheLoadRuleMovesOneStep) {
  struct Case {
    const char* name;
    std::uint32_t min, max, replicas;
    double cpu;
    bool in_cooldown;
    D expected;
  };
  const Case cases[] = {
      {"below min under load", 3, 5, 1, 90, false, D::scale_up(1, 2, "CPU 90.0% >= 80%")},
      {"below min without load", 3, 5, 1, 0, false, D::no_change("Within bounds (CPU: 0.0%, Mem: 0.0%)")},
      {"below min in cooldown", 3, 5, 1, 90, true, D::blocked("Cooldown active: 50s remaining")},
      {"above max without load", 1, 4, 9, 0, false, D::scale_down(9, 8, "All metrics below scale-down threshold")},
      {"above max under load", 1, 4, 9, 90, false, D::no_change("Within bounds (CPU: 90.0%, Mem: 0.0%)")},
      {"above max in cooldown", 1, 4, 9, 0, true, D::blocked("Cooldown active: 50s remaining")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<core::ManualClock>();
    Autoscaler scaler(kSmoothingFactor, clock);
    core::block_on(scaler.register_service("web", adaptive(c.min, c.max, cpu(80), core::Duration::from_secs(60)),
                                           c.replicas));
    if (c.in_cooldown) {
      ASSERT_TRUE(core::block_on(scaler.record_scale_action("web", c.replicas)).has_value());
      clock->advance(core::Duration::from_secs(10));
    }
    auto got = core::block_on(scaler.evaluate("web", load(c.cpu)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(Autoscaler, FixedModeIgnoresTheCooldown) {
  Autoscaler scaler(kSmoothingFactor, std::make_shared<core::ManualClock>());
  core::block_on(scaler.register_service("web", spec::ScaleSpec{spec::ScaleSpec::Fixed{3}}, 2));
  ASSERT_TRUE(core::block_on(scaler.record_scale_action("web", 5)).has_value());
  auto got = core::block_on(scaler.evaluate("web", load(0)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, D::scale_down(5, 3, "Fixed mode: adjusting to 3 replicas"));
}

TEST(Autoscaler, UnknownServiceAndReRegistration) {
  Autoscaler scaler(kSmoothingFactor, std::make_shared<core::ManualClock>());
  auto eval = core::block_on(scaler.evaluate("ghost", load(1)));
  ASSERT_FALSE(eval.has_value());
  EXPECT_EQ(eval.error().message(), "Service not found: ghost");
  EXPECT_TRUE(eval.error().has(Errc::ServiceNotFound));
  EXPECT_FALSE(core::block_on(scaler.state_of("ghost")).has_value()) << "no state is created";
  auto rec = core::block_on(scaler.record_scale_action("ghost", 2));
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().message(), "Service not found: ghost");

  core::block_on(scaler.register_service("web", adaptive(1, 5, cpu(80)), 2));
  (void)core::block_on(scaler.evaluate("web", load(50)));
  ASSERT_TRUE(core::block_on(scaler.record_scale_action("web", 3)).has_value());
  auto state = core::block_on(scaler.state_of("web"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->current_replicas, 3u);
  EXPECT_TRUE(state->last_scale_time.has_value());
  EXPECT_EQ(state->cpu_average.value, 50);

  core::block_on(scaler.register_service("web", adaptive(1, 5, cpu(80)), 1));
  state = core::block_on(scaler.state_of("web"));
  EXPECT_EQ(state->current_replicas, 1u);
  EXPECT_FALSE(state->last_scale_time.has_value()) << "registering again resets the state";
  EXPECT_FALSE(state->cpu_average.seeded);
}

TEST(ScalingDecision, DebugForm) {
  EXPECT_EQ(D::scale_up(2, 3, "CPU 80.0% >= 80%").to_string(), "ScaleUp { from: 2, to: 3, reason: \"CPU 80.0% >= 80%\" }");
  EXPECT_EQ(D::blocked("Manual scaling mode").to_string(), "Blocked { reason: \"Manual scaling mode\" }");
}

}  // namespace
}  // namespace korvan::scheduler
