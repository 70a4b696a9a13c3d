#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "agent/src/create_runtime.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/deploy/stop.hpp"
#include "bin/runtime/src/commands/manager.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvan_runtime::commands::manager";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

core::Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return core::Error::from_errno(ec.value());
  return core::Error::make(ec.message(), ec);
}

core::Status write_text(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::Error::from_errno(errno);
  size_t n = std::fwrite(text.data(), 1, text.size(), f);
  int err = n == text.size() ? 0 : errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) return core::Error::from_errno(err);
  return core::ok();
}

// Writes the spec file; with --deploy, deploys it through the deploy
// command's own path. An existing spec file is kept unless --force is given:
// it may hold the user's edits.
core::Task<core::Status> init(const ManagerInitArgs& args, const Cli& cli) {
  std::string version = args.version.value_or("latest");
  KORVAN_INFO(kTarget, "Initializing korvan-manager deployment",
              {{"port", args.port}, {"version", version}});
  std::string spec = manager_spec_text(version, args.port);

  std::error_code ec;
  if (!fs::exists(args.output, ec)) {
    // A race with another creator is harmless: create_directories accepts an
    // existing directory.
    fs::create_directories(args.output, ec);
    if (ec)
      co_return io_error(ec).with_context("Failed to create output directory: " +
                                          args.output.string());
  }
  fs::path file = args.output / kManagerSpecFileName;
  if (!args.force && fs::symlink_status(file, ec).type() != fs::file_type::not_found)
    co_return core::Error::make("Spec file " + file.string() +
                                " already exists; use --force to overwrite it");
  if (auto st = write_text(file, spec); !st)
    co_return std::move(st).error().with_context("Failed to write spec file: " + file.string());

  std::string out = fmt::format("Created deployment spec: {}\n\n", file.string());
  out += "Manager configuration:\n";
  out += fmt::format("  - Image: {}\n", manager_image(version));
  out += fmt::format("  - Port: {}\n\n", args.port);
  if (args.deploy) {
    out += "Deploying korvan-manager...\n";
    print(out);
    DeployArgs deploy;
    deploy.spec_path = file;
    co_return co_await run_deploy(deploy, cli);
  }
  out += "To deploy, run:\n  korvan deploy\n\n";
  out += "Or use --deploy flag to deploy immediately:\n  korvan manager init --deploy\n";
  print(out);
  co_return core::ok();
}

// The manager deployment's replicas as the container back-end holds them.
core::Task<core::Status> status(const Cli& cli) {
  KORVAN_INFO(kTarget, "Checking korvan-manager status");
  auto runtime = co_await agent::create_runtime(runtime_config_for(cli));
  if (!runtime.has_value()) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  auto ids = co_await (*runtime)->list_containers(std::string(kManagerDeployment));
  if (!ids.has_value()) co_return std::move(ids).error().with_context("Failed to find the manager's containers");
  std::string out = "korvan-manager status:\n";
  if (ids->empty()) out += "  Status: not running\n";
  for (const auto& id : *ids) {
    auto state = co_await (*runtime)->container_state(id);
    out += fmt::format("  {}: {}\n", id.name(), state.has_value() ? state->to_string() : agent::display(state.error()));
  }
  print(out);
  co_return core::ok();
}

core::Task<core::Status> stop(const ManagerStopArgs& args, const Cli& cli) {
  KORVAN_INFO(kTarget, "Stopping korvan-manager", {{"force", args.force}});
  StopRequest request;
  request.deployment = std::string(kManagerDeployment);
  request.force = args.force;
  co_return co_await stop_deployment(cli, std::move(request), std::cout);
}

}  // namespace

std::string manager_image(std::string_view version) {
  return fmt::format("{}:{}", kManagerImageRepository, version);
}

std::string manager_spec_text(std::string_view version, std::uint16_t port) {
  return fmt::format(
      "version: v1\n"
      "deployment: korvan-manager\n"
      "\n"
      "services:\n"
      "  manager:\n"
      "    rtype: service\n"
      "    image:\n"
      "      name: {0}\n"
      "      pull_policy: always\n"
      "    resources:\n"
      "      cpu: 0.5\n"
      "      memory: 256Mi\n"
      "    endpoints:\n"
      "      - name: http\n"
      "        protocol: http\n"
      "        port: {1}\n"
      "        expose: public\n"
      "    scale:\n"
      "      mode: fixed\n"
      "      replicas: 1\n"
      "    health:\n"
      "      check:\n"
      "        type: http\n"
      "        url: http://localhost:{1}/health\n",
      manager_image(version), port);
}

core::Task<core::Status> run_manager(const ManagerCommands& command, const Cli& cli) {
  if (auto* a = std::get_if<ManagerInitArgs>(&command)) co_return co_await init(*a, cli);
  if (std::holds_alternative<ManagerStatusArgs>(command)) co_return co_await status(cli);
  co_return co_await stop(std::get<ManagerStopArgs>(command), cli);
}

}  // namespace korvan::cli
