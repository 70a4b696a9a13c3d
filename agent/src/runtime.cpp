#include "agent/src/runtime.hpp"

namespace korvan::agent {

std::string ContainerState::to_string() const {
  switch (kind_) {
    case Kind::Pending: return "Pending";
    case Kind::Initializing: return "Initializing";
    case Kind::Running: return "Running";
    case Kind::Stopping: return "Stopping";
    case Kind::Exited: return "Exited { code: " + std::to_string(code_) + " }";
    case Kind::Failed: {
      std::string out = "Failed { reason: \"";
      for (char c : reason_) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\" }";
    }
  }
  return "Unknown";
}

core::Task<core::Status> Runtime::pull_image(const std::string& image) {
  co_return co_await pull_image_with_policy(image, spec::PullPolicy::IfNotPresent);
}

std::string resolv_conf_text(const ReplicaNetwork& network) {
  std::string out;
  if (network.nameserver) out += "nameserver " + network.nameserver->to_string() + "\n";
  if (!network.search.empty()) out += "search " + network.search + "\n";
  return out;
}

}  // namespace korvan::agent
