#include <unistd.h>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "bin/runtime/src/commands/deploy/deploy.hpp"
#include "bin/runtime/src/util.hpp"

namespace korvan::cli {

core::Task<core::Status> run_up(const UpArgs& args, const Cli& cli) {
  auto path = find_spec_file(args.spec_path);
  if (!path) co_return std::move(path).error();
  auto spec = load_spec(*path, replicas_bind_host_ports(cli));
  if (!spec) co_return std::move(spec).error();
  // Before anything is created: without the privileges the run needs,
  // nothing would come up and something might be left behind.
  if (auto allowed = co_await check_privileges(cli, "up", ::geteuid()); !allowed) co_return allowed;
  const DeployMode mode = cli.background ? DeployMode::Background
                          : cli.detach   ? DeployMode::Detach
                                         : DeployMode::Foreground;
  co_return co_await run_deploy_body(cli, std::move(*spec), mode);
}

}  // namespace korvan::cli
