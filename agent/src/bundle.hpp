#pragma once
// The OCI runtime spec document (config.json) of a container's bundle, built
// from the service's spec, the image's configuration and the host directories
// of its prepared volumes.
//
// Precedence for the process: the builder's overrides, then the service's
// `command`, then the image's configuration, then the defaults ("/bin/sh" in
// "/"). Environment: the image's entries, PATH and TERM defaults when missing,
// then the service's variables (each replacing every earlier entry of its name
// and moving to the end), then the builder's extras.
//
// Building is pure apart from reading the agent's environment (for "$E:"
// references), the metadata of host device files and logging; it writes
// nothing. Every failure is an agent InvalidSpec error.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/error.hpp"
#include "registry/src/image_config.hpp"

namespace korvan::spec {
struct ServiceSpec;
struct StorageSpec;
}  // namespace korvan::spec

namespace korvan::agent {

// Volume key ("name", "_anon_..." or "_s3_...") to the prepared host directory.
using VolumePaths = std::map<std::string, std::filesystem::path>;

// A host device file as a container device node sees it.
struct HostDevice {
  std::string type;  // "c", "b", or "u" for any other kind of file
  std::int64_t major = 0;
  std::int64_t minor = 0;
};
// Reads a host device's metadata (following symbolic links); nothing when it
// cannot be read. Injectable so tests can present GPUs this host lacks.
using DeviceLookup = std::function<std::optional<HostDevice>(const std::string& path)>;
std::optional<HostDevice> lookup_host_device(const std::string& path);

struct BundleBuilder {
  std::filesystem::path bundle_path;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::string> hostname;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> args;
  std::optional<registry::ImageConfig> image_config;
  VolumePaths volume_paths;
  bool host_network = false;
  // Written as linux.cgroupsPath, so the runtime puts the container's cgroup
  // where the statistics reader looks (see cgroups_stats.hpp).
  std::optional<std::string> cgroups_path;
  DeviceLookup device_lookup;  // empty: lookup_host_device
  // Capabilities the runtime can hand out. A container cannot get one the
  // agent itself lacks (the runtime would refuse to start it), so the sets
  // are cut down to these. Absent: the agent's own bounding set.
  std::optional<std::set<std::string>> available_capabilities;
  // A host file bind-mounted read-only over the container's /etc/resolv.conf.
  std::optional<std::filesystem::path> resolv_conf;
};

// The whole document. `volume_paths` is the map the mounts are looked up in.
core::Result<nlohmann::ordered_json> build_oci_spec(const BundleBuilder& builder, const ContainerId& id,
                                                    const spec::ServiceSpec& service,
                                                    const VolumePaths& volume_paths);

// The service's storage entries as mounts, in list order.
core::Result<nlohmann::ordered_json> build_storage_mounts(const std::vector<spec::StorageSpec>& storage,
                                                          const VolumePaths& volume_paths);

// The `linux` section: namespaces, resources, device rules and nodes, masked
// and read-only paths. A non-privileged container also gets a cgroup
// namespace, a read-only /sys/fs/cgroup and a pids limit of
// kReplicaPidsLimit; build_oci_spec adds its seccomp filter
// (seccomp_profile.hpp), built for its capabilities. A privileged one gets
// none of these.
core::Result<nlohmann::ordered_json> build_linux_resources(bool host_network, const spec::ServiceSpec& service,
                                                           const DeviceLookup& lookup = {});

// Device nodes: the service's own devices, then its GPUs' nodes.
core::Result<nlohmann::ordered_json> build_gpu_devices(const spec::ServiceSpec& service,
                                                       const DeviceLookup& lookup = {});

// "512Mi", "2G", "100": a byte count. Binary suffixes Ki/Mi/Gi/Ti (exact
// case), decimal K/M/G/T (either case). Errors: "empty memory string",
// "invalid number: <reason>", "memory size does not fit in 64 bits".
core::Result<std::uint64_t> parse_memory_string(std::string_view text);

// The 41 capability names this system knows, and the 14 defaults.
const std::vector<std::string>& known_capabilities();
const std::vector<std::string>& default_capabilities();
// The known capabilities present in this process's bounding set.
std::set<std::string> agent_capabilities();

}  // namespace korvan::agent
