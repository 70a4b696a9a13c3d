#include "spec/src/types.hpp"

#include <gtest/gtest.h>

namespace korvan::spec {
namespace {

// The defaults of a service that gives only its image, as the reader fills them.
TEST(SpecRecords, DefaultsOfABareService) {
  ServiceSpec s;
  EXPECT_EQ(s.rtype, ResourceType::Service);
  EXPECT_FALSE(s.schedule);
  EXPECT_EQ(s.image.pull_policy, PullPolicy::IfNotPresent);
  EXPECT_EQ(s.resources, ResourcesSpec{});
  EXPECT_FALSE(s.resources.cpu || s.resources.memory || s.resources.gpu);
  EXPECT_EQ(s.network.overlays.service, (OverlaySettings{true, true, true}));
  EXPECT_EQ(s.network.overlays.global, (OverlaySettings{true, true, false}));
  EXPECT_EQ(s.network.join.mode, JoinMode::Token);
  EXPECT_EQ(s.network.join.scope, JoinScope::Service);
  auto* adaptive = std::get_if<ScaleSpec::Adaptive>(&s.scale.value);
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->min, 1u);
  EXPECT_EQ(adaptive->max, 10u);
  EXPECT_EQ(adaptive->cooldown, Duration::from_secs(30));
  EXPECT_EQ(adaptive->targets, ScaleTargets{});
  EXPECT_EQ(s.health.retries, 3u);
  EXPECT_EQ(s.health.check.value, (std::variant<HealthCheck::Tcp, HealthCheck::Http, HealthCheck::Command>{HealthCheck::Tcp{0}}));
  EXPECT_EQ(s.errors.on_init_failure.action, InitFailureAction::Fail);
  EXPECT_EQ(s.errors.on_panic.action, PanicAction::Restart);
  EXPECT_EQ(s.node_mode, NodeMode::Shared);
  EXPECT_EQ(s.service_type, ServiceType::Standard);
  EXPECT_FALSE(s.privileged || s.host_network);

  // Within a written block the per-key defaults apply.
  EXPECT_EQ(OverlayConfig{}.service, (OverlaySettings{false, false, false}));
  EXPECT_EQ(OverlaySettings{}, (OverlaySettings{true, true, false}));
  EXPECT_EQ(DependsSpec{}.timeout, Duration::from_secs(300));
  EXPECT_EQ(GpuSpec{}.vendor, "nvidia");
  EXPECT_EQ(ApiSpec{}.bind, "0.0.0.0:3669");
  EXPECT_EQ(WasmHttpConfig{}.idle_timeout, Duration::from_secs(300));
  EXPECT_EQ(EndpointSpec{}.expose, ExposeType::Internal);
}

TEST(SpecEnums, SpellingsAndVariantNames) {
  EXPECT_EQ(to_string(PullPolicy::IfNotPresent), "if_not_present");
  EXPECT_EQ(variant_name(PullPolicy::IfNotPresent), "IfNotPresent");
  EXPECT_EQ(to_string(ServiceType::WasmHttp), "wasmhttp");
  EXPECT_EQ(parse_enum<Protocol>("websocket"), Protocol::Websocket);
  EXPECT_EQ(parse_enum<Protocol>("HTTP"), std::nullopt);
  EXPECT_EQ(parse_enum<TimeoutAction>("continue"), TimeoutAction::Continue);
  EXPECT_EQ(parse_enum<InitFailureAction>("continue"), std::nullopt);
}

}  // namespace
}  // namespace korvan::spec
