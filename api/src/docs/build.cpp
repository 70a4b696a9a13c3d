// The document's account of the build API. No route serves these operations;
// they are described only.

#include "api/src/docs/builders.hpp"

namespace korvan::api::docs {

Json build_request_schema() {
  return object_schema("Build request for JSON API",
                       {{"runtime", nullable_prop("string", "Use runtime template instead of Dockerfile")},
                        {"build_args", string_map_prop("Build arguments (ARG values)")},
                        {"target", nullable_prop("string", "Target stage for multi-stage builds")},
                        {"tags", array_prop(type_only("string"), "Tags to apply to the image")},
                        {"no_cache", boolean_prop("Disable cache")},
                        {"push", boolean_prop("Push to registry after build")}},
                       {});
}

Json build_request_with_context_schema() {
  return object_schema("Build request with server-side context path",
                       {{"context_path", string_prop("Path to the build context on the server")},
                        {"runtime", nullable_prop("string", "Use runtime template instead of Dockerfile")},
                        {"build_args", string_map_prop("Build arguments")},
                        {"target", nullable_prop("string", "Target stage")},
                        {"tags", array_prop(type_only("string"), "Tags to apply")},
                        {"no_cache", boolean_prop("Disable cache")},
                        {"push", boolean_prop("Push after build")}},
                       {"context_path"});
}

Json build_status_schema() {
  return object_schema("Build status response",
                       {{"id", string_prop("Unique build ID")},
                        {"status", ref("BuildStateEnum", "Current build status")},
                        {"image_id", nullable_prop("string", "Image ID (if completed)")},
                        {"error", nullable_prop("string", "Error message (if failed)")},
                        {"started_at", string_prop("When the build started (ISO 8601)")},
                        {"completed_at", nullable_prop("string", "When the build completed (ISO 8601)")}},
                       {"id", "status", "started_at"});
}

Json build_state_enum_schema() {
  Json j = type_only("string");
  j["description"] = "Build state enumeration";
  j["enum"] = Json::array({"pending", "running", "complete", "failed"});
  return j;
}

Json template_info_schema() {
  return object_schema("Runtime template information",
                       {{"name", string_prop("Template name (e.g., \"node20\")")},
                        {"description", string_prop("Human-readable description")},
                        {"detect_files", array_prop(type_only("string"),
                                                    "Files that indicate this runtime should be used")}},
                       {"name", "description", "detect_files"});
}

Json trigger_build_response_schema() {
  return object_schema("Trigger build response",
                       {{"build_id", string_prop("Unique build ID for tracking")},
                        {"message", string_prop("Human-readable message")}},
                       {"build_id", "message"});
}

void build_status_nested(NamedSchemas& out) {
  out.emplace_back("BuildStateEnum", build_state_enum_schema());
}

namespace {

Json id_param() { return Json::array({path_param("id", "Build ID")}); }

Json start_build_op() {
  Json body;
  body["description"] = "Build context with Dockerfile";
  body["content"]["multipart/form-data"] = Json::object();
  return operation(
      {.summary = "POST /api/v1/build\nStart a new build from multipart upload (Dockerfile + context tarball)",
       .description = "Accepts a multipart form with:\n"
                      "- `dockerfile`: The Dockerfile content (optional if using runtime)\n"
                      "- `context`: A tarball containing the build context\n"
                      "- `config`: JSON configuration (BuildRequest)",
       .operation_id = "start_build",
       .request_body = body,
       .responses = responses({{"202", response("Build started", "application/json",
                                                ref("TriggerBuildResponse"))},
                               {"400", response("Invalid request")},
                               {"401", response("Unauthorized")},
                               {"500", response("Internal error")}}),
       .secured = true});
}

Json start_build_json_op() {
  return operation(
      {.summary = "POST /api/v1/build/json\nStart a new build from JSON request with a context path on the server",
       .operation_id = "start_build_json",
       .request_body = json_body("BuildRequestWithContext"),
       .responses = responses({{"202", response("Build started", "application/json",
                                                ref("TriggerBuildResponse"))},
                               {"400", response("Invalid request")},
                               {"401", response("Unauthorized")},
                               {"500", response("Internal error")}}),
       .secured = true});
}

Json get_build_status_op() {
  return operation({.summary = "GET /api/v1/build/{id}\nGet build status",
                    .operation_id = "get_build_status",
                    .parameters = id_param(),
                    .responses = responses({{"200", response("Build status", "application/json",
                                                             ref("BuildStatus"))},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Build not found")}}),
                    .secured = true});
}

Json stream_build_op() {
  return operation({.summary = "GET /api/v1/build/{id}/stream\nStream build progress via Server-Sent Events",
                    .operation_id = "stream_build",
                    .parameters = id_param(),
                    .responses = responses({{"200", response("SSE event stream")},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Build not found")}}),
                    .secured = true});
}

Json get_build_logs_op() {
  return operation({.summary = "GET /api/v1/build/{id}/logs\nGet build logs",
                    .operation_id = "get_build_logs",
                    .parameters = id_param(),
                    .responses = responses({{"200", response("Build logs", "text/plain", type_only("string"))},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Build not found")}}),
                    .secured = true});
}

Json list_builds_op() {
  return operation({.summary = "GET /api/v1/builds\nList all builds",
                    .operation_id = "list_builds",
                    .responses = responses({{"200", response("List of builds", "application/json",
                                                             array_prop(ref("BuildStatus")))},
                                            {"401", response("Unauthorized")}}),
                    .secured = true});
}

Json list_templates_op() {
  return operation({.summary = "GET /api/v1/templates\nList available runtime templates",
                    .operation_id = "list_runtime_templates",
                    .responses = responses({{"200", response("List of templates", "application/json",
                                                             array_prop(ref("TemplateInfo")))}})});
}

void trigger_schemas(NamedSchemas& out) {
  out.emplace_back("TriggerBuildResponse", trigger_build_response_schema());
}
void trigger_json_schemas(NamedSchemas& out) {
  out.emplace_back("BuildRequestWithContext", build_request_with_context_schema());
  out.emplace_back("TriggerBuildResponse", trigger_build_response_schema());
}
void status_schemas(NamedSchemas& out) {
  out.emplace_back("BuildStatus", build_status_schema());
  build_status_nested(out);
}
void template_schemas(NamedSchemas& out) { out.emplace_back("TemplateInfo", template_info_schema()); }

}  // namespace

void build_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"post", "/api/v1/build", "Build", start_build_op, trigger_schemas});
  ops.push_back({"post", "/api/v1/build/json", "Build", start_build_json_op, trigger_json_schemas});
  ops.push_back({"get", "/api/v1/build/{id}", "Build", get_build_status_op, status_schemas});
  ops.push_back({"get", "/api/v1/build/{id}/stream", "Build", stream_build_op, nullptr});
  ops.push_back({"get", "/api/v1/build/{id}/logs", "Build", get_build_logs_op, nullptr});
  ops.push_back({"get", "/api/v1/builds", "Build", list_builds_op, status_schemas});
  ops.push_back({"get", "/api/v1/templates", "Build", list_templates_op, template_schemas});
}

}  // namespace korvan::api::docs
