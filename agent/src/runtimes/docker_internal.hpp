#pragma once
// The Docker back-end's translations between the agent's records and the
// Engine API's documents, kept apart from the I/O so they can be tested on
// their own. Documents go in and out as JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/log_writer.hpp"
#include "agent/src/runtime.hpp"
#include "core/src/error.hpp"

namespace korvan::spec {
struct ServiceSpec;
}

namespace korvan::agent::docker {

// An image reference split for the create-image request: a digest reference
// is all name and no tag; "name:tag" splits at the last ":" unless the text
// after it holds a "/" (a registry's port), which gets the tag "latest".
struct PullTarget {
  std::string name;
  std::string tag;
  bool operator==(const PullTarget&) const = default;
};
PullTarget split_pull_reference(std::string_view reference);

// True for an image reference that may go into a request path: non-empty,
// only letters, digits and "._-/:@", and no empty, "." or ".." segment.
bool is_safe_image_reference(std::string_view reference);

// A memory text ("512Mi", "1G", "100") as bytes; nothing when it does not
// convert (the container then has no memory limit).
std::optional<std::int64_t> memory_bytes(std::string_view text);

struct DeviceMapping {
  std::string path;
  std::string permissions;
  bool operator==(const DeviceMapping&) const = default;
};
// The spec's devices, then the GPU devices of a non-NVIDIA vendor. Sets
// `unknown_vendor` when the vendor is neither "nvidia", "amd" nor "intel".
std::vector<DeviceMapping> device_mappings(const spec::ServiceSpec& spec, bool& unknown_vendor);

// The create body for `spec` with its resolved environment ("KEY=VALUE").
// A replica network with a DNS server makes the daemon write it (and the
// search domain) into the container's resolv.conf. The container's log is
// the json-file driver's, bounded as the OCI back-end bounds its files: at
// most `log_max_bytes` in the current file plus one rotated file, whatever
// driver or limits the daemon would give by default.
std::string create_body(const spec::ServiceSpec& spec, const std::vector<std::string>& env,
                        const std::optional<ReplicaNetwork>& network = std::nullopt,
                        std::uint64_t log_max_bytes = kDefaultLogMaxBytes);

// The container state of an inspect answer. Fails with the text of an
// unreadable answer; `no_state` is true (and the result an error) when the
// answer has no "State".
core::Result<ContainerState> state_of_inspect(const std::string& body, bool& no_state);

// One statistics sample (without its time stamp).
core::Result<ContainerStats> stats_of_answer(const std::string& body);

// "State"."Pid" when greater than 0.
core::Result<std::optional<std::uint32_t>> pid_of_inspect(const std::string& body);

// The container's address: the "bridge" network's "IPAddress" when it has
// one, else the first network (by name) with a non-empty one; nothing when no
// network has a valid address.
core::Result<std::optional<IpAddr>> address_of_inspect(const std::string& body);

// The exit code of an exec-inspect answer ("ExitCode", 0 when absent or null).
core::Result<std::int32_t> exit_code_of_exec(const std::string& body);

// What a wait answer's first result says: the exit code, or the error text
// when the daemon reported one with a positive status code.
core::Result<std::int32_t> exit_code_of_wait(const std::string& body);

// The container names of a list answer that belong to `deployment`, as ids,
// sorted.
core::Result<std::vector<ContainerId>> ids_of_list(const std::string& body, const std::string& deployment);

}  // namespace korvan::agent::docker
