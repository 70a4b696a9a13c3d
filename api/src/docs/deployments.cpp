// The document's account of the deployments collection.

#include "api/src/docs/builders.hpp"

namespace korvan::api::docs {

namespace {

Json count_prop(std::string_view description) { return integer_prop(description, {}, true); }

}  // namespace

Json deployment_summary_schema() {
  return object_schema("Deployment summary",
                       {{"name", string_prop("Deployment name")},
                        {"status", string_prop("Deployment status")},
                        {"service_count", count_prop("Number of services")},
                        {"created_at", string_prop("Created timestamp")}},
                       {"name", "status", "service_count", "created_at"});
}

Json deployment_details_schema() {
  return object_schema("Deployment details",
                       {{"name", string_prop("Deployment name")},
                        {"status", string_prop("Deployment status")},
                        {"services", array_prop(type_only("string"), "Service names")},
                        {"created_at", string_prop("Created timestamp")},
                        {"updated_at", string_prop("Updated timestamp")}},
                       {"name", "status", "services", "created_at", "updated_at"});
}

Json create_deployment_request_schema() {
  return object_schema("Create deployment request",
                       {{"spec", string_prop("Deployment specification (YAML content)")}}, {"spec"});
}

namespace {

Json name_param() { return Json::array({path_param("name", "Deployment name")}); }

Json list_op() {
  return operation(
      {.summary = "List all deployments",
       .operation_id = "list_deployments",
       .responses = responses({{"200", response("List of deployments", "application/json",
                                                array_prop(ref("DeploymentSummary")))},
                               {"401", response("Unauthorized")}}),
       .secured = true});
}

Json get_op() {
  return operation({.summary = "Get deployment details",
                    .operation_id = "get_deployment",
                    .parameters = name_param(),
                    .responses = responses({{"200", response("Deployment details", "application/json",
                                                             ref("DeploymentDetails"))},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Deployment not found")}}),
                    .secured = true});
}

Json create_op() {
  return operation({.summary = "Create a new deployment",
                    .operation_id = "create_deployment",
                    .request_body = json_body("CreateDeploymentRequest"),
                    .responses = responses({{"201", response("Deployment created", "application/json",
                                                             ref("DeploymentDetails"))},
                                            {"400", response("Invalid specification")},
                                            {"401", response("Unauthorized")},
                                            {"403", response("Forbidden")}}),
                    .secured = true});
}

Json delete_op() {
  return operation({.summary = "Delete a deployment",
                    .operation_id = "delete_deployment",
                    .parameters = name_param(),
                    .responses = responses({{"204", response("Deployment deleted")},
                                            {"401", response("Unauthorized")},
                                            {"403", response("Forbidden")},
                                            {"404", response("Deployment not found")}}),
                    .secured = true});
}

void list_schemas(NamedSchemas& out) { out.emplace_back("DeploymentSummary", deployment_summary_schema()); }
void get_schemas(NamedSchemas& out) { out.emplace_back("DeploymentDetails", deployment_details_schema()); }
void create_schemas(NamedSchemas& out) {
  out.emplace_back("CreateDeploymentRequest", create_deployment_request_schema());
  out.emplace_back("DeploymentDetails", deployment_details_schema());
}

}  // namespace

void deployment_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"get", "/api/v1/deployments", "Deployments", list_op, list_schemas});
  ops.push_back({"get", "/api/v1/deployments/{name}", "Deployments", get_op, get_schemas});
  ops.push_back({"post", "/api/v1/deployments", "Deployments", create_op, create_schemas});
  ops.push_back({"delete", "/api/v1/deployments/{name}", "Deployments", delete_op, nullptr});
}

}  // namespace korvan::api::docs
