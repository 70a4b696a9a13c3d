#include "api/src/signing_secret.hpp"

#include <gtest/gtest.h>

namespace korvan::api {
namespace {

TEST(SigningSecretRuleTest, ForgeableSecretsNeverServeBeyondLoopback) {
  const std::string strong(32, 's');
  struct Case {
    const char* name;
    std::string bind;
    std::optional<std::string> secret;  // nullopt: none configured
    std::string expect_bind;            // empty: refused
    std::string expect_error;           // part of the refusal
    bool default_secret = false;
    bool narrowed = false;
  };
  const Case cases[] = {
      {"no secret, wildcard v4 narrows", "0.0.0.0:3669", std::nullopt, "127.0.0.1:3669", "", true, true},
      {"no secret, wildcard v6 narrows", "[::]:80", std::nullopt, "[::1]:80", "", true, true},
      {"no secret, loopback stays", "127.0.0.5:9000", std::nullopt, "127.0.0.5:9000", "", true, false},
      {"no secret, v6 loopback stays", "[::1]:9000", std::nullopt, "[::1]:9000", "", true, false},
      {"no secret, v4-mapped loopback stays", "[::ffff:127.0.0.1]:1", std::nullopt,
       "[::ffff:127.0.0.1]:1", "", true, false},
      {"no secret, specific address refused", "192.0.2.7:3669", std::nullopt, "",
       "no token-signing secret is configured: listening on 192.0.2.7:3669 needs one of at least 32 bytes"},
      {"no secret, v4-mapped outside address refused", "[::ffff:192.0.2.7]:1", std::nullopt, "",
       "no token-signing secret"},
      {"empty secret refused on loopback", "127.0.0.1:1", "", "", "the token-signing secret is empty"},
      {"empty secret refused on wildcard", "0.0.0.0:1", "", "", "the token-signing secret is empty"},
      {"short secret fine on loopback", "127.0.0.1:1", "short", "127.0.0.1:1", ""},
      {"short secret refused beyond loopback", "0.0.0.0:3669", std::string(31, 's'), "",
       "a token-signing secret of at least 32 bytes is needed to listen on 0.0.0.0:3669 (the one given has 31)"},
      {"32 bytes serve anywhere", "0.0.0.0:3669", strong, "0.0.0.0:3669", ""},
      {"32 bytes serve a specific address", "192.0.2.7:3669", strong, "192.0.2.7:3669", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiConfig config;
    config.bind = SocketAddress::parse(c.bind).value();
    std::optional<core::Secret> secret;
    if (c.secret) secret = core::Secret(*c.secret);
    auto choice = apply_signing_secret_rule(config, secret);
    if (c.expect_bind.empty()) {
      ASSERT_FALSE(choice.has_value());
      EXPECT_NE(choice.error().message().find(c.expect_error), std::string::npos) << choice.error().message();
      EXPECT_EQ(config.bind.to_string(), c.bind) << "a refusal leaves the settings alone";
      continue;
    }
    ASSERT_TRUE(choice.has_value()) << choice.error().flat();
    EXPECT_EQ(config.bind.to_string(), c.expect_bind);
    EXPECT_EQ(choice->default_secret, c.default_secret);
    EXPECT_EQ(choice->narrowed, c.narrowed);
    EXPECT_EQ(config.jwt_secret.expose(), c.secret ? *c.secret : std::string(kDefaultJwtSecret));
  }
}

TEST(SigningSecretRuleTest, SecretTextNeverAppearsInRefusals) {
  ApiConfig config;
  auto choice = apply_signing_secret_rule(config, core::Secret("hunter2-short"));
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error().flat().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace korvan::api
