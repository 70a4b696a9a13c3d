#include "bin/runtime/src/commands/logs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <map>

#include "agent/src/create_runtime.hpp"
#include "agent/src/deployment_owner.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "core/src/state_dir.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"

namespace korvan::cli {

namespace {

constexpr const char* kTarget = "korvan_runtime::commands::lifecycle";
constexpr auto kFollowInterval = std::chrono::seconds(1);

bool names_replica(const std::string& instance, const agent::ContainerId& id) {
  return instance == std::to_string(id.replica) || instance == id.to_string() || instance == id.name();
}

}  // namespace

core::Task<core::Result<std::vector<agent::ContainerId>>> replicas_for_logs(agent::Runtime& runtime,
                                                                            const LogsArgs& args) {
  auto listed = co_await runtime.list_containers(args.deployment);
  if (!listed.has_value())
    co_return std::move(listed).error().with_context("Failed to find the containers of deployment '" +
                                                      args.deployment + "'");
  std::vector<agent::ContainerId> ids;
  for (auto& id : *listed)
    if (id.service == args.service && (!args.instance || names_replica(*args.instance, id))) ids.push_back(id);
  if (ids.empty()) {
    if (args.instance)
      co_return core::Error::make("No replica '" + *args.instance + "' of service '" + args.service +
                                  "' in deployment '" + args.deployment + "'");
    co_return core::Error::make("No replicas of service '" + args.service + "' in deployment '" + args.deployment +
                                "'");
  }
  co_return ids;
}

core::Task<core::Status> show_logs(agent::Runtime& runtime, const LogsArgs& args, std::ostream& out) {
  auto ids = co_await replicas_for_logs(runtime, args);
  if (!ids.has_value()) co_return std::move(ids).error();
  for (const auto& id : *ids) {
    auto lines = co_await runtime.get_logs(id);
    if (!lines.has_value())
      co_return std::move(lines).error().with_context("Failed to read the logs of '" + id.name() + "'");
    if (ids->size() > 1) out << "==> " << id.name() << " <==\n";
    const std::size_t from = args.lines == 0 || lines->size() <= args.lines ? 0 : lines->size() - args.lines;
    for (std::size_t i = from; i < lines->size(); ++i) out << (*lines)[i] << '\n';
  }
  out << std::flush;
  co_return core::ok();
}

core::Task<core::Status> run_logs(const LogsArgs& args, const Cli& cli) {
  // `instance` is recorded when given and left out otherwise.
  if (args.instance)
    KORVAN_INFO(kTarget, "Fetching logs",
                {{"deployment", args.deployment},
                 {"service", args.service},
                 {"lines", args.lines},
                 {"follow", args.follow},
                 {"instance", *args.instance}});
  else
    KORVAN_INFO(kTarget, "Fetching logs",
                {{"deployment", args.deployment}, {"service", args.service}, {"lines", args.lines}, {"follow", args.follow}});
  // The deployment's containers live where its owner put them: the state
  // dir its owner record names wins over --state-dir, as for `down`.
  Cli where = cli;
  if (auto owner = agent::read_owner_record(args.deployment))
    if (owner->state_dir != overlay::AddressHolder::of(args.deployment, cli.state_dir).state_dir)
      where.state_dir = owner->state_dir;
  // The owner's state dir gets the check every command's own had.
  if (where.state_dir != cli.state_dir)
    if (auto opened = core::open_state_dir(where.state_dir, core::StateDirAccess::Existing); !opened)
      co_return std::move(opened).error().with_context("Failed to open the state directory " +
                                                        where.state_dir.string());
  std::cerr << "Reading deployment '" << args.deployment << "' from state dir " << where.state_dir.string()
            << std::endl;
  auto runtime = co_await agent::create_runtime(runtime_config_for_inspection(where));
  if (!runtime.has_value()) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  if (!args.follow) co_return co_await show_logs(**runtime, args, std::cout);

  // Following: each replica's streams by position (a cursor per replica), so
  // every line is shown once, in the order of its stream, across rotations.
  // The first read shows the last lines as without --follow; then once a
  // second what was written since, until the process is interrupted or the
  // replicas are gone.
  auto ids = co_await replicas_for_logs(**runtime, args);
  if (!ids.has_value()) co_return std::move(ids).error();
  std::map<std::string, agent::LogCursor> cursors;
  for (const auto& id : *ids) {
    auto lines = co_await (*runtime)->follow_logs(id, cursors[id.name()]);
    if (!lines.has_value())
      co_return std::move(lines).error().with_context("Failed to read the logs of '" + id.name() + "'");
    if (ids->size() > 1) std::cout << "==> " << id.name() << " <==\n";
    const std::size_t from = args.lines == 0 || lines->size() <= args.lines ? 0 : lines->size() - args.lines;
    for (std::size_t i = from; i < lines->size(); ++i) std::cout << (*lines)[i] << '\n';
  }
  std::cout << std::flush;
  for (;;) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kFollowInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto running = co_await replicas_for_logs(**runtime, args);
    if (!running.has_value()) co_return core::ok();
    for (const auto& id : *running) {
      auto lines = co_await (*runtime)->follow_logs(id, cursors[id.name()]);
      if (!lines.has_value()) continue;
      for (const auto& line : *lines)
        std::cout << (running->size() > 1 ? "[" + id.name() + "] " : std::string()) << line << '\n';
    }
    // A reader that went away (the end of a pipe) ends the following.
    if (!(std::cout << std::flush)) co_return core::ok();
  }
}

}  // namespace korvan::cli
