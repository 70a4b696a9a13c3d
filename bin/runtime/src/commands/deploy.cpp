#include <unistd.h>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "bin/runtime/src/commands/deploy/deploy.hpp"
#include "bin/runtime/src/util.hpp"
#include "bin/runtime/src/deploy_tui/plain_printer.hpp"
#include "bin/runtime/src/errors.hpp"
#include "observability/src/log.hpp"
#include "spec/src/validate.hpp"

namespace korvan::cli {
namespace {

// The dry run: the plan goes through the plain printer, whatever --no-tui
// says and whether or not standard output is a terminal; nothing is started.
core::Status dry_run(const spec::DeploymentSpec& spec) {
  KORVAN_INFO("korvan_runtime::commands::deploy", "Dry run mode - validating only");
  PlainPrinter printer = spawn_plain_printer();
  std::vector<ServicePlan> plans;
  for (const auto& name : spec::service_names(spec)) plans.push_back(plan_service_summary(name, spec.services.at(name)));
  (void)printer.sender().send(DeployEvent::DeploymentStarted{spec.deployment, spec.version, std::move(plans)});
  printer.finish();
  if (printer.output_failed())
    return core::Error::make("Failed to write the plan to standard output: " +
                             core::Error::from_errno(printer.output_error()).message());
  return core::ok();
}

}  // namespace

core::Task<core::Status> run_deploy(const DeployArgs& args, const Cli& cli) {
  auto path = find_spec_file(args.spec_path);
  if (!path) co_return std::move(path).error();
  auto spec = load_spec(*path, replicas_bind_host_ports(cli));
  if (!spec) co_return std::move(spec).error();
  if (args.dry_run) co_return dry_run(*spec);
  // Before anything is created: without the privileges the run needs,
  // nothing would come up and something might be left behind.
  if (auto allowed = co_await check_privileges(cli, "deploy", ::geteuid()); !allowed) co_return allowed;
  co_return co_await run_deploy_body(cli, std::move(*spec), cli.detach ? DeployMode::Detach : DeployMode::Foreground);
}

}  // namespace korvan::cli
