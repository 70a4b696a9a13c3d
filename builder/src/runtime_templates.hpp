#pragma once
// The built-in runtime templates: eight Dockerfiles, one per common language
// runtime, so a project without a Dockerfile can be built by naming a runtime.
// A fixed table; nothing adds, removes or reorders entries at run time.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace korvan::builder {

// In table order; the value is the index of every per-template table.
enum class RuntimeTemplate { Node20, Node22, Python312, Python313, Rust, Go, Deno, Bun };

struct RuntimeTemplateInfo {
  RuntimeTemplate template_id;
  std::string_view name;         // canonical name, e.g. "node20"
  std::string_view description;  // one line for listings
  std::span<const std::string_view> detect_files;  // project files that suggest it
};

// The eight rows in table order, Node20 first and Bun last.
std::span<const RuntimeTemplateInfo> list_templates();

const RuntimeTemplateInfo& template_info(RuntimeTemplate t);

// The template a name selects, after lower-casing: the canonical names and a
// few aliases ("node", "nodejs22", "python3.12", "rs", "golang", ...). Nothing
// is trimmed; an unknown name gives nothing.
std::optional<RuntimeTemplate> runtime_template_from_name(std::string_view name);

// The template's Dockerfile text, handed to the Dockerfile parser as is.
std::string_view runtime_template_dockerfile(RuntimeTemplate t);

}  // namespace korvan::builder
