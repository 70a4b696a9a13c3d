#include "bin/runtime/src/commands/runtime_choice.hpp"

namespace korvan::cli {

agent::RuntimeConfig runtime_config_for(const Cli& cli) {
  switch (cli.runtime) {
    case RuntimeKind::Auto: return agent::RuntimeConfig::automatic(agent::oci_config_in_state_dir(cli.state_dir));
    case RuntimeKind::Docker: return agent::RuntimeConfig::docker();
    case RuntimeKind::Oci: return agent::RuntimeConfig::oci(agent::oci_config_in_state_dir(cli.state_dir));
    case RuntimeKind::Wasm: return agent::RuntimeConfig::wasm(agent::WasmRuntimeConfig::in_state_dir(cli.state_dir));
  }
  return agent::RuntimeConfig::automatic(agent::oci_config_in_state_dir(cli.state_dir));
}

}  // namespace korvan::cli
