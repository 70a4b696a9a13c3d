#pragma once
// The scheduler's error: the autoscaler's and the metrics collection's
// failures (and, later, the cluster control plane's). Each failure is a
// core::Error whose outermost frame carries one scheduler::Errc and the fixed
// display text of its variant, such as "Service not found: api". Only an I/O
// failure carries a cause (the operating system's error).

#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::scheduler {

enum class Errc {
  MetricsCollection = 1,
  Autoscaling,
  Raft,
  ServiceNotFound,
  InvalidConfig,
  CooldownActive,
  ScaleBoundsExceeded,
  Storage,
  Network,
  Io,
  AgentCommunication,
};

const std::error_category& scheduler_category();
std::error_code make_error_code(Errc e);

namespace scheduler_error {
core::Error metrics_collection(std::string_view message);   // "Metrics collection failed: {}"
core::Error autoscaling(std::string_view message);          // "Autoscaling error: {}"
core::Error raft(std::string_view message);                 // "Raft consensus error: {}"
core::Error service_not_found(std::string_view service);    // "Service not found: {}"
core::Error invalid_config(std::string_view message);       // "Invalid configuration: {}"
core::Error cooldown_active(std::string_view service);      // "Cooldown period active for service: {}"
core::Error scale_bounds_exceeded(std::string_view message);// "Scale bounds exceeded: {}"
core::Error storage(std::string_view message);              // "Storage error: {}"
core::Error network(std::string_view message);              // "Network error: {}"
// "IO error: {}" with the I/O error's own text; the I/O error is its cause.
core::Error io(std::error_code ec);
core::Error agent_communication(std::string_view message);  // "Agent communication error: {}"
}  // namespace scheduler_error

// The debug form: the variant name and the carried text as a quoted string,
// e.g. ServiceNotFound("api"); `pretty` puts the value on its own indented
// line followed by a comma.
std::string debug_form(const core::Error& err, bool pretty = false);

}  // namespace korvan::scheduler

template <>
struct std::is_error_code_enum<korvan::scheduler::Errc> : std::true_type {};
