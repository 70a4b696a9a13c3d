#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/manager.hpp"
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

core::Task<core::Status> init(const ManagerInitArgs& args) {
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
  if (auto st = write_text(file, spec); !st)
    co_return std::move(st).error().with_context("Failed to write spec file: " + file.string());

  std::string out = fmt::format("Created deployment spec: {}\n\n", file.string());
  out += "Manager configuration:\n";
  out += fmt::format("  - Image: {}\n", manager_image(version));
  out += fmt::format("  - Port: {}\n\n", args.port);
  if (args.deploy) {
    out += "Deploying korvan-manager...\n\nTo deploy manually, run:\n  korvan deploy\n";
  } else {
    out += "To deploy, run:\n  korvan deploy\n\n";
    out += "Or use --deploy flag to deploy immediately:\n  korvan manager init --deploy\n";
  }
  print(out);
  co_return core::ok();
}

core::Task<core::Status> status() {
  KORVAN_INFO(kTarget, "Checking korvan-manager status");
  print("korvan-manager status:\n"
        "  Status: unknown (status check not yet implemented)\n"
        "\n"
        "To check container status manually:\n"
        "  korvan ps | grep manager\n");
  co_return core::ok();
}

core::Task<core::Status> stop(const ManagerStopArgs& args) {
  KORVAN_INFO(kTarget, "Stopping korvan-manager", {{"force", args.force}});
  std::string out = args.force ? "Force stopping korvan-manager...\n"
                               : "Gracefully stopping korvan-manager...\n";
  out += "\nManager stop not yet implemented.\nTo stop manually:\n  korvan stop korvan-manager\n";
  print(out);
  co_return core::ok();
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
  if (auto* a = std::get_if<ManagerInitArgs>(&command)) co_return co_await init(*a);
  if (std::holds_alternative<ManagerStatusArgs>(command)) co_return co_await status();
  co_return co_await stop(std::get<ManagerStopArgs>(command));
}

}  // namespace korvan::cli
