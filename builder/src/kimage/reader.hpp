#pragma once
// Reading and checking a KImagefile.
//
// parse_kimagefile reads one YAML document (core's strict reader: unknown and
// repeated keys refused, depth and alias-expansion limits) into a KImage and
// checks the rules that span several keys: the version, exactly one image
// source (runtime, wasm, stages, base, build), base-or-build per stage and
// one instruction per step. Reading failures are `KImagefileParse` with the
// reader's message (key path in front, line and column behind); rule failures
// are `KImagefileValidation`. Only the first failure is reported. The KImage
// is returned exactly as read.

#include <optional>
#include <string>
#include <string_view>

#include "builder/src/kimage/types.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

core::Result<KImage> parse_kimagefile(std::string_view text);

// One step at `position` (from 0) of the image (no stage name) or of a stage.
core::Status validate_kimage_step(const KStep& step, std::size_t position,
                                  const std::optional<std::string>& stage);

}  // namespace korvan::builder
