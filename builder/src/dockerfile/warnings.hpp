#pragma once
// The one way the Dockerfile code reports a warning (a skipped instruction, an
// ignored flag). Kept apart from the logging library so the parser builds on
// its own, as its fuzz target does with a silent sink.

#include <cstddef>
#include <string_view>

namespace korvan::builder {

// A WARN event for `target` with `message` and the instruction's line.
void dockerfile_warning(std::string_view target, std::string_view message, std::size_t line);

}  // namespace korvan::builder
