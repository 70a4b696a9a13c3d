#include "bin/runtime/src/commands/runtime_choice.hpp"

namespace korvan::cli {

agent::RuntimeConfig runtime_config_for(const Cli& cli) {
  switch (cli.runtime) {
    case RuntimeKind::Auto: return agent::RuntimeConfig::automatic();
    case RuntimeKind::Docker: return agent::RuntimeConfig::docker();
    case RuntimeKind::Oci: {
      auto config = agent::OciRuntimeConfig::from_env();
      config.state_dir = cli.state_dir;
      return agent::RuntimeConfig::oci(std::move(config));
    }
  }
  return agent::RuntimeConfig::automatic();
}

}  // namespace korvan::cli
