#include "api/src/docs/builders.hpp"

#include <algorithm>

namespace korvan::api::docs {

Json ref(std::string_view name) {
  Json j;
  j["$ref"] = "#/components/schemas/" + std::string(name);
  return j;
}

Json ref(std::string_view name, std::string_view description) {
  Json j = ref(name);
  j["description"] = description;
  return j;
}

Json type_only(std::string_view type) {
  Json j;
  j["type"] = type;
  return j;
}

Json string_prop(std::string_view description) {
  Json j = type_only("string");
  j["description"] = description;
  return j;
}

Json boolean_prop(std::string_view description) {
  Json j = type_only("boolean");
  j["description"] = description;
  return j;
}

Json integer_prop(std::string_view description, std::string_view format, bool non_negative) {
  Json j = type_only("integer");
  if (!format.empty()) j["format"] = format;
  j["description"] = description;
  // An integer 0, never 0.0.
  if (non_negative) j["minimum"] = 0;
  return j;
}

Json number_prop(std::string_view description, std::string_view format) {
  Json j = type_only("number");
  if (!format.empty()) j["format"] = format;
  j["description"] = description;
  return j;
}

Json nullable_prop(std::string_view type, std::string_view description, std::string_view format,
                   bool non_negative) {
  Json j;
  j["type"] = Json::array({type, "null"});
  if (!format.empty()) j["format"] = format;
  j["description"] = description;
  if (non_negative) j["minimum"] = 0;
  return j;
}

Json array_prop(Json items, std::string_view description) {
  Json j = type_only("array");
  j["items"] = std::move(items);
  if (!description.empty()) j["description"] = description;
  return j;
}

Json string_map_prop(std::string_view description) {
  Json j = type_only("object");
  j["description"] = description;
  j["additionalProperties"] = type_only("string");
  j["propertyNames"] = type_only("string");
  return j;
}

Json object_schema(std::string_view description, std::vector<std::pair<std::string, Json>> properties,
                   std::vector<std::string> required) {
  Json j = type_only("object");
  j["description"] = description;
  if (!required.empty()) j["required"] = std::move(required);
  std::stable_sort(properties.begin(), properties.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json props = Json::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  j["properties"] = std::move(props);
  return j;
}

Json path_param(std::string_view name, std::string_view description) {
  Json j;
  j["name"] = name;
  j["in"] = "path";
  j["description"] = description;
  j["required"] = true;
  j["schema"] = type_only("string");
  return j;
}

Json query_param(std::string_view name, std::string_view description, Json schema) {
  Json j;
  j["name"] = name;
  j["in"] = "query";
  j["description"] = description;
  j["required"] = false;
  j["schema"] = std::move(schema);
  return j;
}

Json json_content(Json schema) {
  Json media;
  media["schema"] = std::move(schema);
  Json content;
  content["application/json"] = std::move(media);
  return content;
}

Json json_body(std::string_view schema_name) {
  Json j;
  j["content"] = json_content(ref(schema_name));
  j["required"] = true;
  return j;
}

Json response(std::string_view description) {
  Json j;
  j["description"] = description;
  return j;
}

Json response(std::string_view description, std::string_view media_type, Json schema) {
  Json j = response(description);
  Json media;
  media["schema"] = std::move(schema);
  j["content"][std::string(media_type)] = std::move(media);
  return j;
}

Json responses(std::vector<std::pair<std::string, Json>> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json j = Json::object();
  for (auto& [code, r] : entries) j[code] = std::move(r);
  return j;
}

Json bearer_security() {
  Json requirement;
  requirement["bearer_auth"] = Json::array();
  return Json::array({requirement});
}

Json operation(const OperationParts& p) {
  Json j;
  if (!p.summary.empty()) j["summary"] = p.summary;
  if (!p.description.empty()) j["description"] = p.description;
  j["operationId"] = p.operation_id;
  if (!p.parameters.is_null()) j["parameters"] = p.parameters;
  if (!p.request_body.is_null()) j["requestBody"] = p.request_body;
  j["responses"] = p.responses;
  if (p.secured) j["security"] = bearer_security();
  return j;
}

}  // namespace korvan::api::docs
