#include "agent/src/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/testing/test_util.hpp"

namespace korvan::agent {
namespace {

using fakes::ScopedEnv;

TEST(ResolveEnv, ReferencesAndLiterals) {
  ScopedEnv env;
  env.set("KORVAN_TEST_HOME", "/root");
  env.set("KORVAN_TEST_EMPTY", "");
  env.set("KORVAN_TEST_EQ", "a=b=c");
  struct Case {
    std::string value;
    std::string entry;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"$E:KORVAN_TEST_HOME", "K=/root", 0},
      {"$E:KORVAN_TEST_EMPTY", "K=", 1},
      {"$E:KORVAN_TEST_EQ", "K=a=b=c", 0},
      {"$E", "K=$E", 0},
      {"$e:KORVAN_TEST_HOME", "K=$e:KORVAN_TEST_HOME", 0},
      {"$S:db_password", "K=$S:db_password", 0},
      {"x=$E:KORVAN_TEST_HOME", "K=x=$E:KORVAN_TEST_HOME", 0},
      {"", "K=", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = resolve_env_value({{"K", c.value}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->vars, std::vector<std::string>{c.entry});
    EXPECT_EQ(r->warnings.size(), c.warnings);
  }
  auto warned = resolve_env_value({{"K", "$E:KORVAN_TEST_EMPTY"}});
  EXPECT_EQ(warned->warnings, std::vector<std::string>{
                                  "environment variable 'KORVAN_TEST_EMPTY' is set but empty"});
  auto empty = resolve_env_value({});
  EXPECT_TRUE(empty->vars.empty());
  EXPECT_TRUE(empty->warnings.empty());
}

TEST(ResolveEnv, MissingOrInvalidVariablesFail) {
  ScopedEnv env;
  env.unset("KORVAN_TEST_MISSING");
  env.set("KORVAN_TEST_LATIN1", "caf\xe9");
  struct Case {
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"$E:KORVAN_TEST_MISSING",
       "environment variable 'KORVAN_TEST_MISSING' referenced by $E:KORVAN_TEST_MISSING is not set"},
      {"$E:", "environment variable '' referenced by $E: is not set"},
      {"$E:KORVAN_TEST_LATIN1",
       "environment variable 'KORVAN_TEST_LATIN1' referenced by $E:KORVAN_TEST_LATIN1 is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = resolve_env_value({{"OK", "plain"}, {"K", c.value}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has(EnvErrc::EnvVarNotSet));
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(env_error::secret_not_found("db").message(), "secret 'db' referenced by $S:db was not found");
  EXPECT_EQ(env_error::secret_resolution("vault down").message(), "secret resolution error: vault down");
}

}  // namespace
}  // namespace korvan::agent
