#include "bin/runtime/src/commands/runtime_choice.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/src/cgroups_stats.hpp"
#include "agent/src/create_runtime.hpp"
#include "core/src/file_read.hpp"

namespace korvan::cli {

agent::RuntimeConfig runtime_config_for(const Cli& cli) {
  switch (cli.runtime) {
    case RuntimeKind::Auto: return agent::RuntimeConfig::automatic(agent::oci_config_in_state_dir(cli.state_dir));
    case RuntimeKind::Docker: return agent::RuntimeConfig::docker();
    case RuntimeKind::Oci: return agent::RuntimeConfig::oci(agent::oci_config_in_state_dir(cli.state_dir));
    case RuntimeKind::Wasm: return agent::RuntimeConfig::wasm(agent::WasmRuntimeConfig::in_state_dir(cli.state_dir));
  }
  return agent::RuntimeConfig::automatic(agent::oci_config_in_state_dir(cli.state_dir));
}

agent::RuntimeConfig runtime_config_for_inspection(const Cli& cli) {
  auto oci = agent::oci_config_in_state_dir(cli.state_dir);
  oci.read_only = true;
  switch (cli.runtime) {
    case RuntimeKind::Auto: return agent::RuntimeConfig::automatic(std::move(oci));
    case RuntimeKind::Docker: return agent::RuntimeConfig::docker();
    case RuntimeKind::Oci: return agent::RuntimeConfig::oci(std::move(oci));
    case RuntimeKind::Wasm: {
      auto wasm = agent::WasmRuntimeConfig::in_state_dir(cli.state_dir);
      wasm.read_only = true;
      return agent::RuntimeConfig::wasm(std::move(wasm));
    }
  }
  return agent::RuntimeConfig::automatic(std::move(oci));
}

agent::RuntimeConfig runtime_config_for_ending(const Cli& cli) {
  auto oci = agent::oci_config_in_state_dir(cli.state_dir);
  oci.cache = registry::CacheConfig{registry::MemoryCacheConfig{}};
  oci.image_store.reset();
  switch (cli.runtime) {
    case RuntimeKind::Auto: return agent::RuntimeConfig::automatic(std::move(oci));
    case RuntimeKind::Docker: return agent::RuntimeConfig::docker();
    case RuntimeKind::Oci: return agent::RuntimeConfig::oci(std::move(oci));
    case RuntimeKind::Wasm: {
      auto wasm = agent::WasmRuntimeConfig::in_state_dir(cli.state_dir);
      wasm.cache_config = registry::CacheConfig{registry::MemoryCacheConfig{}};
      return agent::RuntimeConfig::wasm(std::move(wasm));
    }
  }
  return agent::RuntimeConfig::automatic(std::move(oci));
}

core::Task<core::Status> check_privileges(const Cli& cli, std::string_view command, unsigned euid) {
  if (euid == 0) co_return core::ok();
  bool runtime_needs_root = cli.runtime == RuntimeKind::Oci;
  // Auto tries the in-process runtime first and takes Docker only when its
  // daemon answers: without root, Docker is the only way it can go.
  if (cli.runtime == RuntimeKind::Auto) runtime_needs_root = !co_await agent::is_docker_available();
  const bool overlay_needs_root = !cli.host_network;
  if (!runtime_needs_root && !overlay_needs_root) co_return core::ok();

  std::vector<std::string> needs, options;
  if (runtime_needs_root) {
    needs.emplace_back("the in-process OCI runtime (runc: namespaces, cgroups and mounts)");
    options.emplace_back("--runtime docker (containers through the Docker daemon)");
  }
  if (overlay_needs_root) {
    needs.emplace_back("the WireGuard overlay network (network interfaces and routes)");
    options.emplace_back("--host-network (no overlay network; containers share the host's network)");
  }
  std::string text = "korvan " + std::string(command) + " needs root: " + needs[0];
  if (needs.size() > 1) text += " and " + needs[1];
  text += (needs.size() > 1 ? " need" : " needs");
  text += " root privileges. Run it as root (for example with sudo), or use " + options[0];
  if (options.size() > 1) text += " and " + options[1];
  text += ".";
  co_return core::Error::make(std::move(text));
}

namespace {

// The name under /run/netns of the network namespace this process is in, as
// `ip netns` names them; empty when none names it.
std::string own_netns_name() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return "";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat named {};
    if (::stat(it->path().c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino)
      return it->path().filename().string();
  }
  return "";
}

}  // namespace

core::Status check_cgroup_hierarchy(const Cli& cli, std::string_view command) {
  if (cli.runtime == RuntimeKind::Docker) return core::ok();
  const auto mountinfo = core::read_file("/proc/self/mountinfo", 1u << 24);
  // Unreadable: nothing is known, and refusing would be a guess.
  if (!mountinfo || agent::has_cgroup_hierarchy(*mountinfo)) return core::ok();
  const std::string named = own_netns_name();
  const std::string netns = named.empty() ? "NAME" : named;
  std::string text = "korvan " + std::string(command) +
                     " needs the cgroup hierarchy at /sys/fs/cgroup, and this process's mount namespace has none";
  if (!named.empty()) text += " (it runs in network namespace " + named + ", as `ip netns exec` starts programs: " +
                              "that mounts /sys again without cgroups)";
  text += ". Nothing was started. To run it in a network namespace, join only the network namespace: "
          "`nsenter --net=/run/netns/" + netns + " korvan " + std::string(command) + " ...`";
  return core::Error::make(std::move(text));
}

}  // namespace korvan::cli
