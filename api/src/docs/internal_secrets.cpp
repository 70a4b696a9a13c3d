// The document's account of the internal scheduler operations and of the
// secrets API. No route serves these operations; they are described only, and
// no described secret value ever appears in the document.

#include "api/src/docs/builders.hpp"

namespace korvan::api::docs {

Json internal_scale_request_schema() {
  return object_schema("Request to scale a service",
                       {{"service", string_prop("Service name to scale")},
                        {"replicas", integer_prop("Target replica count", "int32", true)}},
                       {"service", "replicas"});
}

Json internal_scale_response_schema() {
  return object_schema("Response from internal scale operation",
                       {{"success", boolean_prop("Whether the operation succeeded")},
                        {"service", string_prop("Service name that was scaled")},
                        {"replicas", integer_prop("New replica count", "int32", true)},
                        {"message", nullable_prop("string", "Optional message")}},
                       {"success", "service", "replicas"});
}

Json create_secret_request_schema() {
  return object_schema("Request to create or update a secret",
                       {{"name", string_prop("The name of the secret")},
                        {"value", string_prop("The secret value (will be encrypted at rest)")}},
                       {"name", "value"});
}

Json secret_metadata_response_schema() {
  return object_schema(
      "Response containing secret metadata (never the value)",
      {{"name", string_prop("The name/identifier of the secret")},
       {"created_at", integer_prop("Unix timestamp when the secret was created", "int64", false)},
       {"updated_at", integer_prop("Unix timestamp when the secret was last updated", "int64", false)},
       {"version", integer_prop("Version number of the secret (incremented on each update)", "int32", true)}},
      {"name", "created_at", "updated_at", "version"});
}

namespace {

constexpr std::string_view kInternalUnauthorized = "Unauthorized - invalid or missing internal token";

Json scale_internal_op() {
  return operation(
      {.summary = "Scale a service via internal scheduler request",
       .description = "This endpoint is called by the distributed scheduler leader to trigger\n"
                      "scaling operations on agent nodes. It uses a shared secret for authentication.",
       .operation_id = "scale_service_internal",
       .request_body = json_body("InternalScaleRequest"),
       .responses = responses({{"200", response("Service scaled successfully", "application/json",
                                                ref("InternalScaleResponse"))},
                               {"401", response(kInternalUnauthorized)},
                               {"404", response("Service not found")},
                               {"500", response("Internal error")}})});
}

Json replicas_internal_op() {
  return operation(
      {.summary = "Get the current replica count for a service",
       .description = "This endpoint allows the scheduler to query the current state of a service.",
       .operation_id = "get_replicas_internal",
       .parameters = Json::array({path_param("service", "Service name")}),
       .responses = responses({{"200", response("Current replica count", "application/json",
                                                ref("InternalScaleResponse"))},
                               {"401", response(kInternalUnauthorized)},
                               {"404", response("Service not found")}})});
}

void scale_internal_schemas(NamedSchemas& out) {
  out.emplace_back("InternalScaleRequest", internal_scale_request_schema());
  out.emplace_back("InternalScaleResponse", internal_scale_response_schema());
}
void replicas_internal_schemas(NamedSchemas& out) {
  out.emplace_back("InternalScaleResponse", internal_scale_response_schema());
}

Json secret_name_param() { return Json::array({path_param("name", "Secret name")}); }

Json create_secret_op() {
  return operation(
      {.summary = "Create or update a secret",
       .description = "Stores a new secret or updates an existing one. The secret value is encrypted\n"
                      "at rest and the version number is incremented on updates.",
       .operation_id = "create_secret",
       .request_body = json_body("CreateSecretRequest"),
       .responses = responses({{"200", response("Secret updated", "application/json",
                                                ref("SecretMetadataResponse"))},
                               {"201", response("Secret created", "application/json",
                                                ref("SecretMetadataResponse"))},
                               {"400", response("Invalid request")},
                               {"401", response("Unauthorized")},
                               {"403", response("Forbidden")}}),
       .secured = true});
}

Json list_secrets_op() {
  return operation(
      {.summary = "List all secrets for the authenticated user",
       .description = "Returns metadata for all secrets in the user's scope. Secret values are\n"
                      "never exposed through this endpoint.",
       .operation_id = "list_secrets",
       .responses = responses({{"200", response("List of secret metadata", "application/json",
                                                array_prop(ref("SecretMetadataResponse")))},
                               {"401", response("Unauthorized")}}),
       .secured = true});
}

Json get_secret_op() {
  return operation(
      {.summary = "Get metadata for a specific secret",
       .description = "Returns metadata for a single secret. The secret value is never exposed\n"
                      "through this endpoint.",
       .operation_id = "get_secret_metadata",
       .parameters = secret_name_param(),
       .responses = responses({{"200", response("Secret metadata", "application/json",
                                                ref("SecretMetadataResponse"))},
                               {"401", response("Unauthorized")},
                               {"404", response("Secret not found")}}),
       .secured = true});
}

Json delete_secret_op() {
  return operation({.summary = "Delete a secret",
                    .description = "Permanently removes a secret from the store.",
                    .operation_id = "delete_secret",
                    .parameters = secret_name_param(),
                    .responses = responses({{"204", response("Secret deleted")},
                                            {"401", response("Unauthorized")},
                                            {"403", response("Forbidden")},
                                            {"404", response("Secret not found")}}),
                    .secured = true});
}

void create_secret_schemas(NamedSchemas& out) {
  out.emplace_back("CreateSecretRequest", create_secret_request_schema());
  out.emplace_back("SecretMetadataResponse", secret_metadata_response_schema());
  out.emplace_back("SecretMetadataResponse", secret_metadata_response_schema());
}
void secret_metadata_schemas(NamedSchemas& out) {
  out.emplace_back("SecretMetadataResponse", secret_metadata_response_schema());
}

}  // namespace

void internal_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"post", "/api/v1/internal/scale", "Internal", scale_internal_op, scale_internal_schemas});
  ops.push_back({"get", "/api/v1/internal/replicas/{service}", "Internal", replicas_internal_op,
                 replicas_internal_schemas});
}

void secret_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"post", "/api/v1/secrets", "Secrets", create_secret_op, create_secret_schemas});
  ops.push_back({"get", "/api/v1/secrets", "Secrets", list_secrets_op, secret_metadata_schemas});
  ops.push_back({"get", "/api/v1/secrets/{name}", "Secrets", get_secret_op, secret_metadata_schemas});
  ops.push_back({"delete", "/api/v1/secrets/{name}", "Secrets", delete_secret_op, nullptr});
}

}  // namespace korvan::api::docs
