// Where credentials may be sent, and how values enter the leader's URLs.

#include "bin/runtime/src/commands/node/leader_api.hpp"

#include <gtest/gtest.h>

namespace korvan::cli::node {
namespace {

TEST(LeaderApi, CredentialsGoOnlyOverTlsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://10.0.0.1:3669/", true},
      {"https://leader.example/", true},
      {"http://127.0.0.1:3669/", true},
      {"http://127.9.9.9/", true},
      {"http://localhost:3669/", true},
      {"http://[::1]:3669/", true},
      {"http://10.0.0.1:3669/", false},
      {"http://leader.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"https://127.0.0.1.evil.example/", false},
      {"http://user@127.0.0.1/", false},
      {"http://localhost.evil.example/", false},
      {"http://0.0.0.0:3669/", false},
      {"ftp://127.0.0.1/", false},
      {"10.0.0.1:3669/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_credential_endpoint(c.url, "the key");
    EXPECT_EQ(checked.has_value(), c.allowed) << (checked ? "" : checked.error().message());
  }
  EXPECT_EQ(check_credential_endpoint("http://10.0.0.1:3669/", "the key").error().message(),
            "Refusing to send the key to http://10.0.0.1:3669 over plain HTTP: use an https:// endpoint (plain "
            "http is allowed for loopback only)");
}

TEST(LeaderApi, JoinUrlFollowsTheTokenEndpointOnly) {
  struct Case {
    const char* leader_addr;
    const char* endpoint;
    const char* url;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:3669", "127.0.0.1:3669", "http://127.0.0.1:3669/api/v1/cluster/join"},
      {"http://127.0.0.1:3669/", "127.0.0.1:3669", "http://127.0.0.1:3669/api/v1/cluster/join"},
      {"https://10.0.0.1:3669", "10.0.0.1:3669", "https://10.0.0.1:3669/api/v1/cluster/join"},
      // Another address typed by the operator: the token's leader still.
      {"127.0.0.1:4000", "127.0.0.1:3669", "http://127.0.0.1:3669/api/v1/cluster/join"},
      {"https://10.0.0.2:3669", "10.0.0.1:3669", "https://10.0.0.1:3669/api/v1/cluster/join"},
      {"leader.example", "[::1]:3669", "http://[::1]:3669/api/v1/cluster/join"},
      // A remote leader over plain HTTP would see the token in clear, whatever
      // the operator typed.
      {"10.0.0.1:3669", "10.0.0.1:3669", ""},
      {"127.0.0.1:3669", "10.0.0.1:3669", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leader_addr) + " / " + c.endpoint);
    auto url = cluster_join_url(c.leader_addr, c.endpoint);
    if (std::string(c.url).empty()) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(LeaderApi, PathValuesAreEscapedWhole) {
  EXPECT_EQ(url_segment("node-1_a.b~c"), "node-1_a.b~c");
  EXPECT_EQ(url_segment("a/b?c#d e%f"), "a%2Fb%3Fc%23d%20e%25f");
  EXPECT_EQ(url_segment(".."), "%2E%2E");
  EXPECT_EQ(url_segment("."), "%2E");
  EXPECT_EQ(url_segment("..."), "...");
  EXPECT_EQ(url_segment("\xc3\xa9"), "%C3%A9");
}

TEST(LeaderApi, RefusalsNameTheStandardReasonPhrase) {
  EXPECT_EQ(refused_message("Join request failed", 404, ""), "Join request failed: 404 Not Found - ");
  EXPECT_EQ(refused_message("Failed to add label", 500, "boom"),
            "Failed to add label: 500 Internal Server Error - boom");
  EXPECT_EQ(refused_message("x", 299, "b"), "x: 299 - b");
}

}  // namespace
}  // namespace korvan::cli::node
