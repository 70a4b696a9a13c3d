#pragma once
// The deployment join token: what `node generate-join-token` prints and
// `join` reads. One line of URL-safe base64 without padding over compact JSON
// with the members, in this order:
//   api_endpoint  the base URL of the API that holds the deployment
//   deployment    the deployment's name
//   key           the bearer credential `join` presents to that API: an API
//                 token (HS256, signed with the API's secret) with an expiry
//   service       the one service the token is for, or null
// Reading also accepts standard base64 with canonical padding, the four values
// as a JSON array, other members (skipped) and an absent `service`; a member
// given twice, a missing required one and trailing text are refused.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli::node {

struct DeploymentJoinToken {
  std::string api_endpoint;
  std::string deployment;
  core::Secret key;
  std::optional<std::string> service;
  bool operator==(const DeploymentJoinToken&) const = default;

  // The compact JSON text inside the token.
  std::string json() const;
  std::string encode() const;

  enum class DecodeFailure { NotBase64, NotJson };
  struct DecodeError {
    DecodeFailure failure;
    core::Error cause;
  };
  static std::variant<DeploymentJoinToken, DecodeError> decode(std::string_view text);
};

}  // namespace korvan::cli::node
