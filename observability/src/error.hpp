#pragma once
// Failures of the observability set-up. Each kind prefixes its detail:
//   LoggingInit "Failed to initialize logging: ", TracingInit "Failed to
//   initialize tracing: ", MetricsInit "Failed to initialize metrics: ",
//   Config "Configuration error: ", Io "IO error: " (the I/O error follows as
//   the cause).

#include <string>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::obs {

enum class Errc { LoggingInit = 1, TracingInit, MetricsInit, Config, Io };

const std::error_category& observability_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), observability_category()}; }

// The error of `kind` with `detail` after its prefix (not for Io).
core::Error observability_error(Errc kind, std::string detail);
// The Io kind: "IO error: <message of io>", with `io` as its cause.
core::Error observability_io_error(core::Error io);

}  // namespace korvan::obs

template <>
struct std::is_error_code_enum<korvan::obs::Errc> : std::true_type {};
