#pragma once
// The agent's error. Every failure of a container back-end, the service
// manager and the replica life cycle is a core::Error whose outermost frame
// carries one of the thirteen agent codes below and the fixed text of that
// variant. Callers classify with `err.has(agent::Errc::NotFound)` and, where a
// step wraps the error of a lower one, take the lower error's display text
// (`display(err)`) as the reason of their own variant.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::agent {

enum class Errc {
  NotFound = 1,
  PullFailed,
  CreateFailed,
  StartFailed,
  UnexpectedExit,
  HealthCheckFailed,
  InitActionFailed,
  Timeout,
  DependencyTimeout,
  InvalidSpec,
  Network,
  Configuration,
  Internal,
};

const std::error_category& agent_category();
std::error_code make_error_code(Errc e);

// The display text of an error: its outermost message followed by its causes
// on one line. A back-end error handed up as the `reason` of another variant
// is rendered this way so nothing of it is lost.
std::string display(const core::Error& err);

// One constructor per variant; each yields the fixed text of the variant.
namespace agent_error {
core::Error not_found(std::string_view container, std::string_view reason);
core::Error pull_failed(std::string_view image, std::string_view reason);
core::Error create_failed(std::string_view id, std::string_view reason);
core::Error start_failed(std::string_view id, std::string_view reason);
core::Error unexpected_exit(std::string_view id, std::int32_t code);
core::Error health_check_failed(std::string_view id, std::string_view reason);
core::Error init_action_failed(std::string_view id, std::string_view reason);
core::Error timeout(std::chrono::nanoseconds timeout);
core::Error dependency_timeout(std::string_view service, std::string_view dependency,
                               std::string_view condition, std::chrono::nanoseconds timeout);
core::Error invalid_spec(std::string_view text);
core::Error network(std::string_view text);
core::Error configuration(std::string_view text);
core::Error internal(std::string_view text);
}  // namespace agent_error

}  // namespace korvan::agent

template <>
struct std::is_error_code_enum<korvan::agent::Errc> : std::true_type {};
