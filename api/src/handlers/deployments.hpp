#pragma once
// The deployments collection: list, show, create (from spec text) and delete.
// Every route needs a valid bearer token; creating and deleting also need the
// role "deployer", "operator" or "admin".

#include "api/src/handlers/context.hpp"
#include "api/src/storage/deployments.hpp"

namespace korvan::api {

// The last list answer with the store generation it was written at, reused
// while the store reports no change.
struct DeploymentListCache;

struct DeploymentsState {
  DeploymentStoragePtr storage;
  std::shared_ptr<DeploymentListCache> list_cache;  // may be null: no caching
};

std::shared_ptr<DeploymentListCache> make_deployment_list_cache();

// The handlers keep a reference to the state for as long as they run: the
// router that holds it outlives every request it answers.

// GET /api/v1/deployments: 200 [DeploymentSummary...] sorted by name.
core::Task<HttpResponse> list_deployments(const RequestContext& ctx, const DeploymentsState& state);
// POST /api/v1/deployments {"spec": "<yaml>"}: 201 DeploymentDetails.
core::Task<HttpResponse> create_deployment(const RequestContext& ctx, const DeploymentsState& state);
// GET /api/v1/deployments/{name}: 200 DeploymentDetails.
core::Task<HttpResponse> get_deployment(const RequestContext& ctx, const DeploymentsState& state);
// DELETE /api/v1/deployments/{name}: 204.
core::Task<HttpResponse> delete_deployment(const RequestContext& ctx, const DeploymentsState& state);

}  // namespace korvan::api
