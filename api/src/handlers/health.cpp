#include "api/src/handlers/health.hpp"

#include <nlohmann/json.hpp>

namespace korvan::api {

namespace {

HttpResponse health_response() {
  // `uptime_secs` is part of the record but never set, so it is never written.
  static const std::string body = [] {
    nlohmann::ordered_json j;
    j["status"] = "ok";
    j["version"] = kApiVersion;
    return j.dump();
  }();
  return json_response(200, body);
}

}  // namespace

HttpResponse liveness() { return health_response(); }
HttpResponse readiness() { return health_response(); }

}  // namespace korvan::api
