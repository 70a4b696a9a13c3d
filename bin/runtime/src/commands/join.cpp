// `korvan join TOKEN`: the body lives in commands/node/deployment_join.cpp;
// this file holds the machine's side of it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

#include "agent/src/create_runtime.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/node/deployment_join.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"

namespace korvan::cli {
namespace {

namespace asio = boost::asio;

class HostJoinPlatform final : public node::JoinPlatform {
 public:
  HostJoinPlatform(core::Executor ex, const Cli& cli) : ex_(std::move(ex)), cli_(cli) {}

  core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime() override {
    co_return co_await agent::create_runtime(runtime_config_for(cli_));
  }
  core::Result<std::unique_ptr<agent::OverlayManager>> create_overlay_manager(const std::string& deployment) override {
    agent::OverlayOptions options;
    options.deployment_name = deployment;
    options.state_dir = cli_.state_dir;
    return agent::OverlayManager::create(std::move(options));
  }
  core::Task<core::Status> setup_global_overlay(agent::OverlayManager& overlay) override {
    co_return co_await overlay.setup_global_overlay();
  }
  core::Task<core::Status> cleanup_overlay(agent::OverlayManager& overlay) override {
    co_await overlay.cleanup();
    co_return core::ok();
  }
  agent::InitActionsSharedPtr init_actions() override { return agent::builtin_init_actions(); }
  core::Task<core::Status> wait_for_interrupt() override {
    asio::signal_set signals(ex_);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return core::Error::make(ec.message());
    auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (wait_ec) co_return core::Error::make(wait_ec.message());
    co_return core::ok();
  }

 private:
  core::Executor ex_;
  const Cli& cli_;
};

}  // namespace

std::unique_ptr<node::JoinPlatform> node::make_host_join_platform(core::Executor ex, const Cli& cli) {
  return std::make_unique<HostJoinPlatform>(std::move(ex), cli);
}

core::Task<core::Status> run_join(const JoinArgs& args, const Cli& cli) {
  auto platform = node::make_host_join_platform(co_await asio::this_coro::executor, cli);
  node::JoinEnv env;
  env.http = core::make_http_client();
  env.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  env.platform = platform.get();
  env.runtime_name = std::string(runtime_kind_name(cli.runtime));
  co_return co_await node::run_deployment_join(args, env);
}

}  // namespace korvan::cli
