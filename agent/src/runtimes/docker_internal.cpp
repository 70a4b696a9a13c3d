#include "agent/src/runtimes/docker_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "spec/src/types.hpp"

namespace korvan::agent::docker {

using nlohmann::json;

namespace {

// The answer as a JSON document; nlohmann's exception becomes a cause here.
core::Result<json> parse_document(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return core::Error::make(std::string("invalid answer from the daemon: ") + e.what());
  }
}

const json* member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

std::uint64_t unsigned_of(const json* v, std::uint64_t fallback) {
  if (v == nullptr) return fallback;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v->get<std::int64_t>()));
  if (v->is_number_float()) return v->get<double>() > 0 ? static_cast<std::uint64_t>(v->get<double>()) : 0;
  return fallback;
}

// The low 32 bits of an integer as a signed 32-bit value.
std::int32_t low_32(const json& v) {
  std::int64_t n = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                   : v.is_number_integer() ? v.get<std::int64_t>()
                                           : 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
}

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::int64_t> plain_integer(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace

PullTarget split_pull_reference(std::string_view reference) {
  if (reference.find('@') != std::string_view::npos) return {std::string(reference), ""};
  auto colon = reference.rfind(':');
  if (colon != std::string_view::npos && reference.substr(colon + 1).find('/') == std::string_view::npos)
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  return {std::string(reference), "latest"};
}

bool is_safe_image_reference(std::string_view reference) {
  if (reference.empty() || reference.size() > 512) return false;
  for (char c : reference) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!ok) return false;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = reference.find('/', start);
    auto segment = reference.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::int64_t> memory_bytes(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::size_t split = 0;
  while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) ++split;
  if (split == text.size() || split == 0) return plain_integer(text);
  std::string number(text.substr(0, split));
  // A number of digits and dots: strtod reads its longest valid prefix, so
  // the whole of it must be consumed ("1.2.3" is not a number).
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(split)) unit += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static const std::map<std::string, double> multipliers = {
      {"B", 1.0},
      {"K", 1024.0}, {"KB", 1024.0}, {"KI", 1024.0}, {"KIB", 1024.0},
      {"M", 1048576.0}, {"MB", 1048576.0}, {"MI", 1048576.0}, {"MIB", 1048576.0},
      {"G", 1073741824.0}, {"GB", 1073741824.0}, {"GI", 1073741824.0}, {"GIB", 1073741824.0},
      {"T", 1099511627776.0}, {"TB", 1099511627776.0}, {"TI", 1099511627776.0}, {"TIB", 1099511627776.0},
  };
  auto it = multipliers.find(unit);
  if (it == multipliers.end()) return std::nullopt;
  return saturate(value * it->second);
}

std::vector<DeviceMapping> device_mappings(const spec::ServiceSpec& spec, bool& unknown_vendor) {
  unknown_vendor = false;
  std::vector<DeviceMapping> out;
  for (const auto& d : spec.devices) {
    std::string perms;
    if (d.read) perms += 'r';
    if (d.write) perms += 'w';
    if (d.mknod) perms += 'm';
    out.push_back({d.path, perms.empty() ? "rw" : perms});
  }
  if (!spec.resources.gpu) return out;
  const auto& gpu = *spec.resources.gpu;
  if (gpu.vendor == "nvidia") return out;
  const bool known = gpu.vendor == "amd" || gpu.vendor == "intel";
  unknown_vendor = !known;
  if (gpu.vendor == "amd") out.push_back({"/dev/kfd", "rwm"});
  for (std::uint32_t i = 0; i < gpu.count; ++i) {
    out.push_back({"/dev/dri/renderD" + std::to_string(128 + i), "rwm"});
    if (known) out.push_back({"/dev/dri/card" + std::to_string(i), "rwm"});
  }
  return out;
}

std::string create_body(const spec::ServiceSpec& spec, const std::vector<std::string>& env,
                        const std::optional<ReplicaNetwork>& network, std::uint64_t log_max_bytes) {
  json body = json::object();
  body["Image"] = spec.image.name;
  if (!env.empty()) body["Env"] = env;
  if (spec.command.args) body["Cmd"] = *spec.command.args;
  if (spec.command.entrypoint) body["Entrypoint"] = *spec.command.entrypoint;
  if (spec.command.workdir) body["WorkingDir"] = *spec.command.workdir;
  if (!spec.endpoints.empty()) {
    json exposed = json::object();
    for (const auto& e : spec.endpoints) exposed[std::to_string(e.port) + "/tcp"] = json::object();
    body["ExposedPorts"] = std::move(exposed);
  }
  json host = json::object();
  if (spec.resources.memory)
    if (auto bytes = memory_bytes(*spec.resources.memory)) host["Memory"] = *bytes;
  if (spec.resources.cpu) host["NanoCpus"] = saturate(*spec.resources.cpu * 1e9);
  if (!spec.privileged) host["PidsLimit"] = kReplicaPidsLimit;
  // Endpoint ports are not published on the host: every replica of a service
  // would ask for the same host port, and the proxy listens there itself. The
  // proxy reaches replicas at their container address instead.
  host["PortBindings"] = json::object();
  host["Privileged"] = spec.privileged;
  if (!spec.capabilities.empty()) host["CapAdd"] = spec.capabilities;
  bool unknown_vendor = false;
  auto devices = device_mappings(spec, unknown_vendor);
  if (!devices.empty()) {
    json list = json::array();
    for (const auto& d : devices)
      list.push_back({{"PathOnHost", d.path}, {"PathInContainer", d.path}, {"CgroupPermissions", d.permissions}});
    host["Devices"] = std::move(list);
  }
  if (spec.resources.gpu && spec.resources.gpu->vendor == "nvidia") {
    host["DeviceRequests"] = json::array(
        {{{"Driver", "nvidia"}, {"Count", spec.resources.gpu->count}, {"Capabilities", json::array({json::array({"gpu"})})}}});
  }
  if (network && network->nameserver) {
    host["Dns"] = json::array({network->nameserver->to_string()});
    if (!network->search.empty()) {
      host["DnsSearch"] = json::array({network->search});
      host["DnsOptions"] = json::array({"ndots:" + std::to_string(kReplicaNdots)});
    }
  }
  // json-file keeps both streams in one file: "max-file" 2 is the current
  // file and one rotated away, as the OCI back-end keeps each stream.
  host["LogConfig"] = {{"Type", "json-file"},
                       {"Config", {{"max-size", std::to_string(std::max<std::uint64_t>(log_max_bytes, 1))},
                                   {"max-file", "2"}}}};
  body["HostConfig"] = std::move(host);
  return body.dump();
}

core::Result<ContainerState> state_of_inspect(const std::string& body, bool& no_state) {
  no_state = false;
  json doc = KORVAN_TRY(parse_document(body));
  const json* state = member(doc, "State");
  if (state == nullptr || !state->is_object()) {
    no_state = true;
    return core::Error::make("no state information");
  }
  std::string status;
  if (const json* s = member(*state, "Status")) {
    if (!s->is_string()) return core::Error::make("invalid answer from the daemon: State.Status is not a text");
    status = s->get<std::string>();
  }
  if (status == "running" || status == "paused") return ContainerState::running();
  if (status == "restarting") return ContainerState::initializing();
  if (status == "removing") return ContainerState::stopping();
  if (status == "exited") {
    const json* code = member(*state, "ExitCode");
    return ContainerState::exited(code != nullptr && code->is_number() ? low_32(*code) : 0);
  }
  if (status == "dead") {
    auto it = state->find("Error");
    if (it != state->end() && it->is_string()) return ContainerState::failed(it->get<std::string>());
    return ContainerState::failed("container is dead");
  }
  if (status.empty() || status == "created") return ContainerState::pending();
  return core::Error::make("invalid answer from the daemon: unknown container status '" + status + "'");
}

core::Result<ContainerStats> stats_of_answer(const std::string& body) {
  json doc = KORVAN_TRY(parse_document(body));
  ContainerStats stats;
  stats.memory_limit = std::numeric_limits<std::uint64_t>::max();
  if (const json* cpu = member(doc, "cpu_stats"))
    if (const json* usage = member(*cpu, "cpu_usage")) stats.cpu_usage_usec = unsigned_of(member(*usage, "total_usage"), 0) / 1000;
  if (const json* memory = member(doc, "memory_stats")) {
    stats.memory_bytes = unsigned_of(member(*memory, "usage"), 0);
    stats.memory_limit = unsigned_of(member(*memory, "limit"), std::numeric_limits<std::uint64_t>::max());
  }
  return stats;
}

core::Result<std::optional<std::uint32_t>> pid_of_inspect(const std::string& body) {
  json doc = KORVAN_TRY(parse_document(body));
  const json* state = member(doc, "State");
  const json* pid = state ? member(*state, "Pid") : nullptr;
  if (pid == nullptr || !pid->is_number_integer()) return std::optional<std::uint32_t>{};
  const std::int64_t n = pid->is_number_unsigned() ? static_cast<std::int64_t>(pid->get<std::uint64_t>()) : pid->get<std::int64_t>();
  if (n <= 0) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
}

core::Result<std::optional<IpAddr>> address_of_inspect(const std::string& body) {
  json doc = KORVAN_TRY(parse_document(body));
  const json* settings = member(doc, "NetworkSettings");
  const json* networks = settings ? member(*settings, "Networks") : nullptr;
  if (networks == nullptr || !networks->is_object()) return std::optional<IpAddr>{};
  auto address_of = [](const json& network) -> std::optional<IpAddr> {
    const json* ip = member(network, "IPAddress");
    if (ip == nullptr || !ip->is_string() || ip->get<std::string>().empty()) return std::nullopt;
    boost::system::error_code ec;
    IpAddr addr = boost::asio::ip::make_address(ip->get<std::string>(), ec);
    if (ec) return std::nullopt;
    return addr;
  };
  if (auto it = networks->find("bridge"); it != networks->end())
    if (auto ip = address_of(*it)) return ip;
  // nlohmann's objects iterate in key order: the first valid address is the
  // lexicographically first network's.
  for (const auto& [name, network] : networks->items())
    if (name != "bridge")
      if (auto ip = address_of(network)) return ip;
  return std::optional<IpAddr>{};
}

core::Result<std::int32_t> exit_code_of_exec(const std::string& body) {
  json doc = KORVAN_TRY(parse_document(body));
  const json* code = member(doc, "ExitCode");
  return code != nullptr && code->is_number() ? low_32(*code) : 0;
}

core::Result<std::int32_t> exit_code_of_wait(const std::string& body) {
  json doc = KORVAN_TRY(parse_document(body));
  const json* code = member(doc, "StatusCode");
  if (code == nullptr || !code->is_number()) return core::Error::make("invalid answer from the daemon: no StatusCode");
  const json* error = member(doc, "Error");
  const json* message = error ? member(*error, "Message") : nullptr;
  const bool positive = code->is_number_unsigned() ? code->get<std::uint64_t>() > 0 : code->get<std::int64_t>() > 0;
  if (positive && message != nullptr && message->is_string())
    return core::Error::make("the daemon reported an error: " + message->get<std::string>());
  return low_32(*code);
}

core::Result<std::vector<ContainerId>> ids_of_list(const std::string& body, const std::string& deployment) {
  json doc = KORVAN_TRY(parse_document(body));
  std::vector<ContainerId> ids;
  if (!doc.is_array()) return core::Error::make("invalid answer from the daemon: not a list of containers");
  for (const auto& entry : doc) {
    const json* names = member(entry, "Names");
    if (names == nullptr || !names->is_array()) continue;
    for (const auto& n : *names) {
      if (!n.is_string()) continue;
      std::string_view name = n.get_ref<const std::string&>();
      if (name.starts_with('/')) name.remove_prefix(1);
      auto id = parse_container_name(name);
      if (id && id->deployment == deployment) ids.push_back(std::move(*id));
    }
  }
  sort_container_ids(ids);
  return ids;
}

}  // namespace korvan::agent::docker
