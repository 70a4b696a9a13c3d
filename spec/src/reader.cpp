#include "spec/src/reader.hpp"

#include "spec/src/validate.hpp"
#include "spec/src/yaml_decode.hpp"

namespace korvan::spec {

std::variant<DeploymentSpec, SpecError> read_spec(std::string_view text) {
  // YAML allows a UTF-8 byte-order mark before the stream, and editors on
  // some systems write one. It is not content: without it, positions in
  // messages count from the first character the user sees.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto spec = decode_deployment_spec(text);
  if (!spec) return SpecError::yaml(spec.error().message());
  return std::move(spec).value();
}

std::variant<DeploymentSpec, SpecError> read_and_validate_spec(std::string_view text) {
  auto spec = read_spec(text);
  if (std::holds_alternative<SpecError>(spec)) return spec;
  if (auto e = validate_spec(std::get<DeploymentSpec>(spec))) return SpecError::validation(std::move(*e));
  return spec;
}

core::Result<DeploymentSpec> parse_and_validate_spec(std::string_view text) {
  auto r = read_and_validate_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) return e->to_error();
  return std::get<DeploymentSpec>(std::move(r));
}

}  // namespace korvan::spec
