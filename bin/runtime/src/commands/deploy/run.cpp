// The deploy run from start to end: the stages in order, and the one place
// that decides when the teardown runs.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <functional>

#include "agent/src/deployment_owner.hpp"
#include "agent/src/deployment_record.hpp"
#include "core/src/state_dir.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/writable_dir.hpp"
#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "bin/runtime/src/deploy_tui/plain_printer.hpp"
#include "bin/runtime/src/deploy_tui/terminal_view.hpp"
#include "bin/runtime/src/dispatch.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"
#include "overlay/src/host_addresses.hpp"

namespace korvan::cli {

namespace {

core::Error interrupted_error() { return core::Error::make("Deployment interrupted before it was running"); }

// The deployment's one owner on this host: this process, from before
// anything is touched until the run ends. Refused while another process runs
// it, and while a run with another state directory (detached, say) still has
// its addresses in use: the two would fight over one deployment's names.
core::Result<std::unique_ptr<agent::DeploymentOwnership>> take_ownership(const std::string& deployment,
                                                                        const std::filesystem::path& state_dir) {
  auto owner = KORVAN_TRY(agent::DeploymentOwnership::acquire(deployment, state_dir));
  const auto& previous = owner->previous();
  const auto mine = overlay::AddressHolder::of(deployment, state_dir);
  if (previous && previous->state_dir != mine.state_dir) {
    overlay::AddressPool pool;
    auto held = pool.held_by(overlay::AddressHolder::of(deployment, previous->state_dir));
    if (held && overlay::any_in_use(*held))
      return core::Error::make("Deployment '" + deployment + "' still runs from state dir " +
                               previous->state_dir.string() + "; stop it with `korvan --state-dir " +
                               previous->state_dir.string() + " down " + deployment + "` first");
  }
  return owner;
}

// Whether the run is over and left nothing on the host: its replicas do not
// stay (no detached or background run that succeeded) and its record lists
// nothing. Only then does the owner's record go; else a later `down` needs it.
bool left_nothing(const std::string& deployment, const std::filesystem::path& state_dir, const core::Status& status,
                  DeployMode mode) {
  if (status && mode != DeployMode::Foreground) return false;
  auto record = agent::DeploymentRecord::open(state_dir, deployment);
  return record && (*record)->empty();
}

}  // namespace

core::Task<core::Status> deploy_services_on(DeployPlatform& platform, DeploySender events, const Cli& cli,
                                            spec::DeploymentSpec spec, DeployMode mode,
                                            ViewShutdownRequest shutdown_notify) {
  DeployContext ctx(platform, std::move(events), cli, std::move(spec), mode, std::move(shutdown_notify));
  ctx.order = deployment_order(ctx.spec);

  auto up = co_await bring_up(ctx);
  if (!up) {
    // Past the runtime, the bring-up may have started the supervisor, the
    // DNS server and the API: those are stopped again.
    if (ctx.supervisor_task || ctx.overlay_manager) co_await teardown(ctx);
    co_return up;
  }
  if (ctx.interrupted()) {
    co_await teardown(ctx);
    co_return interrupted_error();
  }
  if (!co_await deploy_services_in_order(ctx) || !co_await stabilize(ctx)) {
    co_await teardown(ctx);
    co_return interrupted_error();
  }
  auto summary = co_await summarize(ctx);
  if (!summary) {
    // A partly deployed spec is not left running unattended: what did come
    // up is taken down before the failure is reported.
    co_await teardown(ctx);
    co_return summary;
  }

  // No process of ours watches a detached deployment's filter.
  if (ctx.mode != DeployMode::Foreground) co_await stop_filter_guard(ctx);
  if (ctx.mode != DeployMode::Foreground && ctx.overlay_manager) {
    // The replicas stay, so their overlay stays: interfaces and wireguard-go
    // children outlive this process, listed in the record for `down`.
    auto overlay = co_await ctx.overlay_manager->write();
    (*overlay)->keep_running();
  }
  switch (ctx.mode) {
    case DeployMode::Background:
      ctx.send(DeployEvent::DeploymentRunning{ctx.final_counts, false});
      ctx.send(DeployEvent::Log{"Deployment running in background.", DeployLogLevel::Info});
      co_return core::ok();
    case DeployMode::Detach:
      ctx.send(DeployEvent::DeploymentRunning{ctx.final_counts, false});
      ctx.send(DeployEvent::Log{"Services running. Detaching.", DeployLogLevel::Info});
      co_return core::ok();
    case DeployMode::Foreground: break;
  }
  co_await run_foreground(ctx);
  co_await teardown(ctx);
  co_return core::ok();
}

core::Task<core::Status> deploy_services(DeploySender events, const Cli& cli, spec::DeploymentSpec spec,
                                         DeployMode mode, ViewShutdownRequest shutdown_notify) {
  auto platform = make_host_deploy_platform(co_await boost::asio::this_coro::executor, cli.state_dir);
  co_return co_await deploy_services_on(*platform, std::move(events), cli, std::move(spec), mode,
                                        std::move(shutdown_notify));
}

core::Task<core::Status> run_deploy_body(const Cli& cli, spec::DeploymentSpec spec, DeployMode mode) {
  // The state directory holds the services' environments and keys: other
  // users get no way in, whatever made it first.
  // What is in it steers what this run removes and mounts as root: a part
  // that another user owns or can write is refused before anything starts.
  if (auto made = core::open_state_dir(cli.state_dir, core::StateDirAccess::Create); !made)
    co_return std::move(made).error().with_context("Failed to prepare the state directory");
  // Held until the run (teardown included) is over.
  auto owner = take_ownership(spec.deployment, cli.state_dir);
  if (!owner) co_return std::move(owner).error();
  {
    // A `down` after this process has gone (detached, crashed) stops the
    // services in the order its teardown would: dependents first.
    auto stop_order = deployment_order(spec);
    std::reverse(stop_order.begin(), stop_order.end());
    if (auto noted = (*owner)->set_stop_order(std::move(stop_order)); !noted)
      KORVAN_WARN(kDeployTarget, "Failed to write the deployment's stop order",
                  {{"deployment", spec.deployment}, {"error", noted.error().flat()}});
  }
  // The terminal view without --no-tui when standard output is a terminal;
  // the plain printer otherwise.
  const std::string deployment = spec.deployment;
  core::Status status;
  if (use_terminal_view(cli, stdout_is_terminal())) {
    status = co_await run_deploy_with_tui([&cli, &spec, mode](DeploySender events, ShutdownNotify stop) {
      return deploy_services(std::move(events), cli, std::move(spec), mode, std::move(stop));
    });
  } else {
    auto platform = make_host_deploy_platform(co_await boost::asio::this_coro::executor, cli.state_dir);
    // A foreground run whose output reader goes away (`korvan deploy ... |
    // head -3`) has nobody watching any more: it ends as on a closed
    // terminal, teardown included. A detached run keeps going; it is about
    // to leave its replicas running anyway.
    std::function<void()> output_lost;
    if (mode == DeployMode::Foreground) output_lost = [interrupt = platform->interrupt()] { interrupt->set(); };
    PlainPrinter printer = spawn_plain_printer(std::move(output_lost));
    status = co_await deploy_services_on(*platform, printer.sender(), cli, std::move(spec), mode, nullptr);
    printer.finish();
    // The printing stops, never the teardown; but the command did not do all
    // it was asked to, so it does not end in success. When the lost output
    // is what ended the run, that is the one thing to say.
    if (printer.output_failed() && (status || mode == DeployMode::Foreground))
      status = core::Error::make(std::string(printer.failed_stream()) + " was closed (" +
                                 std::string(std::strerror(printer.output_error())) +
                                 "); deployment '" + deployment + "' " +
                                 (mode == DeployMode::Foreground ? "was taken down" : "runs on without its progress shown"));
  }
  if (left_nothing(deployment, cli.state_dir, status, mode)) (*owner)->ended_cleanly();
  co_return status;
}

}  // namespace korvan::cli
