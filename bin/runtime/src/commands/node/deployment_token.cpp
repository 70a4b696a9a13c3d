#include "bin/runtime/src/commands/node/deployment_token.hpp"

#include "core/src/base64.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/json_text.hpp"

namespace korvan::cli::node {
namespace {

core::JsonResult<core::Secret> read_secret(core::JsonSource& s) {
  return core::Secret(KORVAN_TRY(s.read_string("a string")));
}

const core::JsonRecord<DeploymentJoinToken>& token_record() {
  static const core::JsonRecord<DeploymentJoinToken> record(
      "struct JoinToken",
      {
          core::json_required("api_endpoint", &DeploymentJoinToken::api_endpoint),
          core::json_required("deployment", &DeploymentJoinToken::deployment),
          core::json_required("key", &DeploymentJoinToken::key, read_secret),
          // Absent, null and a missing fourth array element all mean "no service".
          core::json_default("service", &DeploymentJoinToken::service, std::optional<std::string>()),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

}  // namespace

std::string DeploymentJoinToken::json() const {
  std::string out = "{\"api_endpoint\":";
  core::append_json_string(out, api_endpoint);
  out += ",\"deployment\":";
  core::append_json_string(out, deployment);
  out += ",\"key\":";
  core::append_json_string(out, key.expose());
  out += ",\"service\":";
  if (service) core::append_json_string(out, *service);
  else out += "null";
  out += "}";
  return out;
}

std::string DeploymentJoinToken::encode() const {
  return core::base64_encode(json(), core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

std::variant<DeploymentJoinToken, DeploymentJoinToken::DecodeError> DeploymentJoinToken::decode(
    std::string_view text) {
  auto bytes = core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
  if (!bytes) bytes = core::base64_decode(text, core::Base64Alphabet::Standard, core::Base64Padding::Required);
  if (!bytes) return DecodeError{DecodeFailure::NotBase64, std::move(bytes).error()};
  auto token = core::json_read_text(*bytes, token_record().reader());
  if (!token) return DecodeError{DecodeFailure::NotJson, token.error().to_error()};
  return std::move(*token);
}

}  // namespace korvan::cli::node
