// The routes of the API as a client sees them: a real server on 127.0.0.1,
// raw HTTP requests, exact status codes, headers and bodies.

#include "api/src/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/src/openapi.hpp"
#include "api/src/viewer.hpp"
#include "api/testing/server_fixture.hpp"
#include "api/testing/specs.hpp"
#include "observability/testing/log_capture.hpp"
#include "testing/src/support.hpp"

namespace korvan::api {
namespace {

using testing::Connection;
using testing::make_request;
using testing::Response;
using testing::TestServer;
using testing::test_config;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kHealthBody = R"({"status":"ok","version":"0.1.0"})";
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// ---------------------------------------------------------------------------
// Health, routing, methods

TEST(RouterHealthTest, ProbesAnswerWithoutTokenAndHeadHasNoBody) {
  TestServer server;
  for (std::string path : {"/health/live", "/health/ready"}) {
    SCOPED_TRACE(path);
    Response r = server.request("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealthBody);
    EXPECT_EQ(r.header_or("content-type"), "application/json");
    EXPECT_EQ(r.header_or("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header_or("vary"), kVary);

    Response head = server.request("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header_or("content-length"), std::to_string(kHealthBody.size()));
    EXPECT_EQ(head.header_or("content-type"), "application/json");
    EXPECT_TRUE(head.body.empty());
  }
}

TEST(RouterRoutingTest, UnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;  // "<none>" when absent
  };
  const Case cases[] = {
      {"GET", "/api/v1/deployments/", 404, "<none>"},
      {"GET", "/health", 404, "<none>"},
      {"GET", "/auth", 404, "<none>"},
      {"GET", "/", 404, "<none>"},
      {"GET", "/health/live/", 404, "<none>"},
      {"GET", "/api/v1/deployments//services", 404, "<none>"},
      {"GET", "/api/v1/deployments/a/services/b/other", 404, "<none>"},
      {"GET", "/API/v1/deployments", 404, "<none>"},
      {"PUT", "/api/v1/deployments", 405, "GET,HEAD,POST"},
      {"DELETE", "/api/v1/deployments", 405, "GET,HEAD,POST"},
      {"POST", "/api/v1/deployments/app", 405, "GET,HEAD,DELETE"},
      {"GET", "/auth/token", 405, "POST"},
      {"HEAD", "/auth/token", 405, "POST"},
      {"GET", "/api/v1/deployments/a/services/b/scale", 405, "POST"},
      {"POST", "/api/v1/deployments/a/services", 405, "GET,HEAD"},
      {"DELETE", "/api/v1/deployments/a/services/b", 405, "GET,HEAD"},
      {"POST", "/api/v1/deployments/a/services/b/logs", 405, "GET,HEAD"},
      {"POST", "/health/live", 405, "GET,HEAD"},
      {"BREW", "/health/ready", 405, "GET,HEAD"},
  };
  for (bool swagger : {true, false}) {
    ApiConfig config = test_config();
    config.swagger_enabled = swagger;
    TestServer server(config);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (swagger ? " (document served)" : ""));
      Response r = server.request(c.method, c.path, {}, "");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header_or("allow"), c.allow);
      // 405s pass the layers; 404s only while the document is not served.
      bool layered = c.status == 405 || !swagger;
      EXPECT_EQ(r.header_or("access-control-allow-origin"), layered ? "*" : "<none>");
      EXPECT_EQ(r.header_or("vary"), layered ? std::string(kVary) : "<none>");
    }
  }
}

TEST(RouterRoutingTest, ProtectedRoutesAnswer401BeforeLookingAtAnythingElse) {
  TestServer server;
  const std::string kMissing =
      R"({"error":"unauthorized","message":"Unauthorized: Missing Authorization header"})";
  struct Case {
    std::string method, path, body;
    Headers headers;
  };
  const Case cases[] = {
      {"GET", "/api/v1/deployments", "", {}},
      {"POST", "/api/v1/deployments", "{not json", {kJson}},
      {"POST", "/api/v1/deployments", "x", {{"Content-Type", "text/plain"}}},
      {"GET", "/api/v1/deployments/unknown", "", {}},
      {"DELETE", "/api/v1/deployments/unknown", "", {}},
      {"GET", "/api/v1/deployments/%FF", "", {}},
      {"GET", "/api/v1/deployments/unknown/services", "", {}},
      {"GET", "/api/v1/deployments/unknown/services/web", "", {}},
      {"POST", "/api/v1/deployments/unknown/services/web/scale", "[", {kJson}},
      {"GET", "/api/v1/deployments/unknown/services/web/logs?follow=yes", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.request(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kMissing);
    EXPECT_EQ(r.header_or("content-type"), "application/json");
    EXPECT_EQ(r.header_or("access-control-allow-origin"), "*");
  }
}

// ---------------------------------------------------------------------------
// CORS

TEST(RouterCorsTest, PreflightIsAnsweredByTheLayerWithoutToken) {
  for (bool swagger : {true, false}) {
    ApiConfig config = test_config();
    config.swagger_enabled = swagger;
    config.rate_limit_enabled = true;
    config.rate_limit_rps = 1;
    config.rate_limit_burst = 1;
    TestServer server(config);
    for (std::string path : {"/api/v1/deployments", "/auth/token", "/health/live",
                             "/api/v1/deployments/x/services/y/scale", "/nowhere"}) {
      SCOPED_TRACE(path + (swagger ? " (document served)" : ""));
      Response r = server.request("OPTIONS", path,
                                  {{"Origin", "http://ui.example"},
                                   {"Access-Control-Request-Method", "POST"}});
      if (path == "/nowhere" && swagger) {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.header_or("access-control-allow-origin"), "<none>");
        continue;
      }
      // Preflights draw nothing from the limiter (burst 1 here).
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header_or("access-control-allow-origin"), "*");
      EXPECT_EQ(r.header_or("access-control-allow-methods"), "*");
      EXPECT_EQ(r.header_or("access-control-allow-headers"), "*");
      EXPECT_EQ(r.header_or("access-control-max-age"), "3600");
      EXPECT_EQ(r.header_or("vary"), kVary);
      EXPECT_EQ(r.header_or("access-control-allow-credentials"), "<none>");
    }
    // Only ordinary answers never carry the preflight-only headers.
    Response plain = server.request("GET", "/health/live");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header_or("access-control-allow-methods"), "<none>");
    EXPECT_EQ(plain.header_or("access-control-max-age"), "<none>");
  }
}

TEST(RouterCorsTest, ListedOriginsAreEchoedExactly) {
  ApiConfig config = test_config();
  // The middle entry holds a control byte and is dropped.
  config.cors_origins = {"https://a.example", "bad\x01origin", "https://b.example"};
  config.cors_max_age_secs = 60;
  TestServer server(config);
  struct Case {
    std::string origin;  // empty: no Origin header
    std::string allowed;
  };
  const Case cases[] = {
      {"https://a.example", "https://a.example"},
      {"https://b.example", "https://b.example"},
      {"https://A.example", "<none>"},
      {"https://a.example/", "<none>"},
      {"https://c.example", "<none>"},
      {"", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Headers h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    Response r = server.request("GET", "/health/live", h);
    EXPECT_EQ(r.status, 200);  // served whatever the origin
    EXPECT_EQ(r.header_or("access-control-allow-origin"), c.allowed);
    EXPECT_EQ(r.header_or("vary"), kVary);
    Response pre = server.request("OPTIONS", "/api/v1/deployments", h);
    EXPECT_EQ(pre.header_or("access-control-allow-origin"), c.allowed);
    EXPECT_EQ(pre.header_or("access-control-max-age"), "60");
  }
}

TEST(RouterCorsTest, OriginListWithOnlyInvalidEntriesAllowsNoOrigin) {
  ApiConfig config = test_config();
  config.cors_origins = {std::string("https://a.example") + '\x7f'};
  TestServer server(config);
  Response r = server.request("GET", "/health/live", {{"Origin", "https://a.example"}});
  EXPECT_EQ(r.header_or("access-control-allow-origin"), "<none>");
}

TEST(RouterCorsTest, SettingsThatCannotBeServedStopTheBuild) {
  ApiConfig wildcard = test_config();
  wildcard.cors_origins = {"https://a.example", "*"};
  auto r1 = build_router(wildcard);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().has(Errc::InvalidConfig));

  ApiConfig credentials = test_config();
  credentials.cors_allow_credentials = true;
  auto r2 = build_router(credentials);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(),
            "Invalid CORS configuration: Cannot combine `Access-Control-Allow-Credentials: true` "
            "with `Access-Control-Allow-Headers: *`");
}

// ---------------------------------------------------------------------------
// Rate limiting

TEST(RouterRateLimitTest, SharedBudgetRefusesEveryApiRouteOnceSpent) {
  ApiConfig config = test_config();
  config.rate_limit_enabled = true;
  config.rate_limit_rps = 1;  // one more request per second after the burst
  config.rate_limit_burst = 3;
  TestServer server(config);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.request("GET", "/api/v1/deployments", {server.bearer()}).status, 200);
  const std::string kLimited = R"({"error":"rate_limited","message":"Rate limited"})";
  struct Case {
    std::string method, path;
    Headers headers;
  };
  const Case cases[] = {
      {"POST", "/auth/token", {kJson}},
      {"GET", "/api/v1/deployments", {}},  // 429, not 401: the handler never runs
      {"GET", "/api/v1/deployments", {server.bearer()}},
      {"PUT", "/api/v1/deployments", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.request(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, kLimited);
    EXPECT_EQ(r.header_or("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header_or("retry-after"), "<none>");
  }
  // Preflights, health probes and (while the document is served) unknown
  // paths are not counted and not refused.
  EXPECT_EQ(server.request("OPTIONS", "/api/v1/deployments").status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.request("GET", "/health/live").status, 200);
    EXPECT_EQ(server.request("GET", "/health/ready").status, 200);
  }
  EXPECT_EQ(server.request("GET", "/nowhere").status, 404);
}

TEST(RouterRateLimitTest, DisabledLimiterNeverRefuses) {
  ApiConfig config = test_config();
  config.rate_limit_enabled = false;
  config.rate_limit_rps = 1;
  config.rate_limit_burst = 1;
  TestServer server(config);
  Connection c(server.port());
  // A route the limiter counts when it is on (burst 1 here).
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(c.request(make_request("GET", "/api/v1/deployments", {server.bearer()})).status, 200) << i;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.request(make_request("POST", "/auth/token", {kJson}, "{}")).status, 401);
}

TEST(RouterRateLimitTest, UnknownPathsAreCountedWhileTheDocumentIsNotServed) {
  ApiConfig config = test_config();
  config.swagger_enabled = false;
  config.rate_limit_enabled = true;
  config.rate_limit_rps = 1;
  config.rate_limit_burst = 1;
  TestServer server(config);
  EXPECT_EQ(server.request("GET", "/nowhere").status, 404);
  EXPECT_EQ(server.request("GET", "/nowhere").status, 429);
}

// ---------------------------------------------------------------------------
// Request trace

// Every request that passes the layers has one debug span "request" with its
// method, URI and version; inside it "started processing request" when it
// arrives and "finished processing request" with the latency in milliseconds
// and the status; a 5xx answer adds the error "response failed". The span's
// close carries the status. The document routes pass no layer and have none.
TEST(RouterTraceTest, EachLayeredRequestHasItsSpanAndEvents) {
  TestServer server;
  ASSERT_EQ(server.request("POST", "/api/v1/deployments", {kJson, server.bearer()},
                           testing::create_body(testing::kShopSpec))
                .status,
            201);
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    bool traced = true;
  };
  const Case cases[] = {
      {"GET", "/health/live?probe=1", {}, "", 200},
      {"GET", "/api/v1/deployments", {}, "", 401},
      {"PUT", "/api/v1/deployments", {}, "", 405},
      // No service manager behind this router: 503.
      {"POST", "/api/v1/deployments/shop/services/web/scale", {kJson, server.bearer({"operator"})},
       R"({"replicas":2})", 503},
      {"GET", "/api-docs/openapi.json", {}, "", 200, false},
      {"GET", "/nowhere", {}, "", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    obs::testing::LogCapture capture;
    Response r = server.request(c.method, c.target, c.headers, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    std::vector<obs::testing::CapturedEvent> events;
    for (auto& e : capture.events())
      if (e.target == "korvan_api::trace") events.push_back(std::move(e));
    if (!c.traced) {
      EXPECT_TRUE(events.empty()) << events.front().message;
      continue;
    }
    std::vector<std::string> messages;
    for (const auto& e : events) messages.push_back(e.message);
    std::vector<std::string> expected = {"started processing request", "finished processing request"};
    if (c.status >= 500) expected.push_back("response failed");
    expected.push_back("close");
    ASSERT_EQ(messages, expected);
    for (const auto& e : events) {
      ASSERT_EQ(e.span_path(), "request") << e.message;
      const auto& span = e.spans.back();
      EXPECT_EQ(span.field("method"), c.method);
      EXPECT_EQ(span.field("uri"), c.target);
      EXPECT_EQ(span.field("version"), "HTTP/1.1");
      EXPECT_EQ(e.level, e.message == "response failed" ? obs::Level::Error : obs::Level::Debug) << e.message;
    }
    const auto& finished = events[1];
    EXPECT_EQ(finished.field("status"), std::to_string(c.status));
    const std::string latency = finished.field("latency").value_or("");
    ASSERT_GT(latency.size(), 3u);
    EXPECT_EQ(latency.substr(latency.size() - 3), " ms");
    EXPECT_GE(std::stod(latency), 0.0);
    if (c.status >= 500) EXPECT_EQ(events[2].field("status"), std::to_string(c.status));
    EXPECT_EQ(events.back().spans.back().field("status"), std::to_string(c.status)) << "the close carries the status";
  }
}

// ---------------------------------------------------------------------------
// Token route

ApiConfig with_credentials() {
  ApiConfig config = test_config();
  config.token_api_key = "ci-bot";
  config.token_api_secret = core::Secret("pa55word");
  return config;
}

TEST(RouterTokenTest, AnswersByCredentialsAndBody) {
  TestServer server(with_credentials());
  const std::string kInvalid =
      R"({"error":"unauthorized","message":"Unauthorized: Invalid credentials"})";
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string expected;  // exact body, or the beginning of a plain-text refusal
  };
  const Case cases[] = {
      {"right pair", {kJson}, R"({"api_key":"ci-bot","api_secret":"pa55word"})", 200, ""},
      {"extra key", {kJson}, R"({"note":1,"api_secret":"pa55word","api_key":"ci-bot"})", 200, ""},
      {"array form", {kJson}, R"(["ci-bot","pa55word"])", 200, ""},
      {"json subtype", {{"Content-Type", "application/vnd.api+json; charset=utf-8"}},
       R"({"api_key":"ci-bot","api_secret":"pa55word"})", 200, ""},
      {"wrong secret", {kJson}, R"({"api_key":"ci-bot","api_secret":"nope"})", 401, kInvalid},
      {"secret in other case", {kJson}, R"({"api_key":"ci-bot","api_secret":"PA55WORD"})", 401,
       kInvalid},
      {"secret with trailing space", {kJson}, R"({"api_key":"ci-bot","api_secret":"pa55word "})",
       401, kInvalid},
      {"wrong key", {kJson}, R"({"api_key":"ci-bot2","api_secret":"pa55word"})", 401, kInvalid},
      {"empty pair", {kJson}, R"({"api_key":"","api_secret":""})", 401, kInvalid},
      {"no content type", {}, R"({"api_key":"ci-bot","api_secret":"pa55word"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", {{"Content-Type", "text/plain"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not json", {kJson}, R"({"api_key":)", 400, "Failed to parse the request body as JSON"},
      {"empty body", {kJson}, "", 400, "Failed to parse the request body as JSON"},
      {"secret missing", {kJson}, R"({"api_key":"ci-bot"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `api_secret`"},
      {"secret not text", {kJson}, R"({"api_key":"ci-bot","api_secret":5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"key given twice", {kJson}, R"({"api_key":"a","api_key":"ci-bot","api_secret":"pa55word"})",
       422, "Failed to deserialize the JSON body into the target type: duplicate field `api_key`"},
      {"a number", {kJson}, "5", 422, "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server.request("POST", "/auth/token", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(r.body.substr(0, 17), R"({"access_token":")");
      EXPECT_EQ(j["token_type"], "Bearer");
      EXPECT_EQ(j["expires_in"], 3600);
      const std::string tail = R"(","token_type":"Bearer","expires_in":3600})";
      EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
      auto claims = verify_token(server.config().jwt_secret, j["access_token"].get<std::string>());
      ASSERT_TRUE(claims.ok());
      EXPECT_EQ(claims.value().sub, "ci-bot");
      EXPECT_EQ(claims.value().roles, std::vector<std::string>{"admin"});
      EXPECT_EQ(claims.value().iss, "korvan");
      EXPECT_EQ(claims.value().exp - claims.value().iat, 3600u);
      // The issued token opens the protected routes.
      Response list = server.request(
          "GET", "/api/v1/deployments",
          {{"Authorization", "Bearer " + j["access_token"].get<std::string>()}});
      EXPECT_EQ(list.status, 200);
    } else if (c.status == 401) {
      EXPECT_EQ(r.body, c.expected);
      EXPECT_EQ(r.header_or("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body.substr(0, c.expected.size()), c.expected);
      EXPECT_EQ(r.header_or("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTokenTest, UnconfiguredPairIssuesNothing) {
  for (int variant = 0; variant < 3; ++variant) {
    ApiConfig config = test_config();
    if (variant == 1) config.token_api_key = "";  // empty values count as unset
    if (variant == 1) config.token_api_secret = core::Secret("");
    if (variant == 2) config.token_api_key = "only-a-key";
    TestServer server(config);
    for (std::string body : {R"({"api_key":"","api_secret":""})", "garbage",
                             R"({"api_key":"only-a-key","api_secret":""})"}) {
      SCOPED_TRACE(std::to_string(variant) + " " + body);
      Response r = server.request("POST", "/auth/token", {kJson}, body);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"error":"unauthorized","message":"Unauthorized: Invalid credentials"})");
    }
  }
}

// ---------------------------------------------------------------------------
// Document and viewer

TEST(RouterDocumentTest, DocumentAndViewerRoutesBypassTheLayers) {
  ApiConfig config = test_config();
  config.rate_limit_enabled = true;
  config.rate_limit_rps = 1;
  config.rate_limit_burst = 1;
  TestServer server(config);
  ASSERT_EQ(server.request("GET", "/api/v1/deployments", {server.bearer()}).status, 200);
  ASSERT_EQ(server.request("GET", "/api/v1/deployments", {server.bearer()}).status, 429);  // budget spent

  Response doc = server.request("GET", "/api-docs/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, api_doc_json());
  EXPECT_EQ(doc.header_or("content-type"), "application/json");
  EXPECT_EQ(doc.header_or("access-control-allow-origin"), "<none>");
  EXPECT_EQ(doc.header_or("vary"), "<none>");

  Response redirect = server.request("GET", "/swagger-ui");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header_or("location"), "/swagger-ui/");
  EXPECT_EQ(redirect.header_or("access-control-allow-origin"), "<none>");

  Response page = server.request("GET", "/swagger-ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header_or("content-type"), "text/html; charset=utf-8");
  if (viewer_embedded()) EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);

  Response init = server.request("GET", "/swagger-ui/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_NE(init.body.find(R"(url: "/api-docs/openapi.json")"), std::string::npos);
  EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);

  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"HEAD", "/api-docs/openapi.json", 200, "<none>"},
      {"POST", "/api-docs/openapi.json", 405, "GET,HEAD"},
      {"DELETE", "/swagger-ui", 405, "GET,HEAD"},
      {"GET", "/swagger-ui/no-such-file.js", 404, "<none>"},
      {"GET", "/swagger-ui/../api-docs/openapi.json", 404, "<none>"},
      {"GET", "/api-docs/openapi.json/", 404, "<none>"},
      {"OPTIONS", "/swagger-ui/", 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.request(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header_or("allow"), c.allow);
    EXPECT_EQ(r.header_or("access-control-allow-origin"), "<none>");
  }
}

TEST(RouterDocumentTest, ViewerFilesComeFromTheEmbeddedPackage) {
  KORVAN_REQUIRE(viewer_embedded(), "the viewer files (scripts/install-node-deps)");
  TestServer server;
  struct Case {
    std::string file, content_type;
  };
  const Case cases[] = {
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Response r = server.request("GET", "/swagger-ui/" + c.file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header_or("content-type"), c.content_type);
    EXPECT_EQ(r.body, std::string(viewer_file(c.file)->body));
    EXPECT_GT(r.body.size(), 100u);
  }
}

TEST(RouterDocumentTest, WithoutTheDocumentItsRoutesAreUnknown) {
  ApiConfig config = test_config();
  config.swagger_enabled = false;
  TestServer server(config);
  for (std::string path : {"/api-docs/openapi.json", "/swagger-ui", "/swagger-ui/",
                           "/swagger-ui/swagger-ui-bundle.js"}) {
    SCOPED_TRACE(path);
    Response r = server.request("GET", path);
    EXPECT_EQ(r.status, 404);
    // The 404 then passes the layers like any API answer.
    EXPECT_EQ(r.header_or("access-control-allow-origin"), "*");
  }
}

}  // namespace
}  // namespace korvan::api
