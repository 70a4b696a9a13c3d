#include "agent/src/error.hpp"

#include <string>

#include "core/src/duration.hpp"

namespace korvan::agent {

namespace {

class AgentCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::NotFound: return "not found";
      case Errc::PullFailed: return "pull failed";
      case Errc::CreateFailed: return "create failed";
      case Errc::StartFailed: return "start failed";
      case Errc::UnexpectedExit: return "unexpected exit";
      case Errc::HealthCheckFailed: return "health check failed";
      case Errc::InitActionFailed: return "init action failed";
      case Errc::Timeout: return "timeout";
      case Errc::DependencyTimeout: return "dependency timeout";
      case Errc::InvalidSpec: return "invalid spec";
      case Errc::Network: return "network error";
      case Errc::Configuration: return "configuration error";
      case Errc::Internal: return "internal error";
    }
    return "unknown agent error";
  }
};

core::Error make(Errc code, std::string text) {
  return core::Error::make(std::move(text), make_error_code(code));
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

const std::error_category& agent_category() {
  static const AgentCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), agent_category()}; }

std::string display(const core::Error& err) { return err.flat(); }

namespace agent_error {

core::Error not_found(std::string_view container, std::string_view reason) {
  return make(Errc::NotFound, "Container " + quoted(container) + " not found: " + std::string(reason));
}
core::Error pull_failed(std::string_view image, std::string_view reason) {
  return make(Errc::PullFailed, "Failed to pull image " + quoted(image) + ": " + std::string(reason));
}
core::Error create_failed(std::string_view id, std::string_view reason) {
  return make(Errc::CreateFailed,
              "Failed to create container " + quoted(id) + ": " + std::string(reason));
}
core::Error start_failed(std::string_view id, std::string_view reason) {
  return make(Errc::StartFailed, "Failed to start container " + quoted(id) + ": " + std::string(reason));
}
core::Error unexpected_exit(std::string_view id, std::int32_t code) {
  return make(Errc::UnexpectedExit,
              "Container " + quoted(id) + " exited unexpectedly with code " + std::to_string(code));
}
core::Error health_check_failed(std::string_view id, std::string_view reason) {
  return make(Errc::HealthCheckFailed,
              "Health check failed for " + quoted(id) + ": " + std::string(reason));
}
core::Error init_action_failed(std::string_view id, std::string_view reason) {
  return make(Errc::InitActionFailed,
              "Init action failed for " + quoted(id) + ": " + std::string(reason));
}
core::Error timeout(std::chrono::nanoseconds timeout) {
  return make(Errc::Timeout, "Timeout after " + core::debug_duration(core::Duration::from_chrono(timeout)));
}
core::Error dependency_timeout(std::string_view service, std::string_view dependency,
                               std::string_view condition, std::chrono::nanoseconds timeout) {
  return make(Errc::DependencyTimeout, "Dependency timeout: " + quoted(service) + " waiting for " +
                                           quoted(dependency) + " (" + std::string(condition) +
                                           ") after " + core::debug_duration(core::Duration::from_chrono(timeout)));
}
core::Error invalid_spec(std::string_view text) {
  return make(Errc::InvalidSpec, "Invalid spec: " + std::string(text));
}
core::Error network(std::string_view text) {
  return make(Errc::Network, "Network error: " + std::string(text));
}
core::Error configuration(std::string_view text) {
  return make(Errc::Configuration, "Configuration error: " + std::string(text));
}
core::Error internal(std::string_view text) {
  return make(Errc::Internal, "Internal error: " + std::string(text));
}

}  // namespace agent_error

}  // namespace korvan::agent
