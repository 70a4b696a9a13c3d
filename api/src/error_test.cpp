#include "api/src/error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvan::api {
namespace {

TEST(ApiErrorTest, EachVariantAnswersItsStatusCodeAndPrefixedMessage) {
  struct Case {
    ApiError error;
    unsigned status;
    std::string body;
    std::string debug;
  };
  const Case cases[] = {
      {ApiError::unauthorized("x"), 401, R"({"error":"unauthorized","message":"Unauthorized: x"})",
       R"(Unauthorized("x"))"},
      {ApiError::forbidden(""), 403, R"({"error":"forbidden","message":"Forbidden: "})",
       R"(Forbidden(""))"},
      {ApiError::not_found("Deployment 'a' not found"), 404,
       R"({"error":"not_found","message":"Not found: Deployment 'a' not found"})",
       R"(NotFound("Deployment 'a' not found"))"},
      {ApiError::bad_request("b"), 400, R"({"error":"bad_request","message":"Bad request: b"})",
       R"(BadRequest("b"))"},
      {ApiError::conflict("c"), 409, R"({"error":"conflict","message":"Conflict: c"})",
       R"(Conflict("c"))"},
      {ApiError::rate_limited(), 429, R"({"error":"rate_limited","message":"Rate limited"})",
       "RateLimited"},
      {ApiError::internal("boom"), 500,
       R"({"error":"internal_error","message":"Internal error: boom"})", R"(Internal("boom"))"},
      {ApiError::service_unavailable("Service scaling not available: no service manager configured"),
       503,
       R"({"error":"service_unavailable","message":"Service unavailable: Service scaling not available: no service manager configured"})",
       R"(ServiceUnavailable("Service scaling not available: no service manager configured"))"},
      {ApiError::validation("v"), 422,
       R"({"error":"validation_error","message":"Validation error: v"})", R"(Validation("v"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse r = c.error.into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ApiErrorTest, MessageTextIsEscapedIntoValidJson) {
  std::string text = "quote \" backslash \\ line\nbreak\ttab \x01 end";
  HttpResponse r = ApiError::bad_request(text).into_response();
  auto parsed = nlohmann::json::parse(r.body);
  EXPECT_EQ(parsed["message"], "Bad request: " + text);
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  EXPECT_NE(r.body.find(R"(\u0001)"), std::string::npos);
}

}  // namespace
}  // namespace korvan::api
