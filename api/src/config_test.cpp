#include "api/src/config.hpp"

#include <gtest/gtest.h>

namespace korvan::api {
namespace {

TEST(ApiConfigTest, DefaultsServeOnAllAddressesWithLimitsOnAndNoCredentials) {
  ApiConfig c;
  EXPECT_EQ(c.bind.to_string(), "0.0.0.0:3669");
  EXPECT_EQ(c.jwt_secret.expose(), "SET_A_REAL_KEY_HERE_NOW");
  EXPECT_EQ(c.jwt_secret.expose().size(), 23u);
  EXPECT_EQ(c.cors_max_age_secs, 3600u);
  EXPECT_FALSE(c.cors_allow_credentials);
  EXPECT_TRUE(c.cors_origins.empty());
  EXPECT_EQ(c.rate_limit_rps, 100u);
  EXPECT_EQ(c.rate_limit_burst, 50u);
  EXPECT_TRUE(c.rate_limit_enabled);
  EXPECT_TRUE(c.swagger_enabled);
  EXPECT_FALSE(c.token_api_key.has_value());
  EXPECT_FALSE(c.token_api_secret.has_value());
}

TEST(SocketAddressTest, ParsesAddressesAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string shown;  // empty: refused
  };
  const Case cases[] = {
      {"0.0.0.0:3669", "0.0.0.0:3669"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"0.0.0.0:99999", ""},   // port beyond 16 bits
      {"0.0.0.0:65536", ""},
      {"localhost:3669", ""},  // a host name is not an address
      {"0.0.0.0", ""},         // no port
      {"0.0.0.0:", ""},
      {":3669", ""},
      {"::1:80", ""},          // IPv6 needs brackets
      {"[::1]", ""},
      {"[::1]80", ""},
      {"01.2.3.4:80", ""},     // no octal-looking octets
      {"1.2.3:80", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:-1", ""},
      {" 1.2.3.4:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::parse(c.text);
    if (c.shown.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().flat();
      EXPECT_EQ(parsed->to_string(), c.shown);
    }
  }
}

}  // namespace
}  // namespace korvan::api
