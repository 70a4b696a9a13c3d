#pragma once
// Deployment spec texts shared by the API tests.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvan::api::testing {

// {"spec": "<yaml>"}, the create route's body.
inline std::string create_body(std::string_view spec_yaml) {
  return nlohmann::json{{"spec", spec_yaml}}.dump();
}

// Four services, one per scaling rule (fixed 3, adaptive 2-5, manual, none),
// and endpoints with and without a path.
inline constexpr std::string_view kShopSpec = R"(version: v1
deployment: shop
services:
  web:
    image:
      name: nginx:latest
    endpoints:
      - name: http
        protocol: http
        port: 8080
        path: /
      - name: live
        protocol: websocket
        port: 9000
    scale:
      mode: fixed
      replicas: 3
  worker:
    image:
      name: busybox
    scale:
      mode: adaptive
      min: 2
      max: 5
  tool:
    image:
      name: busybox
    scale:
      mode: manual
  plain:
    image:
      name: busybox
)";

inline std::string one_service_spec(std::string_view deployment, std::string_view service = "web") {
  return "version: v1\ndeployment: " + std::string(deployment) + "\nservices:\n  " +
         std::string(service) + ":\n    image:\n      name: busybox\n";
}

}  // namespace korvan::api::testing
