#pragma once
// The deployment plan that `validate` prints after "Spec validation: PASSED":
// the deployment's summary, then one block per service (in name order) with
// its image, type, scaling, resources, endpoints and dependencies.

#include <string>

#include "spec/src/types.hpp"

namespace korvan::cli {

std::string render_deployment_plan(const spec::DeploymentSpec& spec);

}  // namespace korvan::cli
