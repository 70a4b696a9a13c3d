#pragma once
// The program's start-up sequence: parse the command line, set up
// observability, build the asynchronous runtime, run the one command on it and
// turn the result into the exit status and the error report.

#include <cstdint>
#include <string_view>

#include "observability/src/config.hpp"

namespace korvan::cli {

// The log filter used without -v: the program's own progress at info, the
// noisy subsystems at warn.
inline constexpr std::string_view kDefaultLogFilter =
    "runtime=info,korvan_agent=warn,korvan_overlay=warn,korvan_proxy=warn,"
    "korvan_init_actions=warn,korvan_scheduler=warn,korvan_api=warn,warn";

// The observability settings for `verbose` occurrences of -v: warn with the
// default filter, then info, debug and trace without a filter; pretty console
// lines on a terminal, JSON otherwise; metrics on; trace export off.
obs::ObservabilityConfig observability_config(std::uint8_t verbose, bool console_is_terminal);

// Returns the process exit status: 0 on success, 1 after an error report on
// standard error, 2 for a usage error (help and version give 0).
int program_main(int argc, char** argv);

}  // namespace korvan::cli
