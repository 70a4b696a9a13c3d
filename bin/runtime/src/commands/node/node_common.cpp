#include <cstdio>

#include "bin/runtime/src/commands/node/node_config.hpp"
#include "bin/runtime/src/commands/node/node_internal.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli::node {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void log_gpus(const std::vector<agent::GpuInfo>& gpus) {
  if (gpus.empty()) {
    KORVAN_INFO(kNodeTarget, "No GPUs detected on this node");
    return;
  }
  KORVAN_INFO(kNodeTarget, "Detected GPUs on this node", {{"gpu_count", gpus.size()}});
  for (const auto& g : gpus) {
    KORVAN_INFO(kNodeTarget, "Detected GPU",
                {{"pci_bus_id", g.pci_bus_id},
                 {"vendor", g.vendor},
                 {"model", g.model},
                 {"memory_mb", g.memory_mb},
                 {"device_path", g.device_path}});
  }
}

std::string gpu_summary(const std::vector<agent::GpuInfo>& gpus) {
  if (gpus.empty()) return "GPUs:           None detected\n";
  std::string out = "GPUs:           " + std::to_string(gpus.size()) + " detected\n";
  for (const auto& g : gpus) {
    out += "  - " + g.model + " (" + g.vendor + ", " + std::to_string(g.memory_mb) + " MB VRAM) at " + g.pci_bus_id +
           "\n";
  }
  return out;
}

std::string leader_address_for_join(std::string_view host, std::string_view port) {
  std::string address = std::string(host) + ":" + std::string(port);
  if (core::is_loopback_host(host)) return address;
  return "https://" + address;
}

core::Task<core::Result<core::HttpResponse>> send_request(const NodeEnv& env, std::string method, std::string url,
                                                          std::optional<std::string> json_body,
                                                          std::chrono::seconds timeout, const core::Secret* bearer) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (json_body) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(*json_body);
  }
  if (bearer) req.headers.set("Authorization", "Bearer " + bearer->expose());
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  req.total_timeout = timeout;
  // Answers are node lists and specs: a few MiB at most.
  req.max_body_size = 16u << 20;
  co_return co_await env.http->request(std::move(req));
}

NodeEnv default_node_env() {
  NodeEnv env;
  env.data_dir = std::string(kDefaultDataDir);
  env.http = core::make_http_client();
  env.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  env.detect_gpus = [] { return agent::detect_gpus(); };
  env.start_control_plane = raft_control_plane();
  env.now = [] { return std::chrono::system_clock::now(); };
  if (const char* secret = std::getenv("KORVAN_JWT_SECRET")) env.signing_secret = core::Secret(secret);
  return env;
}

}  // namespace korvan::cli::node
