#pragma once
// The written form of a DeploymentSpec, as YAML or as pretty JSON.
//
// Both writers walk the records once, in the same order, with the same keys
// left out or written as null, so the two texts always agree key for key; the
// JSON form reads back through read_deployment_spec_json to an equal spec
// (except a non-finite CPU limit, which JSON can only write as null).
//
// Maps keyed by name (services, tunnels, env, labels) are written in their
// hash-map order, which is unspecified; an init step's `with` values are
// written with their keys in ascending byte order.

#include <string>

#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::spec {

struct WriteOptions {
  // Write "***" in place of secret values (the API's jwt_secret and S3
  // credentials), for output meant for a terminal. The writers keep the values
  // by default so that what they write reads back to the same spec.
  bool mask_secrets = false;
};

// The whole document as YAML: block layout, two-space indentation, lists at
// their key's indentation, "[]" and "{}" for empty collections, no "---" or
// "..." markers, and a final line break. Texts that would read back as another
// type (true, null, 8080, 1e3, ...) are single-quoted; texts with line breaks
// are literal blocks.
core::Result<std::string> write_spec_yaml(const DeploymentSpec& spec, const WriteOptions& options = {});

// The whole document as JSON, indented by two spaces, without a final line break.
core::Result<std::string> write_spec_json(const DeploymentSpec& spec, const WriteOptions& options = {});

// The diagnostic forms used in log fields and summaries, e.g.
// "Adaptive { min: 1, max: 10, cooldown: Some(30s), targets: ScaleTargets { cpu: None, memory: None, rps: None } }".
std::string debug_string(const ScaleSpec& scale);
std::string debug_string(const ScaleTargets& targets);
std::string debug_string(ExposeType expose);

// True when a YAML reader would resolve `text`, written as a plain scalar, to
// something other than a string (null, a boolean, an integer or a float).
bool yaml_plain_text_is_ambiguous(std::string_view text);

}  // namespace korvan::spec
