#pragma once
// Helpers the node command bodies share (this folder only).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/gpu_detector.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "core/src/http_client.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli::node {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// INFO "No GPUs detected on this node", or "Detected GPUs on this node"
// (gpu_count) and one "Detected GPU" per device.
void log_gpus(const std::vector<agent::GpuInfo>& gpus);
// "GPUs:           None detected\n", or the count and one line per GPU.
std::string gpu_summary(const std::vector<agent::GpuInfo>& gpus);

// How `node join` should name a leader at `host`:`port`: as it is for a
// loopback host, with "https://" otherwise (the join token needs TLS).
std::string leader_address_for_join(std::string_view host, std::string_view port);

// One request with a bound on the whole exchange. A JSON `body` is sent with
// Content-Type application/json; `bearer` adds "Authorization: Bearer ...".
core::Task<core::Result<core::HttpResponse>> send_request(const NodeEnv& env, std::string method, std::string url,
                                                          std::optional<std::string> json_body,
                                                          std::chrono::seconds timeout,
                                                          const core::Secret* bearer = nullptr);

}  // namespace korvan::cli::node
