// The service routes through a real server, without a service manager (as
// the program runs) and with a small in-memory stand-in for one.

#include "api/src/handlers/services.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/testing/server_fixture.hpp"
#include "api/testing/specs.hpp"

namespace korvan::api::services_test {
namespace {

using testing::create_body;
using testing::kShopSpec;
using testing::one_service_spec;
using testing::Response;
using testing::test_config;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// Keeps replica counts per (deployment, service) and records every call.
class FakeServices final : public ServiceControl {
 public:
  core::Task<core::Result<std::uint32_t>> replica_count(std::string deployment,
                                                        std::string service) override {
    std::lock_guard lock(mu_);
    calls_.push_back("count " + deployment + "/" + service);
    auto it = counts_.find({deployment, service});
    if (it == counts_.end())
      co_return core::Error::make("Container '" + service + "' not found: service not found");
    co_return it->second;
  }
  core::Task<core::Status> upsert_service(std::string deployment, std::string service,
                                          spec::ServiceSpec spec) override {
    std::lock_guard lock(mu_);
    calls_.push_back("upsert " + deployment + "/" + service + " " + spec.image.name);
    if (!upsert_error_.empty()) co_return core::Error::make(upsert_error_);
    counts_.try_emplace({deployment, service}, 0);
    co_return core::ok();
  }
  core::Task<core::Status> scale_service(std::string deployment, std::string service,
                                         std::uint32_t replicas) override {
    std::lock_guard lock(mu_);
    calls_.push_back("scale " + deployment + "/" + service + " " + std::to_string(replicas));
    if (!scale_error_.empty()) co_return core::Error::make(scale_error_);
    auto it = counts_.find({deployment, service});
    if (it == counts_.end())
      co_return core::Error::make("Container '" + service + "' not found: service not found");
    // A partial scale: at most `cap_` replicas come up.
    it->second = std::min(replicas, cap_);
    co_return core::ok();
  }

  void set(std::string deployment, std::string service, std::uint32_t n) {
    std::lock_guard lock(mu_);
    counts_[{deployment, service}] = n;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void fail_upsert(std::string e) { upsert_error_ = std::move(e); }
  void fail_scale(std::string e) { scale_error_ = std::move(e); }
  void cap(std::uint32_t n) { cap_ = n; }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> counts_;
  std::vector<std::string> calls_;
  std::string upsert_error_, scale_error_;
  std::uint32_t cap_ = 1000;
};

class ServicesTest : public ::testing::Test {
 protected:
  explicit ServicesTest(bool with_manager = false)
      : fake_(std::make_shared<FakeServices>()),
        server_(test_config(), std::make_shared<InMemoryStorage>(),
                with_manager ? ServiceControlPtr(fake_) : nullptr) {
    create(kShopSpec);
  }
  void create(std::string_view spec) {
    Response r = server_.request("POST", "/api/v1/deployments", {kJson, server_.bearer()},
                                 create_body(spec));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  Response get(std::string_view path, std::vector<std::string> roles = {"reader"}) {
    return server_.request("GET", path, {server_.bearer(std::move(roles))});
  }
  Response scale(std::string_view path, std::string_view body,
                 std::vector<std::string> roles = {"operator"}) {
    return server_.request("POST", path, {kJson, server_.bearer(std::move(roles))}, body);
  }
  std::shared_ptr<FakeServices> fake_;
  TestServer server_;
};

class ManagedServicesTest : public ServicesTest {
 protected:
  ManagedServicesTest() : ServicesTest(true) {}
};

constexpr std::string_view kMetrics = R"("metrics":{"cpu_percent":0.0,"memory_percent":0.0,"rps":null})";

TEST_F(ServicesTest, WithoutManagerEveryServiceIsPendingWithItsDesiredCount) {
  Response r = get("/api/v1/deployments/shop/services");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header_or("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"([{"name":"plain","deployment":"shop","status":"pending","replicas":0,"desired_replicas":1},)"
            R"({"name":"tool","deployment":"shop","status":"pending","replicas":0,"desired_replicas":1},)"
            R"({"name":"web","deployment":"shop","status":"pending","replicas":0,"desired_replicas":3},)"
            R"({"name":"worker","deployment":"shop","status":"pending","replicas":0,"desired_replicas":2}])");
}

TEST_F(ServicesTest, DetailsCarryEndpointsAndFixedMetrics) {
  Response web = get("/api/v1/deployments/shop/services/web");
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.body,
            R"({"name":"web","deployment":"shop","status":"pending","replicas":0,"desired_replicas":3,)"
            R"("endpoints":[{"name":"http","protocol":"http","port":8080,"url":"/"},)"
            R"({"name":"live","protocol":"websocket","port":9000,"url":null}],)" +
                std::string(kMetrics) + "}");
  Response plain = get("/api/v1/deployments/shop/services/plain");
  EXPECT_EQ(plain.body,
            R"({"name":"plain","deployment":"shop","status":"pending","replicas":0,"desired_replicas":1,)"
            R"("endpoints":[],)" +
                std::string(kMetrics) + "}");
}

TEST_F(ServicesTest, UnknownDeploymentComesBeforeUnknownService) {
  struct Case {
    std::string method, path, body, message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/deployments/ghost/services", "", "Deployment 'ghost' not found"},
      {"GET", "/api/v1/deployments/ghost/services/nope", "", "Deployment 'ghost' not found"},
      {"GET", "/api/v1/deployments/Shop/services/web", "", "Deployment 'Shop' not found"},
      {"GET", "/api/v1/deployments/shop/services/nope", "", "Service 'shop/nope' not found"},
      {"GET", "/api/v1/deployments/shop/services/Web", "", "Service 'shop/Web' not found"},
      {"GET", "/api/v1/deployments/shop/services/nope/logs", "", "Service 'shop/nope' not found"},
      {"GET", "/api/v1/deployments/ghost/services/web/logs", "", "Deployment 'ghost' not found"},
      // Even without a manager, the lookups answer before the 503.
      {"POST", "/api/v1/deployments/ghost/services/web/scale", R"({"replicas":1})",
       "Deployment 'ghost' not found"},
      {"POST", "/api/v1/deployments/shop/services/nope/scale", R"({"replicas":1})",
       "Service 'shop/nope' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server_.request(c.method, c.path, {kJson, server_.bearer()}, c.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found","message":"Not found: )" + c.message + R"("})");
  }
}

TEST_F(ServicesTest, ScaleChecksInOrderThenAnswers503WithoutManager) {
  const std::string kPath = "/api/v1/deployments/shop/services/web/scale";
  const std::string k503 =
      R"({"error":"service_unavailable","message":"Service unavailable: Service scaling not available: no service manager configured"})";
  const std::string k403 = R"({"error":"forbidden","message":"Forbidden: Role 'operator' required"})";
  const std::string k400 =
      R"({"error":"bad_request","message":"Bad request: Replica count cannot exceed 100"})";
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    std::string body;
    int status;
    std::string expected;  // exact body, or the beginning of a plain-text refusal
  };
  const Case cases[] = {
      {"operator", {"operator"}, R"({"replicas":3})", 503, k503},
      {"admin", {"admin"}, R"({"replicas":3})", 503, k503},
      {"upper bound", {"operator"}, R"({"replicas":100})", 503, k503},
      {"zero", {"operator"}, R"({"replicas":0})", 503, k503},
      {"extra key", {"operator"}, R"({"replicas":1,"note":"x"})", 503, k503},
      {"array form", {"operator"}, "[4]", 503, k503},
      {"over the limit", {"operator"}, R"({"replicas":101})", 400, k400},
      {"reader", {"reader"}, R"({"replicas":3})", 403, k403},
      {"role spelled Admin", {"Admin"}, R"({"replicas":3})", 403, k403},
      {"deployer cannot scale", {"deployer"}, R"({"replicas":3})", 403, k403},
      {"role before limit", {"reader"}, R"({"replicas":101})", 403, k403},
      {"body before role", {"reader"}, R"({"replica":3})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `replicas`"},
      {"negative", {"operator"}, R"({"replicas":-1})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"beyond 32 bits", {"operator"}, R"({"replicas":4294967296})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"text", {"operator"}, R"({"replicas":"3"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"twice", {"operator"}, R"({"replicas":1,"replicas":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `replicas`"},
      {"malformed", {"operator"}, R"({"replicas":)", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = scale(kPath, c.body, c.roles);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 422 || (c.status == 400 && c.expected != k400))
      EXPECT_EQ(r.body.substr(0, c.expected.size()), c.expected) << r.body;
    else
      EXPECT_EQ(r.body, c.expected);
  }
  Response plain_text = server_.request("POST", kPath, {server_.bearer({"admin"})}, R"({"replicas":1})");
  EXPECT_EQ(plain_text.status, 415);
}

TEST_F(ServicesTest, LogsPlaceholderWhateverTheQuerySays) {
  const std::string kText = "# Logs for shop/web\n# Log streaming not yet implemented\n";
  for (std::string query : {"", "?lines=5", "?lines=5&follow=true&instance=web-rep-1",
                            "?follow=false", "?unknown=1", "?&&lines=%2B7", "?instance="}) {
    SCOPED_TRACE(query);
    Response r = get("/api/v1/deployments/shop/services/web/logs" + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kText);
    EXPECT_EQ(r.header_or("content-type"), "text/plain; charset=utf-8");
  }
  struct Bad {
    std::string query, body;
  };
  const Bad bad[] = {
      {"?follow=yes", "Failed to deserialize query string: follow: provided string was not `true` or `false`"},
      {"?lines=abc", "Failed to deserialize query string: lines: invalid digit found in string"},
      {"?lines=-1", "Failed to deserialize query string: lines: invalid digit found in string"},
      {"?lines=+7", "Failed to deserialize query string: lines: invalid digit found in string"},
      {"?lines=", "Failed to deserialize query string: lines: cannot parse integer from empty string"},
      {"?lines=4294967296", "Failed to deserialize query string: lines: number too large to fit in target type"},
      {"?lines=1&lines=2", "Failed to deserialize query string: duplicate field `lines`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    Response r = get("/api/v1/deployments/shop/services/web/logs" + b.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, b.body);
  }
}

TEST_F(ServicesTest, DeploymentWithoutServicesListsNothing) {
  create("version: v1\ndeployment: empty\n");
  Response r = get("/api/v1/deployments/empty/services");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(ManagedServicesTest, CountsFromTheManagerDecideTheStatus) {
  fake_->set("shop", "web", 5);     // more than the 3 desired
  fake_->set("shop", "worker", 1);  // fewer than the 2 desired
  auto list = nlohmann::json::parse(get("/api/v1/deployments/shop/services").body);
  std::map<std::string, std::pair<std::string, int>> seen;
  for (const auto& s : list) seen[s["name"]] = {s["status"], s["replicas"]};
  EXPECT_EQ(seen["web"], (std::pair<std::string, int>{"running", 5}));
  EXPECT_EQ(seen["worker"], (std::pair<std::string, int>{"scaling", 1}));
  EXPECT_EQ(seen["tool"], (std::pair<std::string, int>{"pending", 0}));  // unknown to the manager
  EXPECT_EQ(seen["plain"], (std::pair<std::string, int>{"pending", 0}));
}

TEST_F(ManagedServicesTest, FirstScaleRegistersThenScales) {
  const std::string kPath = "/api/v1/deployments/shop/services/web/scale";
  Response r = scale(kPath, R"({"replicas":4})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"name":"web","deployment":"shop","status":"running","replicas":4,"desired_replicas":4,)"
            R"("endpoints":[{"name":"http","protocol":"http","port":8080,"url":"/"},)"
            R"({"name":"live","protocol":"websocket","port":9000,"url":null}],)" +
                std::string(kMetrics) + "}");
  EXPECT_EQ(fake_->take_calls(),
            (std::vector<std::string>{"count shop/web", "upsert shop/web nginx:latest",
                                      "scale shop/web 4", "count shop/web"}));
  // Known now: no second registration.
  fake_->cap(2);
  Response partial = scale(kPath, R"({"replicas":6})");
  auto j = nlohmann::json::parse(partial.body);
  EXPECT_EQ(j["status"], "scaling");
  EXPECT_EQ(j["replicas"], 2);
  EXPECT_EQ(j["desired_replicas"], 6);
  EXPECT_EQ(fake_->take_calls(),
            (std::vector<std::string>{"count shop/web", "scale shop/web 6", "count shop/web"}));
  Response zero = scale(kPath, R"({"replicas":0})");
  auto z = nlohmann::json::parse(zero.body);
  EXPECT_EQ(z["status"], "stopped");
  EXPECT_EQ(z["replicas"], 0);
  EXPECT_EQ(z["desired_replicas"], 0);
}

TEST_F(ManagedServicesTest, SameServiceNameInTwoDeploymentsIsTwoServices) {
  create(one_service_spec("other", "web"));
  ASSERT_EQ(scale("/api/v1/deployments/shop/services/web/scale", R"({"replicas":3})").status, 200);
  fake_->take_calls();
  Response r = scale("/api/v1/deployments/other/services/web/scale", R"({"replicas":1})");
  ASSERT_EQ(r.status, 200);
  // The other deployment's service is registered with its own spec...
  EXPECT_EQ(fake_->take_calls(),
            (std::vector<std::string>{"count other/web", "upsert other/web busybox",
                                      "scale other/web 1", "count other/web"}));
  // ...and the first deployment's replicas are untouched.
  auto shop = nlohmann::json::parse(get("/api/v1/deployments/shop/services/web").body);
  EXPECT_EQ(shop["replicas"], 3);
  auto other = nlohmann::json::parse(get("/api/v1/deployments/other/services/web").body);
  EXPECT_EQ(other["replicas"], 1);
}

TEST_F(ManagedServicesTest, ManagerFailuresAnswer500WithTheAgentText) {
  const std::string kPath = "/api/v1/deployments/shop/services/web/scale";
  fake_->fail_upsert("Configuration error: Cron scheduler not configured for cron job 'web'");
  Response r1 = scale(kPath, R"({"replicas":1})");
  EXPECT_EQ(r1.status, 500);
  EXPECT_EQ(r1.body,
            R"({"error":"internal_error","message":"Internal error: Failed to register service: Configuration error: Cron scheduler not configured for cron job 'web'"})");
  fake_->fail_upsert("");
  fake_->fail_scale("Failed to start container");
  Response r2 = scale(kPath, R"({"replicas":1})");
  EXPECT_EQ(r2.status, 500);
  EXPECT_EQ(r2.body,
            R"({"error":"internal_error","message":"Internal error: Failed to scale service: Failed to start container"})");
}

}  // namespace
}  // namespace korvan::api::services_test
