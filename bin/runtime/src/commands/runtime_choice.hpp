#pragma once
// How the commands that build a container runtime from the global options
// (status, deploy, up, join) turn `--runtime` and `--state-dir` into the
// agent's RuntimeConfig.

#include "agent/src/runtime_config.hpp"
#include "bin/runtime/src/cli.hpp"

namespace korvan::cli {

// auto: Auto (the automatic choice reads its OCI settings from the environment
// only; `--state-dir` is not applied). docker: Docker. oci: Oci with the
// configuration from the environment and its state directory replaced by
// `--state-dir`.
agent::RuntimeConfig runtime_config_for(const Cli& cli);

}  // namespace korvan::cli
