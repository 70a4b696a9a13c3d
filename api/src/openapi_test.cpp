#include "api/src/openapi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/src/support.hpp"

namespace korvan::api {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path golden_path() {
  return korvan::testing::source_dir() / "api" / "src" / "testdata" / "openapi.json";
}

// The whole document, member order included. KORVAN_UPDATE_GOLDEN=1 rewrites
// the file from the current builders (then review the diff).
TEST(ApiDocTest, MatchesTheGoldenDocument) {
  const std::string pretty = api_doc().dump(2) + "\n";
  if (const char* update = std::getenv("KORVAN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    korvan::testing::write_file(golden_path(), pretty);
    GTEST_SKIP() << "golden document rewritten";
  }
  const std::string golden = korvan::testing::read_file(golden_path());
  ASSERT_FALSE(golden.empty()) << golden_path();
  EXPECT_EQ(pretty, golden);
  // The served text is the same document written compactly.
  EXPECT_EQ(api_doc_json(), Json::parse(golden).dump());
}

TEST(ApiDocTest, CountsAndTopLevelMembers) {
  Json doc = api_doc();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "info", "paths", "components", "tags"}));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Korvan API");
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  EXPECT_EQ(doc["info"]["description"], "Container orchestration API for Korvan");
  EXPECT_FALSE(doc["info"].contains("termsOfService"));
  EXPECT_EQ(doc["info"]["license"].size(), 1u);
  EXPECT_FALSE(doc["info"]["contact"].contains("email"));
  EXPECT_EQ(doc["paths"].size(), 20u);
  size_t operations = 0;
  for (auto& [path, item] : doc["paths"].items()) operations += item.size();
  EXPECT_EQ(operations, 24u);
  EXPECT_EQ(doc["components"]["schemas"].size(), 21u);
  EXPECT_EQ(doc["components"]["securitySchemes"],
            Json::parse(R"({"bearer_auth":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}})"));
  std::vector<std::string> tags;
  for (auto& t : doc["tags"]) {
    EXPECT_EQ(t.size(), 2u);
    tags.push_back(t["name"]);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"Health", "Authentication", "Deployments", "Services",
                                            "Build", "Internal", "Secrets"}));
}

// Walks every value of the document.
void walk(const Json& j, const std::function<void(const std::string& key, const Json&)>& f,
          const std::string& key = "") {
  f(key, j);
  if (j.is_object())
    for (auto& [k, v] : j.items()) walk(v, f, k);
  else if (j.is_array())
    for (auto& v : j) walk(v, f, key);
}

template <class J>
std::vector<std::string> keys_of(const J& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(ApiDocTest, OrderRulesHoldEverywhere) {
  Json doc = api_doc();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(keys_of(doc["paths"]), sorted(keys_of(doc["paths"])));
  EXPECT_EQ(keys_of(doc["components"]["schemas"]), sorted(keys_of(doc["components"]["schemas"])));
  const std::vector<std::string> method_order = {"get", "put", "post", "delete",
                                                 "options", "head", "patch", "trace"};
  for (auto& [path, item] : doc["paths"].items()) {
    SCOPED_TRACE(path);
    size_t last = 0;
    for (auto& [method, op] : item.items()) {
      auto at = std::find(method_order.begin(), method_order.end(), method) - method_order.begin();
      EXPECT_GE(static_cast<size_t>(at), last);
      last = at;
      EXPECT_EQ(op["tags"].size(), 1u);
      EXPECT_EQ(keys_of(op).front(), "tags");
    }
  }
  size_t properties = 0, responses = 0, minimums = 0;
  walk(doc, [&](const std::string& key, const Json& j) {
    if (key == "properties" && j.is_object()) {
      ++properties;
      EXPECT_EQ(keys_of(j), sorted(keys_of(j)));
    }
    if (key == "responses" && j.is_object()) {
      ++responses;
      EXPECT_EQ(keys_of(j), sorted(keys_of(j)));
    }
    if (key == "minimum") {
      ++minimums;
      EXPECT_TRUE(j.is_number_integer()) << j.dump();
      EXPECT_EQ(j.dump(), "0");
    }
    EXPECT_NE(key, "nullable");
    if (j.is_object()) EXPECT_FALSE(j.contains("nullable"));
  });
  EXPECT_EQ(properties, 20u);  // every object schema (all but the enumeration)
  EXPECT_EQ(responses, 24u);
  EXPECT_GT(minimums, 10u);
  EXPECT_FALSE(doc.contains("security"));
}

TEST(ApiDocTest, RequiredListsKeepDeclarationOrder) {
  Json schemas = api_doc()["components"]["schemas"];
  struct Case {
    std::string schema;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"DeploymentSummary", {"name", "status", "service_count", "created_at"}},
      {"ServiceDetails",
       {"name", "deployment", "status", "replicas", "desired_replicas", "endpoints", "metrics"}},
      {"SecretMetadataResponse", {"name", "created_at", "updated_at", "version"}},
      {"TokenResponse", {"access_token", "token_type", "expires_in"}},
      {"BuildStatus", {"id", "status", "started_at"}},
      {"InternalScaleResponse", {"success", "service", "replicas"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(schemas[c.schema]["required"].get<std::vector<std::string>>(), c.required);
  }
  EXPECT_FALSE(schemas["BuildRequest"].contains("required"));
  EXPECT_FALSE(schemas["BuildStateEnum"].contains("required"));
}

TEST(ApiDocTest, SecurityRequirementsFollowEachOperation) {
  Json doc = api_doc();
  const std::set<std::string> open = {"liveness", "readiness", "get_token", "list_runtime_templates",
                                      "scale_service_internal", "get_replicas_internal"};
  std::set<std::string> ids;
  for (auto& [path, item] : doc["paths"].items()) {
    for (auto& [method, op] : item.items()) {
      std::string id = op["operationId"];
      SCOPED_TRACE(id);
      ids.insert(id);
      if (open.contains(id)) {
        EXPECT_FALSE(op.contains("security"));
      } else {
        EXPECT_EQ(op["security"], Json::parse(R"([{"bearer_auth":[]}])"));
      }
    }
  }
  EXPECT_EQ(ids.size(), 24u);
}

TEST(ApiDocTest, EachCallBuildsTheSameFreshDocument) { EXPECT_EQ(api_doc(), api_doc()); }

// Routes that check the caller's roles answer 403 to a token without them,
// and the document says so; routes open to every role do not list it.
TEST(ApiDocTest, RoleCheckedRoutesListForbidden) {
  const Json doc = api_doc();
  struct Case {
    const char* path;
    const char* method;
    bool forbidden;
  };
  const Case cases[] = {
      {"/api/v1/deployments", "post", true},
      {"/api/v1/deployments/{name}", "delete", true},
      {"/api/v1/deployments/{deployment}/services/{service}/scale", "post", true},
      {"/api/v1/deployments", "get", false},
      {"/api/v1/deployments/{name}", "get", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Json& responses = doc["paths"][c.path][c.method]["responses"];
    ASSERT_TRUE(responses.is_object());
    EXPECT_EQ(responses.contains("403"), c.forbidden);
  }
}

}  // namespace
}  // namespace korvan::api
