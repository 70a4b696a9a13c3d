// `korvan token` run as the program: create, decode and info.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/src/auth.hpp"
#include "core/src/base64.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

using korvan::testing::CommandResult;

CommandResult korvan(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), korvan::testing::korvan_binary().string());
  return korvan::testing::run_command(args, env);
}

std::string b64url(std::string_view s) {
  return core::base64_encode(s, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

// The token line of `create`'s full output.
std::string token_of(const std::string& out) {
  auto start = out.find("\nToken:\n") + 8;
  return out.substr(start, out.find('\n', start) - start);
}

class TokenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
    ::unsetenv("KORVAN_JWT_SECRET");
  }
};

TEST_F(TokenCommandTest, InfoPrintsTheFixedSummary) {
  auto r = korvan({"token", "info"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Korvan Token System\n===================\n\nAvailable Roles:\n"
            "  admin    - Full access to all operations\n"
            "  operator - Can scale services, view logs, manage deployments\n"
            "  deployer - Can create and update deployments\n"
            "  reader   - Read-only access to deployments and services\n\n"
            "Token Format: JWT (HS256)\nDefault Expiry: 24 hours\n\n"
            "Environment Variables:\n"
            "  KORVAN_JWT_SECRET - JWT signing secret (required for production)\n"
            "  KORVAN_TOKEN      - Bearer token for API requests\n");
}

TEST_F(TokenCommandTest, CreateWithDefaultsWarnsAndSignsWithTheDefaultSecret) {
  auto r = korvan({"token", "create"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string warn = "Using default secret - tokens will only work with default server config";
  // The warning is a log event: standard error, never mixed into the output.
  EXPECT_NE(r.err.find(warn), std::string::npos);
  EXPECT_EQ(r.out.find(warn), std::string::npos);
  std::string token = token_of(r.out);
  std::string expected = "Token created successfully!\n\nSubject: dev\nRoles: admin\n"
                         "Expires in: 24 hours\n\nToken:\n" + token + "\n\nUsage:\n"
                         "  curl -H 'Authorization: Bearer " + token +
                         "' http://localhost:3669/api/v1/deployments\n";
  EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
  auto claims = api::verify_token(core::Secret("SET_A_REAL_KEY_HERE_NOW"), token);
  ASSERT_TRUE(claims.ok()) << claims.error().display();
  EXPECT_EQ(claims.value().exp - claims.value().iat, 86400u);
  EXPECT_EQ(claims.value().iss, "korvan");
  EXPECT_EQ(claims.value().sub, "dev");
  EXPECT_EQ(claims.value().roles, std::vector<std::string>{"admin"});
}

TEST_F(TokenCommandTest, CreateOptionsAndSecretSources) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string secret;  // the secret the token verifies with
    std::vector<std::string> roles;
    std::uint64_t lifetime;
    std::string roles_line;
  };
  const Case cases[] = {
      {"option wins over variable", {"--secret", "opt"}, {"KORVAN_JWT_SECRET=env"}, "opt",
       {"admin"}, 86400, "Roles: admin\n"},
      {"variable", {}, {"KORVAN_JWT_SECRET=env"}, "env", {"admin"}, 86400, "Roles: admin\n"},
      {"roles trimmed, empty dropped", {"--secret", "s", "-r", "admin, operator,,"}, {}, "s",
       {"admin", "operator"}, 86400, "Roles: admin, operator\n"},
      {"unicode space trimmed", {"--secret", "s", "--roles", "\u00a0reader\u3000, x"}, {}, "s",
       {"reader", "x"}, 86400, "Roles: reader, x\n"},
      {"empty roles", {"--secret", "s", "--roles", ""}, {}, "s", {}, 86400, "Roles: \n"},
      {"duplicates stay", {"--secret", "s", "-r", "a,a"}, {}, "s", {"a", "a"}, 86400,
       "Roles: a, a\n"},
      {"zero hours", {"--secret", "s", "-H", "0"}, {}, "s", {"admin"}, 0, "Roles: admin\n"},
      {"two hours", {"--secret", "s", "--hours", "2"}, {}, "s", {"admin"}, 7200, "Roles: admin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"token", "create", "-s", "bob"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = korvan(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Using default secret"), std::string::npos);
    EXPECT_NE(r.out.find("Subject: bob\n" + c.roles_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Expires in: " + std::to_string(c.lifetime / 3600) + " hours\n"),
              std::string::npos);
    // Verification is made at the token's issue time so that a zero lifetime
    // still reads its claims.
    std::string token = token_of(r.out);
    auto payload = core::base64_decode(token.substr(token.find('.') + 1,
                                                    token.rfind('.') - token.find('.') - 1),
                                       core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
    auto iat = nlohmann::json::parse(*payload)["iat"].get<std::uint64_t>();
    auto claims = api::verify_token_at(core::Secret(c.secret), token, iat);
    ASSERT_TRUE(claims.ok()) << claims.error().display();
    EXPECT_EQ(claims.value().roles, c.roles);
    EXPECT_EQ(claims.value().exp - claims.value().iat, c.lifetime);
    EXPECT_EQ(claims.value().sub, "bob");
  }
}

TEST_F(TokenCommandTest, EmptySecretsAreRefusedAndPrintNoToken) {
  // A token signed with an empty secret is one anyone can forge.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"empty --secret", {"--secret", ""}, {}},
      {"empty --secret beside a variable", {"--secret", ""}, {"KORVAN_JWT_SECRET=env"}},
      {"empty variable", {}, {"KORVAN_JWT_SECRET="}},
      {"empty variable, quiet", {"--quiet"}, {"KORVAN_JWT_SECRET="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"token", "create", "-s", "bob"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = korvan(args, c.env);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out.find("Token"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '.'), 0) << r.out;
    EXPECT_NE(r.err.find("the token-signing secret is empty"), std::string::npos) << r.err;
  }
}

TEST_F(TokenCommandTest, QuietPrintsOnlyTheToken) {
  auto r = korvan({"token", "create", "--quiet"});
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '.'), 2);
  EXPECT_TRUE(api::verify_token(core::Secret("SET_A_REAL_KEY_HERE_NOW"),
                                r.out.substr(0, r.out.size() - 1))
                  .ok());
}

TEST_F(TokenCommandTest, DecodePrintsSortedJsonAndTheExpiry) {
  auto made = korvan({"token", "create", "--quiet", "--secret", "x", "-s", "me"});
  std::string token = made.out.substr(0, made.out.size() - 1);
  auto r = korvan({"token", "decode", token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto payload = nlohmann::json::parse(*core::base64_decode(
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1),
      core::Base64Alphabet::UrlSafe, core::Base64Padding::None));
  std::string claims = "{\n  \"exp\": " + std::to_string(payload["exp"].get<std::uint64_t>()) +
                       ",\n  \"iat\": " + std::to_string(payload["iat"].get<std::uint64_t>()) +
                       ",\n  \"iss\": \"korvan\",\n  \"roles\": [\n    \"admin\"\n  ],\n"
                       "  \"sub\": \"me\"\n}";
  std::string head = "Token Header:\n{\n  \"alg\": \"HS256\",\n  \"typ\": \"JWT\"\n}\n\nToken Claims:\n" +
                     claims + "\n\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  std::string tail = r.out.substr(head.size());
  EXPECT_TRUE(tail == "[OK] Token expires in 24h 0m\n" || tail == "[OK] Token expires in 23h 59m\n")
      << tail;

  auto json = korvan({"token", "decode", "--json", token + "\n"});
  ASSERT_EQ(json.exit_code, 0);
  std::string sig = token.substr(token.rfind('.') + 1);
  EXPECT_EQ(json.out, "{\n  \"claims\": " +
                          [&] {
                            std::string c = claims;
                            std::string out;
                            for (char ch : c) {
                              out += ch;
                              if (ch == '\n') out += "  ";
                            }
                            return out;
                          }() +
                          ",\n  \"header\": {\n    \"alg\": \"HS256\",\n    \"typ\": \"JWT\"\n  },\n"
                          "  \"signature\": \"" + sig + "\\n\"\n}\n");
}

TEST_F(TokenCommandTest, DecodeExpiryLineOnlyForIntegerExp) {
  const std::string header = b64url(R"({"alg":"HS256"})");
  struct Case {
    std::string payload;
    std::string ending;  // what the output ends with
  };
  const Case cases[] = {
      {R"({"exp":5})", "\n[!] Token is EXPIRED\n"},
      {R"({"exp":1.5e9})", "  \"exp\": 1500000000.0\n}\n"},
      {R"({"exp":-5})", "  \"exp\": -5\n}\n"},
      {R"({"exp":"99999999999"})", "  \"exp\": \"99999999999\"\n}\n"},
      {R"({"exp":null})", "  \"exp\": null\n}\n"},
      {R"([1,{}])", "[\n  1,\n  {}\n]\n"},
      {R"({"exp":1,"exp":99999999999})", "[OK] Token expires in "},
      {R"({"b":[],"a":"\u00e9\n"})", "{\n  \"a\": \"\u00e9\\n\",\n  \"b\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = korvan({"token", "decode", header + "." + b64url(c.payload) + ".sig"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (c.ending.rfind("[OK]", 0) == 0) {
      EXPECT_NE(r.out.find(c.ending), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"exp\": 99999999999\n"), std::string::npos) << r.out;
      continue;
    }
    ASSERT_GE(r.out.size(), c.ending.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << r.out;
    if (c.ending.find("EXPIRED") == std::string::npos)
      EXPECT_EQ(r.out.find("Token is EXPIRED"), std::string::npos);
  }
}

TEST_F(TokenCommandTest, DecodeAcceptsPaddedAndStandardBase64) {
  std::string payload_std = core::base64_encode(R"({"sub":"??>"})");  // '+' or '/' and '='
  std::string payload_url_padded =
      core::base64_encode(R"({"sub":"??>"})", core::Base64Alphabet::UrlSafe);
  for (const auto& payload : {payload_std, payload_url_padded}) {
    SCOPED_TRACE(payload);
    auto r = korvan({"token", "decode", b64url("{}") + "." + payload + ".x"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"sub\": \"??>\""), std::string::npos) << r.out;
  }
}

TEST_F(TokenCommandTest, DecodeFailures) {
  const std::string header = b64url(R"({"alg":"HS256"})");
  struct Case {
    std::string token;
    std::string report_begins;
  };
  const Case cases[] = {
      {"a.b", "Error: Invalid JWT format: expected 3 parts separated by dots\n"},
      {"a.b.c.d", "Error: Invalid JWT format: expected 3 parts separated by dots\n"},
      {"nodot", "Error: Invalid JWT format: expected 3 parts separated by dots\n"},
      {"a..c", "Error: Failed to decode token header\n\nCaused by:\n    0: Failed to decode base64\n"},
      {" " + header + "." + b64url("{}") + ".c",
       "Error: Failed to decode token header\n\nCaused by:\n    0: Failed to decode base64\n"},
      {header + "..c", "Error: Failed to decode token payload\n\nCaused by:\n    0: Failed to parse JSON\n"},
      {header + "." + b64url("{} x") + ".c",
       "Error: Failed to decode token payload\n\nCaused by:\n    0: Failed to parse JSON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = korvan({"token", "decode", c.token});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.report_begins.size()), c.report_begins) << r.err;
  }
}

}  // namespace
}  // namespace korvan::cli
