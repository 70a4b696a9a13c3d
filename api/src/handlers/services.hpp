#pragma once
// The services of a stored deployment: list and show them, scale one through
// the attached service manager, and the logs placeholder. Any valid token may
// read; scaling needs the role "operator" (or "admin").

#include "api/src/handlers/context.hpp"
#include "api/src/service_control.hpp"
#include "api/src/storage/deployments.hpp"
#include "spec/src/validate.hpp"

namespace korvan::api {

struct ServicesState {
  DeploymentStoragePtr storage;
  ServiceControlPtr services;  // null: no service manager attached
};

// Validation sizes replica names for this many replicas of a manual service.
inline constexpr std::uint32_t kMaxReplicas = spec::kMaxRequestedReplicas;

// GET /api/v1/deployments/{deployment}/services: 200 [ServiceSummary...].
core::Task<HttpResponse> list_services(const RequestContext& ctx, ServicesState state);
// GET /api/v1/deployments/{deployment}/services/{service}: 200 ServiceDetails.
core::Task<HttpResponse> get_service(const RequestContext& ctx, ServicesState state);
// POST .../services/{service}/scale {"replicas": n}: 200 ServiceDetails.
core::Task<HttpResponse> scale_service(const RequestContext& ctx, ServicesState state);
// GET .../services/{service}/logs: 200 plain-text placeholder.
core::Task<HttpResponse> get_service_logs(const RequestContext& ctx, ServicesState state);

}  // namespace korvan::api
