// The document's account of the service routes and their bodies.

#include "api/src/docs/builders.hpp"

namespace korvan::api::docs {

namespace {

Json count_prop(std::string_view description) { return integer_prop(description, "int32", true); }

std::vector<std::pair<std::string, Json>> summary_props() {
  return {{"name", string_prop("Service name")},
          {"deployment", string_prop("Deployment name")},
          {"status", string_prop("Service status")},
          {"replicas", count_prop("Current replica count")},
          {"desired_replicas", count_prop("Desired replica count")}};
}

}  // namespace

Json service_summary_schema() {
  return object_schema("Service summary", summary_props(),
                       {"name", "deployment", "status", "replicas", "desired_replicas"});
}

Json service_details_schema() {
  auto props = summary_props();
  props.emplace_back("endpoints", array_prop(ref("ServiceEndpoint"), "Service endpoints"));
  props.emplace_back("metrics", ref("ServiceMetrics", "Service metrics"));
  return object_schema(
      "Service details", std::move(props),
      {"name", "deployment", "status", "replicas", "desired_replicas", "endpoints", "metrics"});
}

Json service_endpoint_schema() {
  return object_schema("Service endpoint",
                       {{"name", string_prop("Endpoint name")},
                        {"protocol", string_prop("Protocol")},
                        {"port", count_prop("Port")},
                        {"url", nullable_prop("string", "URL (if public)")}},
                       {"name", "protocol", "port"});
}

Json service_metrics_schema() {
  return object_schema("Service metrics",
                       {{"cpu_percent", number_prop("CPU usage percentage", "double")},
                        {"memory_percent", number_prop("Memory usage percentage", "double")},
                        {"rps", nullable_prop("number", "Requests per second", "double")}},
                       {"cpu_percent", "memory_percent"});
}

Json scale_request_schema() {
  return object_schema("Scale request", {{"replicas", count_prop("Target replica count")}},
                       {"replicas"});
}

void service_details_nested(NamedSchemas& out) {
  out.emplace_back("ServiceEndpoint", service_endpoint_schema());
  out.emplace_back("ServiceMetrics", service_metrics_schema());
}

namespace {

Json deployment_param() { return path_param("deployment", "Deployment name"); }
Json service_param() { return path_param("service", "Service name"); }

Json list_op() {
  return operation({.summary = "List services in a deployment",
                    .operation_id = "list_services",
                    .parameters = Json::array({deployment_param()}),
                    .responses = responses({{"200", response("List of services", "application/json",
                                                             array_prop(ref("ServiceSummary")))},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Deployment not found")}}),
                    .secured = true});
}

Json get_op() {
  return operation({.summary = "Get service details",
                    .operation_id = "get_service",
                    .parameters = Json::array({deployment_param(), service_param()}),
                    .responses = responses({{"200", response("Service details", "application/json",
                                                             ref("ServiceDetails"))},
                                            {"401", response("Unauthorized")},
                                            {"404", response("Service not found")}}),
                    .secured = true});
}

Json scale_op() {
  return operation({.summary = "Scale a service",
                    .operation_id = "scale_service",
                    .parameters = Json::array({deployment_param(), service_param()}),
                    .request_body = json_body("ScaleRequest"),
                    .responses = responses({{"200", response("Service scaled", "application/json",
                                                             ref("ServiceDetails"))},
                                            {"400", response("Invalid scale request")},
                                            {"401", response("Unauthorized")},
                                            {"403", response("Forbidden")},
                                            {"404", response("Service not found")}}),
                    .secured = true});
}

Json logs_op() {
  Json lines = integer_prop("", "int32", true);
  lines.erase("description");
  Json instance;
  instance["type"] = Json::array({"string", "null"});
  return operation(
      {.summary = "Get service logs",
       .operation_id = "get_service_logs",
       .parameters = Json::array({deployment_param(), service_param(),
                                  query_param("lines", "Number of lines to return", lines),
                                  query_param("follow", "Follow logs (streaming)", type_only("boolean")),
                                  query_param("instance", "Filter by container/instance", instance)}),
       .responses = responses({{"200", response("Service logs", "text/plain", type_only("string"))},
                               {"401", response("Unauthorized")},
                               {"404", response("Service not found")}}),
       .secured = true});
}

void list_schemas(NamedSchemas& out) { out.emplace_back("ServiceSummary", service_summary_schema()); }
void get_schemas(NamedSchemas& out) {
  out.emplace_back("ServiceDetails", service_details_schema());
  service_details_nested(out);
}
void scale_schemas(NamedSchemas& out) {
  out.emplace_back("ScaleRequest", scale_request_schema());
  out.emplace_back("ServiceDetails", service_details_schema());
  service_details_nested(out);
}

}  // namespace

void service_docs(std::vector<DocOperation>& ops) {
  ops.push_back({"get", "/api/v1/deployments/{deployment}/services", "Services", list_op, list_schemas});
  ops.push_back({"get", "/api/v1/deployments/{deployment}/services/{service}", "Services", get_op,
                 get_schemas});
  ops.push_back({"post", "/api/v1/deployments/{deployment}/services/{service}/scale", "Services",
                 scale_op, scale_schemas});
  ops.push_back({"get", "/api/v1/deployments/{deployment}/services/{service}/logs", "Services",
                 logs_op, nullptr});
}

}  // namespace korvan::api::docs
