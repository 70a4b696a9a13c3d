#include "spec/src/errors.hpp"

#include <gtest/gtest.h>

namespace korvan::spec {
namespace {

TEST(ValidationErrorKind, Texts) {
  struct Case {
    ValidationErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {kind::InvalidVersion{"1.0"}, "invalid version (found: 1.0)"},
      {kind::EmptyDeploymentName{}, "deployment name is empty"},
      {kind::EmptyServiceName{}, "service name is empty"},
      {kind::EmptyImageName{}, "image name is empty"},
      {kind::InvalidPort{70000}, "port 70000 is out of valid range (1-65535)"},
      {kind::InvalidCpu{0.0}, "CPU limit 0 is invalid (must be > 0)"},
      {kind::InvalidCpu{-1.5}, "CPU limit -1.5 is invalid (must be > 0)"},
      {kind::InvalidCpu{1e20}, "CPU limit 100000000000000000000 is invalid (must be > 0)"},
      {kind::InvalidMemoryFormat{"1G"}, "memory format '1G' is invalid"},
      {kind::InvalidDuration{"5x"}, "duration format '5x' is invalid"},
      {kind::DuplicateEndpoint{"main"}, "duplicate endpoint 'main'"},
      {kind::UnknownInitAction{"init.x"}, "unknown init action 'init.x'"},
      {kind::UnknownDependency{"db"}, "dependency references unknown service 'db'"},
      {kind::CircularDependency{"a", "b"}, "circular dependency detected: 'a' depends on 'b'"},
      {kind::InvalidScaleRange{5, 3}, "invalid scale range: min 5 > max 3"},
      {kind::EmptyScaleTargets{}, "scale targets are empty in adaptive mode"},
      {kind::InvalidEnvVar{"A=B", "contains '='"}, "invalid environment variable 'A=B': contains '='"},
      {kind::InvalidCronSchedule{"x", "bad"}, "invalid cron schedule 'x': bad"},
      {kind::ScheduleOnlyForCron{}, "schedule field is only valid for rtype: cron"},
      {kind::CronRequiresSchedule{}, "rtype: cron requires a schedule field"},
      {kind::Generic{"as is"}, "as is"},
      {kind::InsufficientNodes{18446744073709551615ull, 2, "m"},
       "insufficient nodes: need 18446744073709551615 but only 2 available - m"},
      {kind::InvalidTunnelProtocol{"sctp"}, "invalid tunnel protocol 'sctp' (must be tcp or udp)"},
      {kind::InvalidTunnelPort{0, "local_port"}, "invalid tunnel local_port port: 0 (must be 0 or 1-65535)"},
      {kind::InvalidTunnelTtl{"2x", "r"}, "invalid tunnel max_ttl '2x': r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.kind), c.text);
  }
}

TEST(SpecError, TextsAndCauseChains) {
  ValidationError with_path{kind::UnknownDependency{"db"}, "services.web.depends"};
  EXPECT_EQ(with_path.to_string(), "dependency references unknown service 'db' at services.web.depends");
  ValidationError no_path{kind::Generic{"version: version must be 'v1', found '1.0'"}, ""};
  EXPECT_EQ(no_path.to_string(), "version: version must be 'v1', found '1.0' at ");

  // A validation failure has exactly two links.
  auto v = SpecError::validation(with_path).to_error();
  ASSERT_EQ(v.frames().size(), 2u);
  EXPECT_EQ(v.message(), "Validation error: dependency references unknown service 'db' at services.web.depends");
  EXPECT_EQ(v.frames()[1].message, "dependency references unknown service 'db' at services.web.depends");
  EXPECT_TRUE(v.has(Errc::Validation));

  auto y = SpecError::yaml("missing field `version`").to_error();
  EXPECT_EQ(y.message(), "YAML parse error: missing field `version`");
  EXPECT_EQ(y.frames()[1].message, "missing field `version`");
  EXPECT_TRUE(y.has(Errc::YamlError));

  auto io = SpecError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.to_string(), "IO error reading <unknown>: No such file or directory (os error 2)");
  auto ioe = io.to_error();
  ASSERT_EQ(ioe.frames().size(), 2u);
  EXPECT_EQ(ioe.frames()[1].message, "No such file or directory (os error 2)");
  EXPECT_EQ(ioe.frames()[1].code, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(SpecError, DebugForms) {
  EXPECT_EQ(debug_string(ValidationErrorKind{kind::EmptyServiceName{}}), "EmptyServiceName");
  EXPECT_EQ(ValidationError({kind::InvalidPort{0}, "a.b"}).debug_string(),
            "ValidationError { kind: InvalidPort { port: 0 }, path: \"a.b\" }");
  EXPECT_EQ(SpecError::yaml("x \"y\"").debug_string(), "YamlError(\"x \\\"y\\\"\")");
}

}  // namespace
}  // namespace korvan::spec
