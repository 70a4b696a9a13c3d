#include "agent/src/runtime.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <unordered_map>

#include "agent/src/oci_files.hpp"
#include "spec/src/types.hpp"
#include "spec/src/validate.hpp"

namespace korvan::agent {
namespace {

TEST(ContainerId, TextFormAndMapKey) {
  struct Case {
    ContainerId id;
    std::string text;
  };
  const Case cases[] = {
      {{"api", 1}, "api-rep-1"},
      {{"api", 0}, "api-rep-0"},
      {{"api", 4294967295u}, "api-rep-4294967295"},
      {{"web-2", 10}, "web-2-rep-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.id.to_string(), c.text);
  }
  std::unordered_map<ContainerId, int, ContainerIdHash> map;
  map[{"web", 1}] = 1;
  map[{"web", 2}] = 2;
  map[{"web", 1}] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ((map[{"web", 1}]), 3);
}

TEST(ContainerId, NameAndDeploymentKeepIdsApart) {
  struct Case {
    ContainerId id;
    std::string name;
  };
  const Case cases[] = {
      {{"shop", "web", 1}, "korvan.shop.web.1"},
      {{"blog", "web", 1}, "korvan.blog.web.1"},
      {{"web", 1}, "korvan.web.1"},
      {{"a-b", "c-d-2", 4294967295u}, "korvan.a-b.c-d-2.4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.name(), c.name);
    const auto back = parse_container_name(c.name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.id);
  }
  std::unordered_map<ContainerId, int, ContainerIdHash> map;
  map[{"shop", "web", 1}] = 1;
  map[{"blog", "web", 1}] = 2;
  map[{"web", 1}] = 3;
  EXPECT_EQ(map.size(), 3u);
  EXPECT_NE((ContainerId{"shop", "web", 1}), (ContainerId{"blog", "web", 1}));
}

TEST(ContainerId, ParseRefusesWhatNoIdNames) {
  const char* names[] = {
      "",                         // nothing
      "korvan.",                  // prefix only
      "korvan.web",               // no replica
      "docker.shop.web.1",        // another prefix
      "korvan.shop.web.1.2",      // one part too many
      "korvan.shop..1",           // empty service
      "korvan.shop.web.",         // empty replica
      "korvan.shop.web.01",       // leading zero: two names for one id
      "korvan.shop.web.-1",       // sign
      "korvan.shop.web.4294967296",  // beyond 32 bits
      "korvan.shop.w_b.1",        // character outside the set
      "korvan.sh/op.web.1",       // a path separator
      "korvan.shop.web.1 ",       // trailing space
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_container_name(name).has_value());
  }
  EXPECT_FALSE(is_container_name_part(std::string(64, 'a')));
  EXPECT_TRUE(is_container_name_part(std::string(63, 'a')));
}

// Validation bounds the replica names by their lengths here: the longest
// names a spec may have give a hostname and an OCI id the runtimes accept,
// and one byte more is refused.
TEST(ContainerId, LongestNamesValidationAcceptsFitTheRuntimes) {
  auto spec_with = [](const std::string& deployment, const std::string& service, std::uint32_t replicas) {
    spec::DeploymentSpec s;
    s.version = "v1";
    s.deployment = deployment;
    spec::ServiceSpec svc;
    svc.image.name = "n";
    svc.scale.value = spec::ScaleSpec::Fixed{replicas};
    s.services.emplace(service, std::move(svc));
    return s;
  };
  struct Case {
    std::string deployment;
    std::string service;
    std::uint32_t replicas;
  };
  const Case cases[] = {
      {"demo", std::string(57, 's'), 1},         // hostname of 63 bytes
      {"demo", std::string(54, 's'), spec::kMaxReplicas},  // the same with the most replicas (four digits)
      {std::string(63, 'd'), std::string(55, 's'), 1},  // OCI id of 128 bytes
      {std::string(63, 'd'), std::string(52, 's'), spec::kMaxReplicas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " x" + std::to_string(c.replicas));
    ASSERT_FALSE(spec::validate_spec(spec_with(c.deployment, c.service, c.replicas)));
    const ContainerId id(c.deployment, c.service, c.replicas);
    EXPECT_LE(id.to_string().size(), spec::kMaxHostnameBytes);
    EXPECT_TRUE(is_safe_container_name(id.name()));
    EXPECT_TRUE(spec::validate_spec(spec_with(c.deployment, c.service + "s", c.replicas)));
  }
}

TEST(AgentError, DisplayTexts) {
  using namespace std::chrono_literals;
  struct Case {
    core::Error err;
    Errc code;
    std::string text;
  };
  const Case cases[] = {
      {agent_error::not_found("web-rep-3", "container not found"), Errc::NotFound,
       "Container 'web-rep-3' not found: container not found"},
      {agent_error::pull_failed("nginx:1", "boom"), Errc::PullFailed,
       "Failed to pull image 'nginx:1': boom"},
      {agent_error::create_failed("web-rep-1", "x"), Errc::CreateFailed,
       "Failed to create container 'web-rep-1': x"},
      {agent_error::start_failed("web-rep-1", "y"), Errc::StartFailed,
       "Failed to start container 'web-rep-1': y"},
      {agent_error::unexpected_exit("web-rep-1", -1), Errc::UnexpectedExit,
       "Container 'web-rep-1' exited unexpectedly with code -1"},
      {agent_error::health_check_failed("a-rep-1", "r"), Errc::HealthCheckFailed,
       "Health check failed for 'a-rep-1': r"},
      {agent_error::init_action_failed("a-rep-1", "r"), Errc::InitActionFailed,
       "Init action failed for 'a-rep-1': r"},
      {agent_error::timeout(30s), Errc::Timeout, "Timeout after 30s"},
      {agent_error::timeout(1500ms), Errc::Timeout, "Timeout after 1.5s"},
      {agent_error::timeout(100ms), Errc::Timeout, "Timeout after 100ms"},
      {agent_error::timeout(0s), Errc::Timeout, "Timeout after 0ns"},
      {agent_error::dependency_timeout("web", "db", "healthy", 300s), Errc::DependencyTimeout,
       "Dependency timeout: 'web' waiting for 'db' (healthy) after 300s"},
      {agent_error::invalid_spec("bad"), Errc::InvalidSpec, "Invalid spec: bad"},
      {agent_error::network("down"), Errc::Network, "Network error: down"},
      {agent_error::configuration("none"), Errc::Configuration, "Configuration error: none"},
      {agent_error::internal("oops"), Errc::Internal, "Internal error: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(display(c.err), c.text);
  }
}

TEST(AgentError, KeepsItsCodeUnderContext) {
  auto err = agent_error::not_found("svc", "service not found")
                 .with_context("Failed to scale service");
  EXPECT_TRUE(err.has(Errc::NotFound));
  EXPECT_EQ(display(err), "Failed to scale service: Container 'svc' not found: service not found");
}

// How a replica's end is told in a failed start and at a restart.
TEST(ContainerEnd, Describes) {
  struct Case {
    ContainerEnd end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 0, std::nullopt}, "exited with status 1"},
      {{0, 0, std::nullopt}, "exited with status 0"},
      {{137, 9, std::nullopt}, "killed by signal 9 (Killed)"},
      {{137, 9, 64ull << 20}, "killed for exceeding its memory limit of 64Mi"},
      // A shell whose child the OOM killer ended exits 137 itself.
      {{137, 0, 1536ull << 10}, "killed for exceeding its memory limit of 1536Ki"},
      {{137, 9, std::numeric_limits<std::uint64_t>::max()}, "killed for exceeding its memory limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.end.describe(), c.text);
  }
  EXPECT_EQ(memory_size_text(1ull << 30), "1Gi");
  EXPECT_EQ(memory_size_text(1000), "1000");
  EXPECT_EQ(memory_size_text(0), "0");
}

TEST(ContainerState, DebugFormsAndStoppedStates) {
  struct Case {
    ContainerState state;
    std::string text;
    bool stopped;
  };
  const Case cases[] = {
      {ContainerState::pending(), "Pending", false},
      {ContainerState::initializing(), "Initializing", false},
      {ContainerState::running(), "Running", false},
      {ContainerState::stopping(), "Stopping", false},
      {ContainerState::exited(0), "Exited { code: 0 }", true},
      {ContainerState::exited(-9), "Exited { code: -9 }", true},
      {ContainerState::failed("oom \"killed\""), "Failed { reason: \"oom \\\"killed\\\"\" }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.state.to_string(), c.text);
    EXPECT_EQ(c.state.is_stopped(), c.stopped);
  }
  EXPECT_NE(ContainerState::exited(0), ContainerState::exited(1));
  EXPECT_EQ(ContainerState::failed("a"), ContainerState::failed("a"));
}

}  // namespace
}  // namespace korvan::agent
