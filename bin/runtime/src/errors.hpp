#pragma once
// Error classification of the command-line program.

#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::cli {

enum class Errc {
  // Conversion of a parse result into records: they guard against
  // definitions and records that disagree, never against user input.
  MissingSubcommand = 1,
  UnknownSubcommand,
  MissingArgument,
  // A command whose subsystem is not built into this program yet.
  NotAvailable,
};

const std::error_category& cli_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), cli_category()}; }

// "<command> is not available yet"
core::Error not_available(std::string_view command);

}  // namespace korvan::cli

template <>
struct std::is_error_code_enum<korvan::cli::Errc> : std::true_type {};
