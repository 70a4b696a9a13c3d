#pragma once
// Validation of a spec that has been read.
//
// Field rules judge single values and are all collected into a FieldErrorSet,
// which parse_and_validate_spec renders into one Generic ValidationError with
// an empty path. Whole-spec checks relate values across records and each stops
// at its first finding; validate_spec() runs them in a fixed order after the
// field rules have passed.
//
// Maps of the spec are unordered; every walk here visits services and tunnels
// in ascending name order so that the same spec always gives the same report.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/src/errors.hpp"
#include "spec/src/types.hpp"

namespace korvan::spec {

// One failed field rule. Only `message` is ever shown; `code` and `params`
// travel with it for programmatic use.
struct FieldError {
  std::string code;
  std::string message;
  std::map<std::string, GenericValue> params;
  bool operator==(const FieldError&) const = default;
};

// The failures of one record, keyed by the field's YAML key.
class FieldErrorSet {
 public:
  struct Entry {
    std::vector<FieldError> errors;                            // the field's own rules
    std::shared_ptr<FieldErrorSet> nested;                     // inside a record the field holds
    std::vector<std::pair<std::size_t, FieldErrorSet>> items;  // inside list items or map entries, ascending
  };

  bool empty() const { return entries_.empty(); }
  void add(const std::string& key, FieldError error);
  void nest(const std::string& key, FieldErrorSet set);  // ignored when `set` is empty
  void add_item(const std::string& key, std::size_t position, FieldErrorSet set);  // likewise
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// Renders the set: one line per top-level key, "location: message, message",
// nested locations joined with "." and list positions as "[i]" (see the
// examples in validate_test.cpp).
std::string render_field_errors(const FieldErrorSet& set);

// ---- Field rules ------------------------------------------------------------

FieldErrorSet validate(const DeploymentSpec& spec);
FieldErrorSet validate(const ServiceSpec& service);
FieldErrorSet validate(const ImageSpec& image);
FieldErrorSet validate(const ResourcesSpec& resources);
FieldErrorSet validate(const EndpointSpec& endpoint);

std::optional<FieldError> validate_deployment_name(std::string_view name);
std::optional<FieldError> validate_memory_format(std::string_view memory);
std::optional<FieldError> validate_cron_schedule(std::string_view schedule);
std::optional<FieldError> validate_tunnel_ttl(std::string_view max_ttl);

// The byte count of a memory text that passes validate_memory_format
// ("512Mi" -> 536870912), or nothing.
std::optional<std::uint64_t> memory_bytes(std::string_view memory);

// ---- Whole-spec checks ----------------------------------------------------------

// Service names become container ids, DNS labels and file names: each must be
// 1-63 bytes of ASCII letters, digits and "-", starting with a letter or digit.
std::optional<ValidationError> check_service_names(const DeploymentSpec& spec);
std::optional<ValidationError> check_dependencies(const DeploymentSpec& spec);
// A service depending on itself, or any cycle of dependencies.
std::optional<ValidationError> check_dependency_cycles(const DeploymentSpec& spec);
std::optional<ValidationError> check_duplicate_endpoints(const DeploymentSpec& spec);
std::optional<ValidationError> check_schedules(const DeploymentSpec& spec);
std::optional<ValidationError> check_tunnels(const DeploymentSpec& spec);
std::optional<ValidationError> check_tunnel_ports(const std::string& name, const TunnelDefinition& tunnel);
std::optional<ValidationError> check_endpoint_tunnel_ttl(const TunnelAccessConfig& access,
                                                         const std::string& tunnel_path);
// Environment variable names holding "=" or NUL would change another
// variable; a NUL in a value cannot reach a process at all.
std::optional<ValidationError> check_env_vars(const DeploymentSpec& spec);

// What a spec asks for that nothing carries out, without making it invalid:
// one text per adaptive service with an `rps` target, which no metrics
// source measures (such a service scales on its other targets only, and not
// at all without one). Sorted by service name.
std::vector<std::string> unused_scale_targets(const DeploymentSpec& spec);

// ---- Limits of the runtimes ------------------------------------------------------
// A spec that passes validation can be deployed: these checks refuse what a
// container runtime or the kernel would only refuse at deploy time.

// The hostname of replica n is "{service}-rep-{n}" and must fit a DNS label
// and the kernel's hostname; the OCI container id is
// "korvan.{deployment}.{service}.{n}" and must fit the runtime's id limit.
// Both are checked for the largest replica number the scale allows.
inline constexpr std::size_t kMaxHostnameBytes = 63;
inline constexpr std::size_t kMaxContainerIdBytes = 128;
// The most replicas a scale request (the API's scale route) may ask for,
// which is all a manually scaled service can ever get.
inline constexpr std::uint32_t kMaxRequestedReplicas = 100;

// What every container back-end can apply, and so the bounds the field rules
// hold a service to. CPU: the kernel's bandwidth control takes a quota of at
// least 1 ms in a period of at most 1 s (0.001 CPU), and at most 2^44 - 1
// microseconds in the 100 ms period used (175921860 CPUs). Memory: runtimes
// take the limit as a signed 64-bit byte count. Replicas: the most one service
// may have (README).
inline constexpr double kMinCpu = 0.001;
inline constexpr double kMaxCpu = 175921860;
inline constexpr std::uint64_t kMaxMemoryBytes = 8388607ull << 40;  // 8388607Ti
inline constexpr std::uint32_t kMaxReplicas = 1000;

// The largest replica count the scale allows: an adaptive rule's maximum, a
// fixed rule's count, kMaxRequestedReplicas for manual scaling.
std::uint32_t max_replicas(const ScaleSpec& scale);

// Replica hostnames and container ids within the limits above.
std::optional<ValidationError> check_replica_names(const DeploymentSpec& spec);
// Two services whose HTTP-like endpoints share a port and a path: one proxy
// listener serves the port and every request would go to one of them. (Paths
// that differ are routed by longest prefix and may share a port.)
std::optional<ValidationError> check_endpoint_ports(const DeploymentSpec& spec);
// A NUL in the entrypoint, the arguments, the working directory or a command
// health check: no process can be started with it.
std::optional<ValidationError> check_commands(const DeploymentSpec& spec);
// Named volumes become one directory each under the volume directory.
std::optional<ValidationError> check_volume_names(const DeploymentSpec& spec);

// Storage items: every `target` a clean absolute path other than "/" (it begins with "/" and
// has no empty, "." or ".." component, no trailing "/" and no NUL), and a
// tmpfs `size` the kernel takes (tmpfs_size_bytes, or a percentage of memory
// from 1% to 100%).
std::optional<ValidationError> check_storage(const DeploymentSpec& spec);
bool is_clean_absolute_path(std::string_view path);
// The byte count of a tmpfs size given in bytes: a number alone, with one of
// the memory suffixes Ki, Mi, Gi, Ti, or with one of the kernel's own k, m,
// g, t (either case, also powers of 1024); at most kMaxMemoryBytes. Nothing
// for any other text (a percentage included).
std::optional<std::uint64_t> tmpfs_size_bytes(std::string_view size);

// True for a named volume's name: 1 to 63 lower-case ASCII letters, digits and
// "-", starting and ending with a letter or digit, so it is one path
// component that is neither "." nor "..".
bool is_volume_name(std::string_view name);

// Under host networking replicas share the host's ports: a service with
// endpoints may have at most one replica, and no two services may declare one
// port of the same transport (tcp for http, https, websocket and tcp; udp).
// Not part of validate_spec; the commands that deploy with --host-network run
// it before anything starts.
std::optional<ValidationError> check_host_network(const DeploymentSpec& spec);

// Field rules, then the whole-spec checks in their fixed order; the first
// failure, or nothing.
std::optional<ValidationError> validate_spec(const DeploymentSpec& spec);

// The service names in the order every report and plan uses (ascending).
std::vector<std::string> service_names(const DeploymentSpec& spec);

}  // namespace korvan::spec
