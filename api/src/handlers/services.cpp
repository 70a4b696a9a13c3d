#include "api/src/handlers/services.hpp"

#include <algorithm>
#include "api/src/json_out.hpp"

namespace korvan::api {

namespace {

struct ScaleRequest {
  std::uint32_t replicas = 0;
};

const core::JsonRecord<ScaleRequest>& scale_request_record() {
  static const core::JsonRecord<ScaleRequest> r(
      "struct ScaleRequest", {core::json_required("replicas", &ScaleRequest::replicas)},
      core::JsonUnknownKeys::Skip);
  return r;
}

std::uint32_t desired_replicas(const spec::ServiceSpec& svc) {
  return std::visit(
      [](const auto& mode) -> std::uint32_t {
        using M = std::decay_t<decltype(mode)>;
        if constexpr (std::is_same_v<M, spec::ScaleSpec::Adaptive>) return mode.min;
        else if constexpr (std::is_same_v<M, spec::ScaleSpec::Fixed>) return mode.replicas;
        else return 1;
      },
      svc.scale.value);
}

std::string_view protocol_name(spec::Protocol p) {
  switch (p) {
    case spec::Protocol::Http: return "http";
    case spec::Protocol::Https: return "https";
    case spec::Protocol::Tcp: return "tcp";
    case spec::Protocol::Udp: return "udp";
    case spec::Protocol::Websocket: return "websocket";
  }
  return "http";
}

// Queries: no replicas yet is "pending", fewer than desired "scaling".
std::string_view query_status(std::uint32_t replicas, std::uint32_t desired) {
  if (replicas == 0) return "pending";
  if (replicas < desired) return "scaling";
  return "running";
}

// A failing count (e.g. a service the manager does not know) reads as 0.
core::Task<std::uint32_t> count_replicas(const ServicesState& state, const std::string& deployment,
                                         const std::string& service) {
  if (!state.services) co_return 0;
  auto n = co_await state.services->replica_count(deployment, service);
  co_return n ? *n : 0;
}

void write_summary(JsonOut& j, const std::string& name, const std::string& deployment,
                   std::string_view status, std::uint32_t replicas, std::uint32_t desired) {
  j.key("name").string(name);
  j.key("deployment").string(deployment);
  j.key("status").string(status);
  j.key("replicas").number(std::uint64_t{replicas});
  j.key("desired_replicas").number(std::uint64_t{desired});
}

std::string details_json(const std::string& name, const std::string& deployment,
                         const spec::ServiceSpec& svc, std::string_view status,
                         std::uint32_t replicas, std::uint32_t desired) {
  JsonOut j;
  j.begin_object();
  write_summary(j, name, deployment, status, replicas, desired);
  j.key("endpoints").begin_array();
  for (const auto& ep : svc.endpoints) {
    j.begin_object();
    j.key("name").string(ep.name);
    j.key("protocol").string(protocol_name(ep.protocol));
    j.key("port").number(std::uint64_t{ep.port});
    j.key("url");
    if (ep.path) j.string(*ep.path);
    else j.null();
    j.end_object();
  }
  j.end_array();
  // No metrics source is consulted: the values are constants.
  j.key("metrics").begin_object();
  j.key("cpu_percent").number(0.0);
  j.key("memory_percent").number(0.0);
  j.key("rps").null();
  j.end_object();
  j.end_object();
  return std::move(j).take();
}

HttpResponse deployment_not_found(const std::string& deployment) {
  return ApiError::not_found("Deployment '" + deployment + "' not found").into_response();
}

HttpResponse service_not_found(const std::string& deployment, const std::string& service) {
  return ApiError::not_found("Service '" + deployment + "/" + service + "' not found")
      .into_response();
}

// The stored deployment, or the 500/404 answer.
core::Task<Extracted<StoredDeploymentPtr>> load(const ServicesState& state,
                                                const std::string& name) {
  auto found = co_await state.storage->get(name);
  if (!found) co_return storage_error_response(found.error());
  if (!*found) co_return deployment_not_found(name);
  co_return std::move(*found);
}

}  // namespace

core::Task<HttpResponse> list_services(const RequestContext& ctx, ServicesState state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"deployment"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  const std::string& deployment = std::get<0>(params)[0];
  auto loaded = co_await load(state, deployment);
  if (auto* refused = std::get_if<HttpResponse>(&loaded)) co_return std::move(*refused);
  const StoredDeployment& record = *std::get<StoredDeploymentPtr>(loaded);

  std::vector<const std::pair<const std::string, spec::ServiceSpec>*> entries;
  for (const auto& entry : record.spec.services) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  JsonOut out;
  out.begin_array();
  for (const auto* entry : entries) {
    std::uint32_t replicas = co_await count_replicas(state, deployment, entry->first);
    std::uint32_t desired = desired_replicas(entry->second);
    out.begin_object();
    write_summary(out, entry->first, deployment, query_status(replicas, desired), replicas, desired);
    out.end_object();
  }
  out.end_array();
  co_return json_response(200, std::move(out).take());
}

core::Task<HttpResponse> get_service(const RequestContext& ctx, ServicesState state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"deployment", "service"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  const std::string& deployment = std::get<0>(params)[0];
  const std::string& service = std::get<0>(params)[1];
  auto loaded = co_await load(state, deployment);
  if (auto* refused = std::get_if<HttpResponse>(&loaded)) co_return std::move(*refused);
  const StoredDeployment& record = *std::get<StoredDeploymentPtr>(loaded);
  auto it = record.spec.services.find(service);
  if (it == record.spec.services.end()) co_return service_not_found(deployment, service);
  std::uint32_t replicas = co_await count_replicas(state, deployment, service);
  std::uint32_t desired = desired_replicas(it->second);
  co_return json_response(200, details_json(service, deployment, it->second,
                                            query_status(replicas, desired), replicas, desired));
}

core::Task<HttpResponse> scale_service(const RequestContext& ctx, ServicesState state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"deployment", "service"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  const std::string& deployment = std::get<0>(params)[0];
  const std::string& service = std::get<0>(params)[1];
  auto body = extract_json(ctx.request, scale_request_record().reader());
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  std::uint32_t replicas = std::get<ScaleRequest>(body).replicas;
  auto allowed = user.value().require_role("operator");
  if (!allowed.ok()) co_return allowed.error().into_response();
  if (replicas > kMaxReplicas)
    co_return ApiError::bad_request("Replica count cannot exceed 100").into_response();

  auto loaded = co_await load(state, deployment);
  if (auto* refused = std::get_if<HttpResponse>(&loaded)) co_return std::move(*refused);
  const StoredDeployment& record = *std::get<StoredDeploymentPtr>(loaded);
  auto it = record.spec.services.find(service);
  if (it == record.spec.services.end()) co_return service_not_found(deployment, service);
  if (!state.services)
    co_return ApiError::service_unavailable(
                  "Service scaling not available: no service manager configured")
        .into_response();

  // The service is known to the manager by deployment and name together, so
  // a same-named service of another deployment is never the one scaled.
  auto known = co_await state.services->replica_count(deployment, service);
  if (!known) {
    auto registered = co_await state.services->upsert_service(deployment, service, it->second);
    if (!registered)
      co_return ApiError::internal("Failed to register service: " + registered.error().message())
          .into_response();
  }
  auto scaled = co_await state.services->scale_service(deployment, service, replicas);
  if (!scaled)
    co_return ApiError::internal("Failed to scale service: " + scaled.error().message())
        .into_response();
  auto count = co_await state.services->replica_count(deployment, service);
  std::uint32_t n = count ? *count : 0;
  std::string_view status = n == 0 ? "stopped" : n < replicas ? "scaling" : "running";
  co_return json_response(200,
                          details_json(service, deployment, it->second, status, n, replicas));
}

core::Task<HttpResponse> get_service_logs(const RequestContext& ctx, ServicesState state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"deployment", "service"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  const std::string& deployment = std::get<0>(params)[0];
  const std::string& service = std::get<0>(params)[1];
  // Well-formed values change nothing in the answer; malformed ones are refused.
  auto query = extract_query(ctx.request, {{"lines", QueryField::Kind::U32},
                                           {"follow", QueryField::Kind::Bool},
                                           {"instance", QueryField::Kind::Text}});
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return std::move(*refused);
  auto loaded = co_await load(state, deployment);
  if (auto* refused = std::get_if<HttpResponse>(&loaded)) co_return std::move(*refused);
  const StoredDeployment& record = *std::get<StoredDeploymentPtr>(loaded);
  if (!record.spec.services.contains(service)) co_return service_not_found(deployment, service);
  co_return text_response(200, "# Logs for " + deployment + "/" + service +
                                   "\n# Log streaming not yet implemented\n");
}

}  // namespace korvan::api
