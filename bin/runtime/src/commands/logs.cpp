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

core::Task<core::Result<LogSources>> replicas_for_logs(agent::Runtime& runtime, const LogsArgs& args) {
  auto wanted = [&args](const agent::ContainerId& id) {
    return id.service == args.service && (!args.instance || names_replica(*args.instance, id));
  };
  auto listed = co_await runtime.list_containers(args.deployment);
  if (!listed.has_value())
    co_return std::move(listed).error().with_context("Failed to find the containers of deployment '" +
                                                      args.deployment + "'");
  LogSources sources;
  for (auto& id : *listed)
    if (wanted(id)) sources.ids.push_back(std::move(id));
  if (!sources.ids.empty()) co_return sources;

  // The containers are gone; their log files may not be.
  auto kept = co_await runtime.kept_logs(args.deployment);
  if (!kept.has_value())
    co_return std::move(kept).error().with_context("Failed to find the kept logs of deployment '" +
                                                    args.deployment + "'");
  for (auto& id : kept->ids)
    if (wanted(id)) sources.ids.push_back(std::move(id));
  if (!sources.ids.empty()) {
    sources.kept_in = kept->place;
    co_return sources;
  }
  std::string missing = args.instance ? "No replica '" + *args.instance + "' of service '" + args.service +
                                            "' in deployment '" + args.deployment + "'"
                                      : "No replicas of service '" + args.service + "' in deployment '" +
                                            args.deployment + "'";
  if (!kept->place.empty()) {
    // "korvan.{deployment}.{service}.*": a replica's name with any number.
    std::string pattern = agent::ContainerId(args.deployment, args.service, 0).name();
    pattern.back() = '*';
    missing += ", and no logs kept for it in " + (kept->place / pattern).string();
  }
  co_return core::Error::make(std::move(missing));
}

namespace {

// The last `args.lines` lines (0: all) of each source's output, under a
// header per replica when there are several; read through `cursors` when
// following.
core::Task<core::Status> write_logs(agent::Runtime& runtime, const LogSources& sources, const LogsArgs& args,
                                    std::ostream& out, std::ostream& notes,
                                    std::map<std::string, agent::LogCursor>* cursors) {
  const std::uint32_t lines = args.lines;
  if (sources.kept_in)
    notes << "No replica of service '" << args.service << "' in deployment '" << args.deployment
          << "' exists any more; showing the logs kept in " << sources.kept_in->string() << std::endl;
  for (const auto& id : sources.ids) {
    core::Result<std::vector<std::string>> read = std::vector<std::string>();
    // Two statements: g++ 12 destroys a result of co_await in a ?: twice.
    if (cursors != nullptr)
      read = co_await runtime.follow_logs(id, (*cursors)[id.name()]);
    else
      read = co_await runtime.get_logs(id);
    if (!read.has_value())
      co_return std::move(read).error().with_context("Failed to read the logs of '" + id.name() + "'");
    if (sources.ids.size() > 1) out << "==> " << id.name() << " <==\n";
    const std::size_t from = lines == 0 || read->size() <= lines ? 0 : read->size() - lines;
    for (std::size_t i = from; i < read->size(); ++i) out << (*read)[i] << '\n';
  }
  out << std::flush;
  co_return core::ok();
}

}  // namespace

core::Task<core::Status> show_logs(agent::Runtime& runtime, const LogsArgs& args, std::ostream& out,
                                   std::ostream& notes) {
  auto sources = co_await replicas_for_logs(runtime, args);
  if (!sources.has_value()) co_return std::move(sources).error();
  co_return co_await write_logs(runtime, *sources, args, out, notes, nullptr);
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
  if (!args.follow) co_return co_await show_logs(**runtime, args, std::cout, std::cerr);

  // Following: each replica's streams by position (a cursor per replica), so
  // every line is shown once, in the order of its stream, across rotations.
  // The first read shows the last lines as without --follow; then once a
  // second what was written since, until the process is interrupted or the
  // replicas are gone. Of replicas gone already, what they left is shown
  // and nothing is followed.
  auto sources = co_await replicas_for_logs(**runtime, args);
  if (!sources.has_value()) co_return std::move(sources).error();
  std::map<std::string, agent::LogCursor> cursors;
  auto shown = co_await write_logs(**runtime, *sources, args, std::cout, std::cerr, &cursors);
  if (!shown.has_value() || sources->kept_in) co_return shown;
  for (;;) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kFollowInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto running = co_await replicas_for_logs(**runtime, args);
    if (!running.has_value() || running->kept_in) co_return core::ok();
    for (const auto& id : running->ids) {
      auto lines = co_await (*runtime)->follow_logs(id, cursors[id.name()]);
      if (!lines.has_value()) continue;
      for (const auto& line : *lines)
        std::cout << (running->ids.size() > 1 ? "[" + id.name() + "] " : std::string()) << line << '\n';
    }
    // A reader that went away (the end of a pipe) ends the following.
    if (!(std::cout << std::flush)) co_return core::ok();
  }
}

}  // namespace korvan::cli
