// The deployment join token: what generate-join-token writes reads back, and
// the reader takes exactly the forms it promises.

#include "bin/runtime/src/commands/node/deployment_token.hpp"

#include <gtest/gtest.h>

#include "core/src/base64.hpp"

namespace korvan::cli::node {
namespace {

using core::Base64Alphabet;
using core::Base64Padding;

std::string url_b64(std::string_view json) {
  return core::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::None);
}

TEST(DeploymentJoinToken, WritesSortedCompactJsonThatReadsBack) {
  DeploymentJoinToken token{"http://127.0.0.1:3669", "shop", core::Secret("k.e.y"), std::nullopt};
  EXPECT_EQ(token.json(),
            "{\"api_endpoint\":\"http://127.0.0.1:3669\",\"deployment\":\"shop\",\"key\":\"k.e.y\",\"service\":null}");
  const std::string text = token.encode();
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  auto back = DeploymentJoinToken::decode(text);
  ASSERT_TRUE(std::holds_alternative<DeploymentJoinToken>(back));
  EXPECT_EQ(std::get<DeploymentJoinToken>(back), token);

  token.service = "web";
  back = DeploymentJoinToken::decode(token.encode());
  ASSERT_TRUE(std::holds_alternative<DeploymentJoinToken>(back));
  EXPECT_EQ(std::get<DeploymentJoinToken>(back).service, std::optional<std::string>("web"));
}

TEST(DeploymentJoinToken, ReaderForms) {
  using F = DeploymentJoinToken::DecodeFailure;
  const std::string full = R"({"api_endpoint":"e","deployment":"d","key":"k","service":"s"})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<F> failure;
    std::optional<std::string> service;
    std::string cause = "";
  };
  const std::vector<Case> cases = {
      {"object", url_b64(full), std::nullopt, "s"},
      {"standard padded", core::base64_encode(full), std::nullopt, "s"},
      {"absent service", url_b64(R"({"deployment":"d","key":"k","api_endpoint":"e"})"), std::nullopt, std::nullopt},
      {"extra member", url_b64(R"({"api_endpoint":"e","deployment":"d","key":"k","x":{"y":[]}})"), std::nullopt,
       std::nullopt},
      {"array of four", url_b64(R"(["e","d","k","s"])"), std::nullopt, "s"},
      {"array of three", url_b64(R"(["e","d","k"])"), std::nullopt, std::nullopt},
      {"array of two", url_b64(R"(["e","d"])"), F::NotJson, std::nullopt,
       "invalid length 2, expected struct JoinToken with 4 elements"},
      {"missing key", url_b64(R"({"api_endpoint":"e","deployment":"d"})"), F::NotJson, std::nullopt,
       "missing field `key`"},
      {"repeated member", url_b64(R"({"api_endpoint":"e","deployment":"d","key":"k","key":"k"})"), F::NotJson,
       std::nullopt, "duplicate field `key`"},
      {"key not a string", url_b64(R"({"api_endpoint":"e","deployment":"d","key":1})"), F::NotJson, std::nullopt,
       "invalid type"},
      {"trailing line break", url_b64(full) + "\n", F::NotBase64, std::nullopt},
      {"surrounded by blanks", " " + url_b64(full) + " ", F::NotBase64, std::nullopt},
      {"standard alphabet missing padding", core::base64_encode(full + "??>", Base64Alphabet::Standard,
                                                                Base64Padding::None),
       F::NotBase64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DeploymentJoinToken::decode(c.text);
    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<DeploymentJoinToken>(decoded))
          << std::get<DeploymentJoinToken::DecodeError>(decoded).cause.flat();
      EXPECT_EQ(std::get<DeploymentJoinToken>(decoded).service, c.service);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DeploymentJoinToken::DecodeError>(decoded));
    const auto& error = std::get<DeploymentJoinToken::DecodeError>(decoded);
    EXPECT_EQ(error.failure, *c.failure);
    EXPECT_NE(error.cause.message().find(c.cause), std::string::npos) << error.cause.message();
  }
}

}  // namespace
}  // namespace korvan::cli::node
