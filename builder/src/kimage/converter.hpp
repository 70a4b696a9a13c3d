#pragma once
// A checked KImage (reader.hpp), its build directives already replaced by
// base images, to the Dockerfile model. Pure: touches no file and no program.
// Every failure is `KImagefileValidation`; the ones about a missing base or an
// unresolved build directive arise only when a caller skipped validation or
// resolution.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/src/dockerfile/model.hpp"
#include "builder/src/kimage/types.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

core::Result<Dockerfile> kimage_to_dockerfile(const KImage& image);

core::Result<Instruction> kimage_step_to_instruction(const KStep& step);
ShellOrExec convert_command(const KCommand& command);
core::Result<std::vector<Instruction>> convert_expose(const KExpose& expose);
core::Result<Instruction> convert_healthcheck(const KHealthcheck& check);
// "invalid {label} '{text}': {reason}" on a text the duration grammar refuses.
core::Result<std::optional<core::Duration>> parse_duration_field(const std::optional<std::string>& text,
                                                                 std::string_view label);

}  // namespace korvan::builder
