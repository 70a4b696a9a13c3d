#pragma once
// Library-private: the pieces from which the API document is assembled. Each
// documented operation has a builder (its operation object, without tags) and
// a schema list (the named schemas its bodies refer to); each named schema has
// a builder. Objects are built with their members in the order the document
// writes them: keyed maps that the document orders (schema properties,
// responses) are written sorted here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::api::docs {

using Json = nlohmann::ordered_json;
using NamedSchemas = std::vector<std::pair<std::string, Json>>;

struct DocOperation {
  std::string_view method;  // "get", "post", "delete"
  std::string_view path;
  std::string_view tag;
  Json (*build)();
  void (*schemas)(NamedSchemas&);  // null: refers to no named schema
};

struct NamedSchema {
  std::string_view name;
  Json (*build)();
};

// {"$ref": "#/components/schemas/<name>"}, optionally with a description.
Json ref(std::string_view name);
Json ref(std::string_view name, std::string_view description);

// Property schemas.
Json string_prop(std::string_view description);
Json boolean_prop(std::string_view description);
// An integer with an optional format ("int32", "int64"; empty: none) and, when
// `non_negative`, "minimum": 0.
Json integer_prop(std::string_view description, std::string_view format, bool non_negative);
Json number_prop(std::string_view description, std::string_view format);
// An optional value: "type" is [<type>, "null"].
Json nullable_prop(std::string_view type, std::string_view description,
                   std::string_view format = {}, bool non_negative = false);
Json array_prop(Json items, std::string_view description = {});
Json string_map_prop(std::string_view description);
// A bare schema {"type": <type>}.
Json type_only(std::string_view type);

// An object schema; properties are written sorted by name, "required" in the
// order given (left out when empty).
Json object_schema(std::string_view description, std::vector<std::pair<std::string, Json>> properties,
                   std::vector<std::string> required);

// Operation parts.
Json path_param(std::string_view name, std::string_view description);
Json query_param(std::string_view name, std::string_view description, Json schema);
Json json_body(std::string_view schema_name);  // required, no description
Json json_content(Json schema);                // {"application/json": {"schema": ...}}
Json response(std::string_view description);   // no content
Json response(std::string_view description, std::string_view media_type, Json schema);
// Responses sorted by status code.
Json responses(std::vector<std::pair<std::string, Json>> entries);
Json bearer_security();

// An operation object: members in the order of the OpenAPI model. Empty or
// null parts are left out.
struct OperationParts {
  std::string_view summary = {};
  std::string_view description = {};
  std::string_view operation_id = {};
  Json parameters = Json();  // array or null
  Json request_body = Json();
  Json responses;
  bool secured = false;
};
Json operation(const OperationParts& parts);

// Each group's operations, in registration order, and named schemas.
void health_docs(std::vector<DocOperation>& ops);
void auth_docs(std::vector<DocOperation>& ops);
void deployment_docs(std::vector<DocOperation>& ops);
void service_docs(std::vector<DocOperation>& ops);
void build_docs(std::vector<DocOperation>& ops);
void internal_docs(std::vector<DocOperation>& ops);
void secret_docs(std::vector<DocOperation>& ops);

Json health_response_schema();
Json token_request_schema();
Json token_response_schema();
Json deployment_summary_schema();
Json deployment_details_schema();
Json create_deployment_request_schema();
Json service_summary_schema();
Json service_details_schema();
Json service_endpoint_schema();
Json service_metrics_schema();
Json scale_request_schema();
void service_details_nested(NamedSchemas& out);
Json build_request_schema();
Json build_request_with_context_schema();
Json build_status_schema();
Json build_state_enum_schema();
Json template_info_schema();
Json trigger_build_response_schema();
void build_status_nested(NamedSchemas& out);
Json internal_scale_request_schema();
Json internal_scale_response_schema();
Json create_secret_request_schema();
Json secret_metadata_response_schema();

}  // namespace korvan::api::docs
