#include "spec/src/validate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

#include "core/src/cron.hpp"
#include "core/src/duration.hpp"

namespace korvan::spec {
namespace {

// Shortest decimal that reads back to `v`, never with an exponent.
std::string shortest(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// As `shortest`, but with an exponent for values of 10^15 and more (1e+308),
// which are far outside any bound.
std::string shortest_general(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e15) return shortest(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

FieldError error(std::string code, std::string message, GenericValue value) {
  FieldError e{std::move(code), std::move(message), {}};
  e.params.emplace("value", std::move(value));
  return e;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The three tests of a deployment (and service) name, the first failure wins.
std::optional<std::string> name_problem(std::string_view name, std::string_view what, std::size_t min) {
  if (name.size() < min || name.size() > 63)
    return std::string(what) + " name must be " + std::to_string(min) + "-63 characters";
  if (!is_alnum(name.front())) return std::string(what) + " name must start with alphanumeric character";
  for (char c : name)
    if (!is_alnum(c) && c != '-')
      return std::string(what) + " name can only contain alphanumeric characters and hyphens";
  return std::nullopt;
}

// Unicode white space, as trimming the image name uses it.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = white_space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

GenericValue scale_value(const ScaleSpec::Adaptive& a) {
  GenericValue::Map targets;
  targets.emplace("cpu", a.targets.cpu ? GenericValue(unsigned{*a.targets.cpu}) : GenericValue());
  targets.emplace("memory", a.targets.memory ? GenericValue(unsigned{*a.targets.memory}) : GenericValue());
  targets.emplace("rps", a.targets.rps ? GenericValue(*a.targets.rps) : GenericValue());
  GenericValue::Map m;
  m.emplace("mode", GenericValue("adaptive"));
  m.emplace("min", GenericValue(a.min));
  m.emplace("max", GenericValue(a.max));
  m.emplace("cooldown", a.cooldown ? GenericValue(core::format_duration(*a.cooldown)) : GenericValue());
  m.emplace("targets", GenericValue(std::move(targets)));
  return GenericValue(std::move(m));
}

void render_entry(const std::string& location, const FieldErrorSet::Entry& e, std::string& out) {
  if (!e.errors.empty()) {
    out += location;
    out += ": ";
    for (std::size_t i = 0; i < e.errors.size(); ++i) {
      if (i) out += ", ";
      out += e.errors[i].message;
    }
  }
  if (e.nested)
    for (const auto& [k, sub] : e.nested->entries()) render_entry(location + "." + k, sub, out);
  for (const auto& [pos, set] : e.items)
    for (const auto& [k, sub] : set.entries())
      render_entry(location + "[" + std::to_string(pos) + "]." + k, sub, out);
}

ValidationError at(ValidationErrorKind kind, std::string path) { return ValidationError{std::move(kind), std::move(path)}; }

}  // namespace

void FieldErrorSet::add(const std::string& key, FieldError error) { entries_[key].errors.push_back(std::move(error)); }

void FieldErrorSet::nest(const std::string& key, FieldErrorSet set) {
  if (set.empty()) return;
  entries_[key].nested = std::make_shared<FieldErrorSet>(std::move(set));
}

void FieldErrorSet::add_item(const std::string& key, std::size_t position, FieldErrorSet set) {
  if (set.empty()) return;
  auto& items = entries_[key].items;
  auto it = std::lower_bound(items.begin(), items.end(), position,
                             [](const auto& item, std::size_t p) { return item.first < p; });
  items.emplace(it, position, std::move(set));
}

std::string render_field_errors(const FieldErrorSet& set) {
  std::string out;
  bool first = true;
  for (const auto& [k, e] : set.entries()) {
    if (!first) out += '\n';
    first = false;
    render_entry(k, e, out);
  }
  return out;
}

std::vector<std::string> service_names(const DeploymentSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.services.size());
  for (const auto& [name, _] : spec.services) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Field rules ------------------------------------------------------------

std::optional<FieldError> validate_deployment_name(std::string_view name) {
  if (auto problem = name_problem(name, "deployment", 3))
    return error("invalid_deployment_name", *problem, GenericValue(std::string(name)));
  return std::nullopt;
}

std::optional<std::uint64_t> memory_bytes(std::string_view memory) {
  static constexpr std::pair<std::string_view, unsigned> kSuffixes[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}};
  if (memory.size() < 2) return std::nullopt;
  unsigned shift = 0;
  bool found = false;
  for (const auto& [suffix, s] : kSuffixes)
    if (memory.ends_with(suffix)) {
      shift = s;
      found = true;
      break;
    }
  if (!found) return std::nullopt;
  std::string_view number = memory.substr(0, memory.size() - 2);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || p != number.data() + number.size() || value == 0) return std::nullopt;
  // A size whose byte count does not fit 64 bits is refused, never wrapped.
  if (value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

std::optional<FieldError> validate_memory_format(std::string_view memory) {
  const bool suffixed = memory.size() >= 2 && (memory.ends_with("Ki") || memory.ends_with("Mi") ||
                                               memory.ends_with("Gi") || memory.ends_with("Ti"));
  if (!suffixed)
    return error("invalid_memory_format",
                 "invalid memory format: '" + std::string(memory) + "' (use Ki, Mi, Gi, or Ti suffix)",
                 GenericValue(std::string(memory)));
  if (!memory_bytes(memory))
    return error("invalid_memory_format", "invalid memory format: '" + std::string(memory) + "'",
                 GenericValue(std::string(memory)));
  return std::nullopt;
}

std::optional<FieldError> validate_cron_schedule(std::string_view schedule) {
  auto parsed = core::CronSchedule::parse(schedule);
  if (parsed) return std::nullopt;
  return error("invalid_cron_schedule",
               "invalid cron schedule '" + std::string(schedule) + "': " + parsed.error().message(),
               GenericValue(std::string(schedule)));
}

std::optional<FieldError> validate_tunnel_ttl(std::string_view max_ttl) {
  auto d = core::parse_duration(max_ttl);
  if (d) return std::nullopt;
  return error("invalid_tunnel_ttl", "invalid TTL format '" + std::string(max_ttl) + "': " + d.error().message(),
               GenericValue(std::string(max_ttl)));
}

FieldErrorSet validate(const ImageSpec& image) {
  FieldErrorSet set;
  if (blank(image.name)) set.add("name", error("empty_image_name", "image name cannot be empty", GenericValue(image.name)));
  return set;
}

FieldErrorSet validate(const ResourcesSpec& resources) {
  FieldErrorSet set;
  // NaN is not greater than 0 either.
  if (resources.cpu && !(*resources.cpu > 0)) {
    set.add("cpu", error("invalid_cpu", "CPU limit must be > 0, found " + shortest(*resources.cpu),
                         std::isfinite(*resources.cpu) ? GenericValue(*resources.cpu) : GenericValue()));
  }
  // The kernel's CPU bandwidth control takes a quota of at least 1 ms in a
  // period of at most 1 s, and at most 2^44 - 1 microseconds per period.
  if (resources.cpu && *resources.cpu > 0 && *resources.cpu < kMinCpu) {
    set.add("cpu", error("cpu_too_small",
                         "CPU limit must be at least 0.001, found " + shortest_general(*resources.cpu),
                         GenericValue(*resources.cpu)));
  }
  if (resources.cpu && *resources.cpu > kMaxCpu) {
    set.add("cpu", error("cpu_too_large",
                         "CPU limit must be at most " + std::to_string(static_cast<std::uint64_t>(kMaxCpu)) +
                             ", found " + shortest_general(*resources.cpu),
                         std::isfinite(*resources.cpu) ? GenericValue(*resources.cpu) : GenericValue()));
  }
  if (resources.memory) {
    if (auto e = validate_memory_format(*resources.memory)) {
      set.add("memory", std::move(*e));
    } else if (auto bytes = memory_bytes(*resources.memory); bytes && *bytes > kMaxMemoryBytes) {
      set.add("memory", error("memory_too_large",
                              "memory limit must be at most 8388607Ti, found '" + *resources.memory + "'",
                              GenericValue(*resources.memory)));
    }
  }
  return set;
}

FieldErrorSet validate(const EndpointSpec& endpoint) {
  FieldErrorSet set;
  if (endpoint.name.empty()) {
    FieldError e = error("length", "endpoint name cannot be empty", GenericValue(endpoint.name));
    e.params.emplace("min", GenericValue(1));
    set.add("name", std::move(e));
  }
  if (endpoint.port == 0) set.add("port", error("invalid_port", "port must be between 1-65535", GenericValue(0)));
  return set;
}

FieldErrorSet validate(const ServiceSpec& service) {
  FieldErrorSet set;
  if (service.schedule)
    if (auto e = validate_cron_schedule(*service.schedule)) set.add("schedule", std::move(*e));
  set.nest("image", validate(service.image));
  set.nest("resources", validate(service.resources));
  for (std::size_t i = 0; i < service.endpoints.size(); ++i) set.add_item("endpoints", i, validate(service.endpoints[i]));
  if (const auto* a = std::get_if<ScaleSpec::Adaptive>(&service.scale.value); a && a->min > a->max) {
    set.add("scale", error("invalid_scale_range",
                           "scale min (" + std::to_string(a->min) + ") cannot be greater than max (" +
                               std::to_string(a->max) + ")",
                           scale_value(*a)));
  } else if (a && a->max > kMaxReplicas) {
    set.add("scale", error("too_many_replicas",
                           "scale max must be at most " + std::to_string(kMaxReplicas) + ", found " +
                               std::to_string(a->max),
                           scale_value(*a)));
  }
  if (const auto* f = std::get_if<ScaleSpec::Fixed>(&service.scale.value); f && f->replicas > kMaxReplicas) {
    set.add("scale", error("too_many_replicas",
                           "replicas must be at most " + std::to_string(kMaxReplicas) + ", found " +
                               std::to_string(f->replicas),
                           GenericValue(f->replicas)));
  }
  return set;
}

FieldErrorSet validate(const DeploymentSpec& spec) {
  FieldErrorSet set;
  if (spec.version != "v1")
    set.add("version", error("invalid_version", "version must be 'v1', found '" + spec.version + "'",
                             GenericValue(spec.version)));
  if (auto e = validate_deployment_name(spec.deployment)) set.add("deployment", std::move(*e));
  const auto names = service_names(spec);
  for (std::size_t i = 0; i < names.size(); ++i) set.add_item("services", i, validate(spec.services.at(names[i])));
  return set;
}

// ---- Whole-spec checks ----------------------------------------------------------

std::optional<ValidationError> check_service_names(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    if (name.empty()) return at(kind::EmptyServiceName{}, "services");
    if (auto problem = name_problem(name, "service", 1)) return at(kind::Generic{*problem}, "services." + name);
  }
  return std::nullopt;
}

std::optional<ValidationError> check_dependencies(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec))
    for (const auto& dep : spec.services.at(name).depends)
      if (!spec.services.contains(dep.service))
        return at(kind::UnknownDependency{dep.service}, "services." + name + ".depends");
  return std::nullopt;
}

std::optional<ValidationError> check_dependency_cycles(const DeploymentSpec& spec) {
  // Depth-first search; an edge back to a service on the current path closes
  // a cycle and is the one reported. Runs after check_dependencies, so every
  // edge names a service of the spec.
  enum class Mark { New, OnPath, Done };
  std::unordered_map<std::string, Mark> mark;
  for (const auto& [name, _] : spec.services) mark[name] = Mark::New;
  struct Frame {
    const std::string* name;
    std::size_t next;
  };
  for (const auto& root : service_names(spec)) {
    if (mark[root] != Mark::New) continue;
    std::vector<Frame> stack{{&spec.services.find(root)->first, 0}};
    mark[root] = Mark::OnPath;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& depends = spec.services.at(*f.name).depends;
      if (f.next == depends.size()) {
        mark[*f.name] = Mark::Done;
        stack.pop_back();
        continue;
      }
      const std::string& target = depends[f.next++].service;
      auto it = spec.services.find(target);
      if (it == spec.services.end()) continue;
      if (mark[target] == Mark::OnPath)
        return at(kind::CircularDependency{*f.name, target}, "services." + *f.name + ".depends");
      if (mark[target] == Mark::New) {
        mark[target] = Mark::OnPath;
        stack.push_back({&it->first, 0});
      }
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> check_duplicate_endpoints(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    std::set<std::string_view> seen;
    for (const auto& e : spec.services.at(name).endpoints)
      if (!seen.insert(e.name).second) return at(kind::DuplicateEndpoint{e.name}, "services." + name + ".endpoints");
  }
  return std::nullopt;
}

std::optional<ValidationError> check_schedules(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    const auto& s = spec.services.at(name);
    if (s.rtype == ResourceType::Cron && !s.schedule)
      return at(kind::CronRequiresSchedule{}, "services." + name + ".schedule");
    if (s.schedule && s.rtype != ResourceType::Cron)
      return at(kind::ScheduleOnlyForCron{}, "services." + name + ".schedule");
  }
  return std::nullopt;
}

std::optional<ValidationError> check_tunnel_ports(const std::string& name, const TunnelDefinition& tunnel) {
  // Every 16-bit value is 0 (let the system choose) or a real port, and the
  // reader has already refused anything wider, so no value fails here; the
  // order of the two judgements is local_port, then remote_port.
  const std::pair<std::uint16_t, const char*> ports[] = {{tunnel.local_port, "local_port"},
                                                         {tunnel.remote_port, "remote_port"}};
  for (const auto& [port, field] : ports) {
    const std::uint32_t wide = port;
    if (wide > 65535) return at(kind::InvalidTunnelPort{port, field}, "tunnels." + name + "." + field);
  }
  return std::nullopt;
}

std::optional<ValidationError> check_endpoint_tunnel_ttl(const TunnelAccessConfig& access,
                                                         const std::string& tunnel_path) {
  if (!access.max_ttl) return std::nullopt;
  if (auto e = validate_tunnel_ttl(*access.max_ttl))
    return at(kind::InvalidTunnelTtl{*access.max_ttl, e->message}, tunnel_path + ".access.max_ttl");
  return std::nullopt;
}

std::optional<ValidationError> check_tunnels(const DeploymentSpec& spec) {
  std::vector<std::string> tunnels;
  for (const auto& [name, _] : spec.tunnels) tunnels.push_back(name);
  std::sort(tunnels.begin(), tunnels.end());
  for (const auto& name : tunnels)
    if (auto e = check_tunnel_ports(name, spec.tunnels.at(name))) return e;
  for (const auto& name : service_names(spec)) {
    const auto& endpoints = spec.services.at(name).endpoints;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const auto& t = endpoints[i].tunnel;
      if (!t || !t->access) continue;
      if (auto e = check_endpoint_tunnel_ttl(*t->access, "services." + name + ".endpoints[" + std::to_string(i) + "].tunnel"))
        return e;
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> check_env_vars(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : spec.services.at(name).env) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      if (k.empty()) return at(kind::InvalidEnvVar{k, "name must not be empty"}, "services." + name + ".env");
      if (k.find_first_of(" \t\n\r\v\f") != std::string::npos)
        return at(kind::InvalidEnvVar{k, "name must not contain white space"}, "services." + name + ".env");
      if (k.find('=') != std::string::npos)
        return at(kind::InvalidEnvVar{k, "name must not contain '='"}, "services." + name + ".env");
      if (k.find('\0') != std::string::npos)
        return at(kind::InvalidEnvVar{k, "name must not contain a NUL character"}, "services." + name + ".env");
      if (spec.services.at(name).env.at(k).find('\0') != std::string::npos)
        return at(kind::InvalidEnvVar{k, "value must not contain a NUL character"}, "services." + name + ".env");
    }
  }
  return std::nullopt;
}

// ---- Limits of the runtimes ------------------------------------------------------

std::uint32_t max_replicas(const ScaleSpec& scale) {
  if (const auto* a = std::get_if<ScaleSpec::Adaptive>(&scale.value)) return a->max;
  if (const auto* f = std::get_if<ScaleSpec::Fixed>(&scale.value)) return f->replicas;
  return kMaxRequestedReplicas;
}

std::optional<ValidationError> check_replica_names(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    const std::uint32_t most = max_replicas(spec.services.at(name).scale);
    if (most == 0) continue;
    const std::string n = std::to_string(most);
    const std::string hostname = name + "-rep-" + n;
    if (hostname.size() > kMaxHostnameBytes)
      return at(kind::Generic{"service name is too long: the hostname of replica " + n + ", '" + hostname +
                              "', would be " + std::to_string(hostname.size()) + " bytes (at most " +
                              std::to_string(kMaxHostnameBytes) + ")"},
                "services." + name);
    const std::string id = "korvan." + spec.deployment + "." + name + "." + n;
    if (id.size() > kMaxContainerIdBytes)
      return at(kind::Generic{"service name is too long for deployment '" + spec.deployment +
                              "': the container id of replica " + n + ", '" + id + "', would be " +
                              std::to_string(id.size()) + " bytes (at most " + std::to_string(kMaxContainerIdBytes) +
                              ")"},
                "services." + name);
  }
  return std::nullopt;
}

namespace {

bool is_http_like(Protocol p) { return p == Protocol::Http || p == Protocol::Https || p == Protocol::Websocket; }

// The path prefix a route matches, as the router compares it: trailing "/"
// do not count, and no path is "/".
std::string route_prefix(const EndpointSpec& e) {
  std::string path = e.path.value_or("/");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

std::string endpoint_path(const std::string& service, std::size_t i, const char* field) {
  return "services." + service + ".endpoints[" + std::to_string(i) + "]." + field;
}

}  // namespace

std::optional<ValidationError> check_endpoint_ports(const DeploymentSpec& spec) {
  std::map<std::pair<std::uint16_t, std::string>, std::string> owner;  // (port, prefix) -> first service
  for (const auto& name : service_names(spec)) {
    const auto& endpoints = spec.services.at(name).endpoints;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const auto& e = endpoints[i];
      if (!is_http_like(e.protocol)) continue;
      auto [it, fresh] = owner.emplace(std::pair{e.port, route_prefix(e)}, name);
      if (fresh || it->second == name) continue;
      return at(kind::Generic{"port " + std::to_string(e.port) + " with path '" + it->first.second +
                              "' is also an endpoint of service '" + it->second +
                              "': the proxy would send every request for it to one of the two"},
                endpoint_path(name, i, "port"));
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> check_commands(const DeploymentSpec& spec) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto refuse = [](const std::string& path) {
    return at(kind::Generic{"command must not contain a NUL character"}, path);
  };
  for (const auto& name : service_names(spec)) {
    const auto& s = spec.services.at(name);
    const std::string base = "services." + name;
    const std::pair<const char*, const std::optional<std::vector<std::string>>*> lists[] = {
        {"entrypoint", &s.command.entrypoint}, {"args", &s.command.args}};
    for (const auto& [key, list] : lists) {
      if (!*list) continue;
      for (std::size_t i = 0; i < (*list)->size(); ++i)
        if (has_nul((**list)[i])) return refuse(base + ".command." + key + "[" + std::to_string(i) + "]");
    }
    if (s.command.workdir && has_nul(*s.command.workdir)) return refuse(base + ".command.workdir");
    if (const auto* c = std::get_if<HealthCheck::Command>(&s.health.check.value); c && has_nul(c->command))
      return refuse(base + ".health.check.command");
  }
  return std::nullopt;
}

bool is_volume_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name)
    if (!alnum(c) && c != '-') return false;
  return true;
}

std::optional<ValidationError> check_volume_names(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    const auto& storage = spec.services.at(name).storage;
    for (std::size_t i = 0; i < storage.size(); ++i) {
      const auto* named = std::get_if<StorageSpec::Named>(&storage[i].value);
      if (!named || is_volume_name(named->name)) continue;
      return at(kind::Generic{"named volume name '" + named->name +
                              "' must be 1-63 lower-case letters, digits and hyphens, starting and ending with a "
                              "letter or digit"},
                "services." + name + ".storage[" + std::to_string(i) + "].name");
    }
  }
  return std::nullopt;
}

bool is_clean_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::uint64_t> tmpfs_size_bytes(std::string_view size) {
  if (size.size() >= 2 && (size.ends_with("Ki") || size.ends_with("Mi") || size.ends_with("Gi") || size.ends_with("Ti"))) {
    auto bytes = memory_bytes(size);
    if (!bytes || *bytes > kMaxMemoryBytes) return std::nullopt;
    return bytes;
  }
  unsigned shift = 0;
  if (!size.empty()) {
    switch (size.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: break;
    }
    if (shift != 0) size.remove_suffix(1);
  }
  if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (ec != std::errc() || p != size.data() + size.size()) return std::nullopt;
  if (value > (kMaxMemoryBytes >> shift)) return std::nullopt;
  return value << shift;
}

namespace {

// A percentage of memory from 1% to 100%, as the kernel takes it ("50%").
bool is_tmpfs_percentage(std::string_view size) {
  if (size.size() < 2 || size.back() != '%') return false;
  size.remove_suffix(1);
  if (size.size() > 3 || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int value = std::stoi(std::string(size));
  return value >= 1 && value <= 100;
}

// Where a storage mount would meet the mounts every container gets (the
// process and device file systems, the device nodes and the DNS file the
// runtime puts there), so the container cannot be created: nothing at or
// below /proc (it takes no other mount, and which of its directories exist
// is the kernel's matter), /dev itself, /dev/null and /dev/ptmx, nothing
// below /dev/pts or /dev/mqueue (no directory can be made in them), and
// /etc/resolv.conf. /dev/shm, the other paths below /dev, and /sys and what
// lies below it can be mounted over. Nothing when `target` is free.
std::optional<std::string> reserved_target(std::string_view target) {
  struct Reserved {
    std::string_view path;
    bool itself;  // the path itself is taken
    bool below;   // and what lies below it
    std::string_view what;
  };
  static constexpr Reserved kReserved[] = {
      {"/proc", true, true, "the container's process file system, which takes no other mount"},
      {"/dev", true, false, "the container's device directory, which the runtime fills"},
      {"/dev/null", true, true, "a device the runtime makes in every container"},
      {"/dev/ptmx", true, true, "a device the runtime makes in every container"},
      {"/dev/pts", false, true, "the container's terminal file system, where no directory can be made"},
      {"/dev/mqueue", false, true, "the container's message queue file system, where no directory can be made"},
      {"/etc/resolv.conf", true, true, "the file through which replicas find the deployment's DNS server"},
  };
  for (const auto& r : kReserved) {
    const bool below = target.size() > r.path.size() && target.starts_with(r.path) && target[r.path.size()] == '/';
    if ((r.below && below) || (r.itself && target == r.path)) return std::string(r.path) + ": " + std::string(r.what);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ValidationError> check_storage(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    const auto& storage = spec.services.at(name).storage;
    for (std::size_t i = 0; i < storage.size(); ++i) {
      const std::string item = "services." + name + ".storage[" + std::to_string(i) + "]";
      const std::string& target = std::visit([](const auto& v) -> const std::string& { return v.target; },
                                             storage[i].value);
      if (!is_clean_absolute_path(target) || target == "/")
        return at(kind::Generic{"storage target '" + target +
                                "' must be a clean absolute path below '/': no '.', '..' or empty component"},
                  item + ".target");
      if (auto taken = reserved_target(target))
        return at(kind::Generic{"storage target '" + target + "' cannot be mounted: it is taken by the container's own "
                                "mounts (" + *taken + ")"},
                  item + ".target");
      const auto* tmpfs = std::get_if<StorageSpec::Tmpfs>(&storage[i].value);
      if (!tmpfs || !tmpfs->size || tmpfs_size_bytes(*tmpfs->size) || is_tmpfs_percentage(*tmpfs->size)) continue;
      return at(kind::Generic{"tmpfs size '" + *tmpfs->size +
                              "' must be a byte count of at most 8388607Ti (a number alone or with Ki, Mi, Gi, Ti, "
                              "k, m, g or t) or a percentage of memory from 1% to 100%"},
                item + ".size");
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> check_host_network(const DeploymentSpec& spec) {
  for (const auto& name : service_names(spec)) {
    const auto& s = spec.services.at(name);
    if (s.endpoints.empty()) continue;
    const std::uint32_t most = max_replicas(s.scale);
    if (most > 1)
      return at(kind::Generic{"service has endpoints and may run up to " + std::to_string(most) +
                              " replicas, but under host networking every replica binds the same host ports "
                              "and only one can run; give it scale: {mode: fixed, replicas: 1}"},
                "services." + name + ".scale");
  }
  // (port, udp) -> the first service that binds it
  std::map<std::pair<std::uint16_t, bool>, std::string> owner;
  for (const auto& name : service_names(spec)) {
    const auto& endpoints = spec.services.at(name).endpoints;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const bool udp = endpoints[i].protocol == Protocol::Udp;
      auto [it, fresh] = owner.emplace(std::pair{endpoints[i].port, udp}, name);
      if (fresh || it->second == name) continue;
      return at(kind::Generic{std::string(udp ? "udp" : "tcp") + " port " + std::to_string(endpoints[i].port) +
                              " is also an endpoint of service '" + it->second +
                              "': under host networking both would bind it on the host"},
                endpoint_path(name, i, "port"));
    }
  }
  return std::nullopt;
}

std::optional<ValidationError> validate_spec(const DeploymentSpec& spec) {
  FieldErrorSet fields = validate(spec);
  if (!fields.empty()) return at(kind::Generic{render_field_errors(fields)}, "");
  using Check = std::optional<ValidationError> (*)(const DeploymentSpec&);
  static constexpr Check kChecks[] = {check_service_names,  check_replica_names,     check_dependencies,
                                      check_dependency_cycles, check_duplicate_endpoints, check_endpoint_ports,
                                      check_schedules,      check_tunnels,           check_env_vars,
                                      check_commands,       check_volume_names,      check_storage};
  for (Check check : kChecks)
    if (auto e = check(spec)) return e;
  return std::nullopt;
}

std::vector<std::string> unused_scale_targets(const DeploymentSpec& spec) {
  std::vector<std::string> out;
  for (const auto& name : service_names(spec)) {
    const auto* adaptive = std::get_if<ScaleSpec::Adaptive>(&spec.services.at(name).scale.value);
    if (!adaptive || !adaptive->targets.rps) continue;
    const bool other = adaptive->targets.cpu || adaptive->targets.memory;
    out.push_back("service '" + name + "': scale target rps is unused: nothing measures request rates" +
                  (other ? std::string(", so it scales on its cpu and memory targets only")
                         : std::string(", so it never scales")));
  }
  return out;
}

}  // namespace korvan::spec
