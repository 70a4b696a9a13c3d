#include <unistd.h>

#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "bin/runtime/src/commands/deploy/stop.hpp"
#include "bin/runtime/src/deploy_tui/plain_printer.hpp"
#include "bin/runtime/src/util.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

// The deployment's name is the one given, else the one of the spec file in
// the current directory; its containers are found by that name whether or not
// the spec is still there.
core::Task<core::Status> run_down(const DownArgs& args, const Cli& cli) {
  if (auto allowed = co_await check_privileges(cli, "down", ::geteuid()); !allowed) co_return allowed;
  std::string deployment;
  if (args.deployment) {
    deployment = *args.deployment;
  } else {
    auto path = find_spec_file(std::nullopt);
    if (!path) co_return std::move(path).error();
    auto spec = load_spec(*path);
    if (!spec) co_return std::move(spec).error();
    deployment = spec->deployment;
  }
  KORVAN_INFO("korvan_runtime::commands::deploy", "Stopping deployment", {{"deployment", deployment}});
  PlainPrinter printer = spawn_plain_printer();
  (void)printer.sender().send(DeployEvent::Log{"Stopping deployment: " + deployment + "...", DeployLogLevel::Info});
  // The printer's line first, then the stop's own lines.
  printer.finish();
  StopRequest request;
  request.deployment = deployment;
  request.timeout_secs = 30;
  auto status = co_await stop_deployment(cli, std::move(request), std::cout);
  std::cout.flush();
  // The stop itself runs to its end whatever happens to standard output.
  if (status && (printer.output_failed() || !std::cout))
    co_return core::Error::make("Failed to write the stop's progress to standard output" +
                                (printer.output_failed()
                                     ? ": " + core::Error::from_errno(printer.output_error()).message()
                                     : std::string()));
  co_return status;
}

}  // namespace korvan::cli
