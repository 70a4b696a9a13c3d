#include <unistd.h>

#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "bin/runtime/src/commands/deploy/stop.hpp"

namespace korvan::cli {

core::Task<core::Status> run_stop(const StopArgs& args, const Cli& cli) {
  if (auto allowed = co_await check_privileges(cli, "stop", ::geteuid()); !allowed) co_return allowed;
  StopRequest request;
  request.deployment = args.deployment;
  request.service = args.service;
  request.timeout_secs = args.timeout;
  request.force = args.force;
  co_return co_await stop_deployment(cli, std::move(request), std::cout);
}

}  // namespace korvan::cli
