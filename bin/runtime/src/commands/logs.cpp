#include "bin/runtime/src/commands/logs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <map>

#include "agent/src/create_runtime.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "observability/src/log.hpp"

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
  KORVAN_INFO(kTarget, "Fetching logs",
              {{"deployment", args.deployment}, {"service", args.service}, {"lines", args.lines}, {"follow", args.follow}});
  auto runtime = co_await agent::create_runtime(runtime_config_for_inspection(cli));
  if (!runtime.has_value()) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  auto shown = co_await show_logs(**runtime, args, std::cout);
  if (!shown.has_value() || !args.follow) co_return shown;

  // Following: each replica's lines beyond those already written, once a
  // second, until the process is interrupted or the replicas are gone.
  std::map<std::string, std::size_t> written;
  for (;;) {
    auto ids = co_await replicas_for_logs(**runtime, args);
    if (!ids.has_value()) co_return core::ok();
    for (const auto& id : *ids) {
      auto lines = co_await (*runtime)->get_logs(id);
      if (!lines.has_value()) continue;
      auto [it, first] = written.try_emplace(id.name(), lines->size());
      for (std::size_t i = it->second; i < lines->size(); ++i)
        std::cout << (ids->size() > 1 ? "[" + id.name() + "] " : std::string()) << (*lines)[i] << '\n';
      it->second = lines->size();
    }
    std::cout << std::flush;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kFollowInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace korvan::cli
