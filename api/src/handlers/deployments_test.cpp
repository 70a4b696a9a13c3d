// The deployments collection through a real server.

#include "api/src/handlers/deployments.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/src/auth.hpp"
#include "api/src/router.hpp"
#include "api/testing/server_fixture.hpp"
#include "api/testing/specs.hpp"
#include "spec/src/reader.hpp"

namespace korvan::api {
namespace {

using testing::create_body;
using testing::kShopSpec;
using testing::one_service_spec;
using testing::Response;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

class DeploymentsTest : public ::testing::Test {
 protected:
  Response create(std::string_view spec, std::vector<std::string> roles = {"admin"}) {
    return server_.request("POST", "/api/v1/deployments", {kJson, server_.bearer(roles)},
                           create_body(spec));
  }
  Response get(std::string_view path, std::vector<std::string> roles = {"admin"}) {
    return server_.request("GET", path, {server_.bearer(roles)});
  }
  Response del(std::string_view name, std::vector<std::string> roles = {"admin"}) {
    return server_.request("DELETE", "/api/v1/deployments/" + std::string(name),
                           {server_.bearer(roles)});
  }
  TestServer server_;
};

bool is_timestamp(const std::string& t) {
  return t.size() >= 25 && t.substr(t.size() - 6) == "+00:00" && t[4] == '-' && t[10] == 'T';
}

TEST_F(DeploymentsTest, FreshServerListsNothing) {
  Response r = get("/api/v1/deployments");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header_or("content-type"), "application/json");
}

TEST_F(DeploymentsTest, CreateShowListAndReplace) {
  Response created = create(kShopSpec);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header_or("content-type"), "application/json");
  auto j = nlohmann::json::parse(created.body);
  const std::string at = j["created_at"];
  EXPECT_TRUE(is_timestamp(at)) << at;
  EXPECT_EQ(created.body, R"({"name":"shop","status":"pending","services":["plain","tool","web","worker"],"created_at":")" +
                              at + R"(","updated_at":")" + at + R"("})");

  Response shown = get("/api/v1/deployments/shop");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, created.body);

  Response listed = get("/api/v1/deployments");
  EXPECT_EQ(listed.body,
            R"([{"name":"shop","status":"pending","service_count":4,"created_at":")" + at + R"("}])");

  // Creating the same name again replaces the record whole.
  Response again = create(one_service_spec("shop"));
  ASSERT_EQ(again.status, 201);
  auto j2 = nlohmann::json::parse(again.body);
  EXPECT_EQ(j2["services"], nlohmann::json::array({"web"}));
  auto list2 = nlohmann::json::parse(get("/api/v1/deployments").body);
  ASSERT_EQ(list2.size(), 1u);
  EXPECT_EQ(list2[0]["service_count"], 1);
  EXPECT_EQ(list2[0]["created_at"], j2["created_at"]);
  EXPECT_GE(j2["created_at"].get<std::string>(), at);
}

TEST_F(DeploymentsTest, ListIsSortedByName) {
  for (std::string name : {"zeta", "Alpha", "alpha", "alpha-2"})
    ASSERT_EQ(create(one_service_spec(name)).status, 201);
  auto list = nlohmann::json::parse(get("/api/v1/deployments").body);
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "alpha-2", "zeta"}));
}

TEST_F(DeploymentsTest, InvalidSpecsAreRefusedAndNothingIsStored) {
  struct Case {
    std::string name;
    std::string spec;
    std::string message;  // beginning of the message
  };
  const Case cases[] = {
      {"wrong version", "version: v2\ndeployment: x\n",
       "Bad request: Invalid spec: Validation error: "},
      {"missing version", "deployment: x\n", "Bad request: Invalid spec: YAML parse error: "},
      {"not YAML", "version: [\n", "Bad request: Invalid spec: YAML parse error: "},
      {"empty", "", "Bad request: Invalid spec: YAML parse error: "},
      {"unknown key", "version: v1\ndeployment: x\nextra: 1\n",
       "Bad request: Invalid spec: YAML parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = create(c.spec);
    EXPECT_EQ(r.status, 400);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["error"], "bad_request");
    EXPECT_EQ(j["message"].get<std::string>().substr(0, c.message.size()), c.message)
        << j["message"];
  }
  EXPECT_EQ(get("/api/v1/deployments").body, "[]");
}

TEST_F(DeploymentsTest, HostileSpecTextsFailLikeAnyBadSpec) {
  std::string deep = "version: v1\ndeployment: x\napi: ";
  deep += std::string(200, '[') + std::string(200, ']') + "\n";
  std::string laughs = "version: v1\ndeployment: x\napi:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string laughs_read = laughs + "services:\n  web:\n    image:\n      name: x\n    capabilities: *a9\n";
  for (const auto& spec : {deep, laughs, laughs_read}) {
    Response r = create(spec);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  EXPECT_EQ(get("/api/v1/deployments").body, "[]");
}

TEST_F(DeploymentsTest, BodyRefusalsArePlainText) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string begins;
  };
  const Case cases[] = {
      {"no content type", {}, create_body(kShopSpec), 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed", {kJson}, "{\"spec\": ", 400, "Failed to parse the request body as JSON"},
      {"spec missing", {kJson}, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `spec`"},
      {"spec twice", {kJson}, R"({"spec":"a","spec":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `spec`"},
      {"spec not text", {kJson}, R"({"spec":5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"a string", {kJson}, R"("x")", 422, "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.headers;
    h.push_back(server_.bearer());
    Response r = server_.request("POST", "/api/v1/deployments", h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.begins.size()), c.begins) << r.body;
    EXPECT_EQ(r.header_or("content-type"), "text/plain; charset=utf-8");
  }
  // A JSON value of another kind names the record it should have been.
  Response r = server_.request("POST", "/api/v1/deployments", {kJson, server_.bearer()}, "true");
  EXPECT_NE(r.body.find("struct CreateDeploymentRequest"), std::string::npos) << r.body;
}

TEST_F(DeploymentsTest, UnknownNamesAnswer404WithTheDecodedName) {
  struct Case {
    std::string method, path, message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/deployments/ghost", "Deployment 'ghost' not found"},
      {"DELETE", "/api/v1/deployments/ghost", "Deployment 'ghost' not found"},
      {"GET", "/api/v1/deployments/my%20app", "Deployment 'my app' not found"},
      {"GET", "/api/v1/deployments/a%2Fb", "Deployment 'a/b' not found"},
      {"GET", "/api/v1/deployments/Shop", "Deployment 'Shop' not found"},
  };
  ASSERT_EQ(create(kShopSpec).status, 201);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server_.request(c.method, c.path, {server_.bearer()});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found","message":"Not found: )" + c.message + R"("})");
  }
}

TEST_F(DeploymentsTest, PathThatIsNotUtf8IsRefused) {
  Response r = get("/api/v1/deployments/%FF%FE");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `name`");
  EXPECT_EQ(r.header_or("content-type"), "text/plain; charset=utf-8");
}

TEST_F(DeploymentsTest, DeleteAnswers204OnceThen404) {
  ASSERT_EQ(create(kShopSpec).status, 201);
  EXPECT_EQ(nlohmann::json::parse(get("/api/v1/deployments").body).size(), 1u);
  Response first = del("shop");
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(del("shop").status, 404);
  EXPECT_EQ(get("/api/v1/deployments").body, "[]");
}

TEST_F(DeploymentsTest, ReadersReadButOnlyDeployersOperatorsAndAdminsChange) {
  ASSERT_EQ(create(kShopSpec).status, 201);
  const std::string kForbidden =
      R"({"error":"forbidden","message":"Forbidden: Role 'deployer' required"})";
  for (std::vector<std::string> roles :
       std::vector<std::vector<std::string>>{{"reader"}, {}, {"Deployer"}}) {
    SCOPED_TRACE(::testing::PrintToString(roles));
    EXPECT_EQ(get("/api/v1/deployments", roles).status, 200);
    EXPECT_EQ(get("/api/v1/deployments/shop", roles).status, 200);
    Response c = create(one_service_spec("other"), roles);
    EXPECT_EQ(c.status, 403);
    EXPECT_EQ(c.body, kForbidden);
    Response d = del("shop", roles);
    EXPECT_EQ(d.status, 403);
    EXPECT_EQ(d.body, kForbidden);
  }
  // The body is read before the role test.
  Response bad = server_.request("POST", "/api/v1/deployments", {kJson, server_.bearer({"reader"})},
                                 "{}");
  EXPECT_EQ(bad.status, 422);
  for (std::vector<std::string> roles :
       std::vector<std::vector<std::string>>{{"deployer"}, {"operator"}, {"reader", "admin"}}) {
    SCOPED_TRACE(::testing::PrintToString(roles));
    EXPECT_EQ(create(one_service_spec("other"), roles).status, 201);
    EXPECT_EQ(del("other", roles).status, 204);
  }
  EXPECT_EQ(nlohmann::json::parse(get("/api/v1/deployments").body).size(), 1u);
}

TEST_F(DeploymentsTest, OversizeBodyAnswers413AfterTheTokenCheck) {
  std::string big = create_body(std::string(3 * 1024 * 1024, '#'));
  Response anonymous = server_.request("POST", "/api/v1/deployments", {kJson}, big);
  EXPECT_EQ(anonymous.status, 401);
  Response r = server_.request("POST", "/api/v1/deployments", {kJson, server_.bearer()}, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // The server stays healthy for other clients.
  EXPECT_EQ(server_.request("GET", "/health/live").status, 200);
}

TEST(DeploymentRoutersTest, TwoRoutersDoNotShareDeployments) {
  TestServer a, b;
  auto body = create_body(one_service_spec("solo"));
  ASSERT_EQ(a.request("POST", "/api/v1/deployments", {kJson, a.bearer()}, body).status, 201);
  EXPECT_EQ(b.request("GET", "/api/v1/deployments", {b.bearer()}).body, "[]");
  EXPECT_EQ(a.request("GET", "/api/v1/deployments/solo", {a.bearer()}).status, 200);
}

// The list answer is kept between requests, by the router and by each thread
// that sent it. Here every request runs on the test's own thread, so the
// thread's copy is what answers whenever it may: each change of the store,
// through any of its write paths, must show in the very next list, and a
// router built after another (whose store may sit at the same address and
// have seen as many changes) must never answer with the other's list.
TEST(DeploymentListTest, EveryStoreChangeShowsInTheNextListOnTheSameThread) {
  auto rt = core::AsyncRuntime::create_on_caller();
  const ApiConfig config = testing::test_config();
  const std::string token = create_token("tester", {"admin"}, 3600, config.jwt_secret).value();
  auto names_listed = [&](const RouterPtr& router) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/api/v1/deployments";
    request.headers.emplace_back("Authorization", "Bearer " + token);
    HttpResponse response = rt->block_on(router->handle(std::move(request)));
    EXPECT_EQ(response.status, 200u);
    std::vector<std::string> names;
    for (const auto& d : nlohmann::json::parse(response.body_text())) names.push_back(d["name"]);
    return names;
  };
  auto record = [](std::string name, DeploymentStatus::Kind kind = DeploymentStatus::Kind::Pending) {
    StoredDeployment d;
    d.spec = spec::parse_and_validate_spec(one_service_spec(name)).value();
    d.name = std::move(name);
    d.status.kind = kind;
    return d;
  };
  using Names = std::vector<std::string>;

  auto storage = std::make_shared<InMemoryStorage>();
  auto router = build_router_with_storage(config, storage).value();
  EXPECT_EQ(names_listed(router), Names{});
  EXPECT_EQ(names_listed(router), Names{});
  ASSERT_TRUE(rt->block_on(storage->store(record("bravo"))));
  EXPECT_EQ(names_listed(router), Names{"bravo"});
  ASSERT_TRUE(rt->block_on(storage->store(record("alpha"))));
  EXPECT_EQ(names_listed(router), (Names{"alpha", "bravo"}));
  EXPECT_EQ(names_listed(router), (Names{"alpha", "bravo"}));
  // A replaced record changes what the list says of it.
  ASSERT_TRUE(rt->block_on(storage->store(record("alpha", DeploymentStatus::Kind::Running))));
  HttpRequest again;
  again.method = "GET";
  again.target = "/api/v1/deployments";
  again.headers.emplace_back("Authorization", "Bearer " + token);
  auto replaced = nlohmann::json::parse(rt->block_on(router->handle(std::move(again))).body_text());
  EXPECT_EQ(replaced[0]["status"], "running");
  ASSERT_TRUE(rt->block_on(storage->remove("bravo")).value());
  EXPECT_EQ(names_listed(router), Names{"alpha"});
  ASSERT_TRUE(rt->block_on(storage->remove("alpha")).value());
  EXPECT_EQ(names_listed(router), Names{});

  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("router " + std::to_string(i));
    auto own_storage = std::make_shared<InMemoryStorage>();
    auto own_router = build_router_with_storage(config, own_storage).value();
    const std::string name = "solo" + std::to_string(i);
    ASSERT_TRUE(rt->block_on(own_storage->store(record(name))));
    EXPECT_EQ(names_listed(own_router), Names{name});
  }
}

}  // namespace
}  // namespace korvan::api
