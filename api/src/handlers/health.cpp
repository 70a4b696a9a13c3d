#include "api/src/handlers/health.hpp"

#include "api/src/json_out.hpp"

namespace korvan::api {

namespace {

HttpResponse health_response() {
  // `uptime_secs` is part of the record but never set, so it is never written.
  static const std::string body = [] {
    JsonOut j;
    j.begin_object().key("status").string("ok").key("version").string(kApiVersion).end_object();
    return std::move(j).take();
  }();
  return json_response(200, body);
}

}  // namespace

HttpResponse liveness() { return health_response(); }
HttpResponse readiness() { return health_response(); }

}  // namespace korvan::api
