// The document's account of the health probes and the token route.

#include "api/src/docs/builders.hpp"

namespace korvan::api::docs {

Json health_response_schema() {
  return object_schema("Health check response",
                       {{"status", string_prop("Service status")},
                        {"version", string_prop("Service version")},
                        {"uptime_secs", nullable_prop("integer", "Uptime in seconds", "int64", true)}},
                       {"status", "version"});
}

Json token_request_schema() {
  return object_schema("Token request",
                       {{"api_key", string_prop("API key or username")},
                        {"api_secret", string_prop("API secret or password")}},
                       {"api_key", "api_secret"});
}

Json token_response_schema() {
  return object_schema("Token response",
                       {{"access_token", string_prop("JWT access token")},
                        {"token_type", string_prop("Token type (always \"Bearer\")")},
                        {"expires_in", integer_prop("Expiration in seconds", "int64", true)}},
                       {"access_token", "token_type", "expires_in"});
}

namespace {

void health_schemas(NamedSchemas& out) {
  out.emplace_back("HealthResponse", health_response_schema());
}

Json liveness_op() {
  return operation({.summary = "Liveness probe - basic health check",
                    .operation_id = "liveness",
                    .responses = responses({{"200", response("Service is alive", "application/json",
                                                             ref("HealthResponse"))}})});
}

Json readiness_op() {
  return operation({.summary = "Readiness probe - full health check",
                    .operation_id = "readiness",
                    .responses = responses({{"200", response("Service is ready", "application/json",
                                                             ref("HealthResponse"))},
                                            {"503", response("Service not ready")}})});
}

Json get_token_op() {
  return operation({.summary = "Get an access token",
                    .operation_id = "get_token",
                    .request_body = json_body("TokenRequest"),
                    .responses = responses({{"200", response("Token created", "application/json",
                                                             ref("TokenResponse"))},
                                            {"401", response("Invalid credentials")}})});
}

void token_schemas(NamedSchemas& out) {
  out.emplace_back("TokenRequest", token_request_schema());
  out.emplace_back("TokenResponse", token_response_schema());
}

}  // namespace

void health_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"get", "/health/live", "Health", liveness_op, health_schemas});
  ops.push_back({"get", "/health/ready", "Health", readiness_op, health_schemas});
}

void auth_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"post", "/auth/token", "Authentication", get_token_op, token_schemas});
}

}  // namespace korvan::api::docs
