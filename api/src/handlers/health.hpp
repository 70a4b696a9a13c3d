#pragma once
// The two health probes. Neither needs a token nor reads the request.

#include "api/src/http.hpp"

namespace korvan::api {

inline constexpr std::string_view kApiVersion = "0.1.0";

// GET /health/live: 200 {"status":"ok","version":"0.1.0"}.
HttpResponse liveness();
// GET /health/ready: the same answer; no further check.
HttpResponse readiness();

}  // namespace korvan::api
