#include "spec/src/reader.hpp"

namespace korvan::spec {

std::variant<DeploymentSpec, SpecError> read_spec(std::string_view) {
  return SpecError::yaml("the spec reader is not built yet");
}

std::variant<DeploymentSpec, SpecError> read_and_validate_spec(std::string_view text) {
  return read_spec(text);
}

core::Result<DeploymentSpec> parse_and_validate_spec(std::string_view text) {
  auto r = read_and_validate_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) return e->to_error();
  return std::get<DeploymentSpec>(std::move(r));
}

}  // namespace korvan::spec
