#include "api/src/openapi.hpp"

#include <algorithm>
#include <map>

#include "api/src/docs/builders.hpp"

namespace korvan::api {

namespace {

using docs::Json;

// Methods of a path item in the order the OpenAPI model writes them.
constexpr std::string_view kMethodOrder[] = {"get",     "put",  "post",  "delete",
                                             "options", "head", "patch", "trace"};

Json info() {
  Json contact;
  contact["name"] = "Korvan";
  contact["url"] = "https://korvan.example/";
  Json license;
  license["name"] = "Apache-2.0";
  Json j;
  j["title"] = "Korvan API";
  j["description"] = "Container orchestration API for Korvan";
  j["contact"] = std::move(contact);
  j["license"] = std::move(license);
  j["version"] = "0.1.0";
  return j;
}

Json tags() {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"Health", "Health check endpoints"},
      {"Authentication", "Authentication endpoints"},
      {"Deployments", "Deployment management"},
      {"Services", "Service management"},
      {"Build", "Container image building"},
      {"Internal", "Internal scheduler-to-agent communication"},
      {"Secrets", "Secrets management"},
  };
  Json out = Json::array();
  for (const auto& [name, description] : table) {
    Json t;
    t["name"] = name;
    t["description"] = description;
    out.push_back(std::move(t));
  }
  return out;
}

// The operation with its tag list first, as the operation object writes it.
Json with_tag(Json op, std::string_view tag) {
  Json out;
  Json tags = op.contains("tags") ? op["tags"] : Json::array();
  tags.push_back(tag);
  out["tags"] = std::move(tags);
  for (auto& [key, value] : op.items())
    if (key != "tags") out[key] = std::move(value);
  return out;
}

}  // namespace

nlohmann::ordered_json api_doc() {
  std::vector<docs::DocOperation> ops;
  docs::health_docs(ops);
  docs::auth_docs(ops);
  docs::deployment_docs(ops);
  docs::service_docs(ops);
  docs::build_docs(ops);
  docs::internal_docs(ops);
  docs::secret_docs(ops);

  // Path items keyed by path (written in byte order), each keyed by method.
  std::map<std::string, std::map<std::string, Json>> paths;
  for (const auto& op : ops)
    paths[std::string(op.path)][std::string(op.method)] = with_tag(op.build(), op.tag);

  // Named schemas (written in byte order); a name filed again replaces the
  // earlier entry, so each name is held once.
  std::map<std::string, Json> schemas;
  auto file = [&](std::string name, Json schema) { schemas[std::move(name)] = std::move(schema); };
  auto file_all = [&](docs::NamedSchemas list) {
    for (auto& [name, schema] : list) file(std::move(name), std::move(schema));
  };
  file("HealthResponse", docs::health_response_schema());
  file("TokenRequest", docs::token_request_schema());
  file("TokenResponse", docs::token_response_schema());
  file("DeploymentSummary", docs::deployment_summary_schema());
  file("DeploymentDetails", docs::deployment_details_schema());
  file("CreateDeploymentRequest", docs::create_deployment_request_schema());
  file("ServiceSummary", docs::service_summary_schema());
  {
    docs::NamedSchemas nested;
    docs::service_details_nested(nested);
    file_all(std::move(nested));
  }
  file("ServiceDetails", docs::service_details_schema());
  file("ServiceEndpoint", docs::service_endpoint_schema());
  file("ServiceMetrics", docs::service_metrics_schema());
  file("ScaleRequest", docs::scale_request_schema());
  file("BuildRequest", docs::build_request_schema());
  file("BuildRequestWithContext", docs::build_request_with_context_schema());
  {
    docs::NamedSchemas nested;
    docs::build_status_nested(nested);
    file_all(std::move(nested));
  }
  file("BuildStatus", docs::build_status_schema());
  file("BuildStateEnum", docs::build_state_enum_schema());
  file("TemplateInfo", docs::template_info_schema());
  file("TriggerBuildResponse", docs::trigger_build_response_schema());
  file("InternalScaleRequest", docs::internal_scale_request_schema());
  file("InternalScaleResponse", docs::internal_scale_response_schema());
  file("CreateSecretRequest", docs::create_secret_request_schema());
  file("SecretMetadataResponse", docs::secret_metadata_response_schema());
  for (const auto& op : ops) {
    if (!op.schemas) continue;
    docs::NamedSchemas list;
    op.schemas(list);
    file_all(std::move(list));
  }

  Json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = info();
  Json paths_json = Json::object();
  for (auto& [path, methods] : paths) {
    Json item = Json::object();
    for (auto method : kMethodOrder) {
      auto it = methods.find(std::string(method));
      if (it != methods.end()) item[std::string(method)] = std::move(it->second);
    }
    paths_json[path] = std::move(item);
  }
  doc["paths"] = std::move(paths_json);
  Json components;
  Json schemas_json = Json::object();
  for (auto& [name, schema] : schemas) schemas_json[name] = std::move(schema);
  components["schemas"] = std::move(schemas_json);
  Json bearer;
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  bearer["bearerFormat"] = "JWT";
  components["securitySchemes"]["bearer_auth"] = std::move(bearer);
  doc["components"] = std::move(components);
  doc["tags"] = tags();
  return doc;
}

std::string api_doc_json() { return api_doc().dump(); }

}  // namespace korvan::api
