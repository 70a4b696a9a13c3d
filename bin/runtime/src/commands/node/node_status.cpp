#include "bin/runtime/src/commands/node/node_status.hpp"

#include "core/src/json_text.hpp"
#include "core/src/utf8.hpp"

namespace korvan::cli::node {
namespace {

const core::JsonRecord<NodeStatus>& status_record() {
  static const core::JsonRecord<NodeStatus> record("struct NodeStatus",
                                                   {
                                                       core::json_required("id", &NodeStatus::id),
                                                       core::json_required("address", &NodeStatus::address),
                                                       core::json_required("status", &NodeStatus::status),
                                                       core::json_required("mode", &NodeStatus::mode),
                                                       core::json_required("services", &NodeStatus::services),
                                                       core::json_required("is_leader", &NodeStatus::is_leader),
                                                   },
                                                   core::JsonUnknownKeys::Skip);
  return record;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Left-aligned in at least `width` bytes; longer text is not cut.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string services_cell(const std::vector<std::string>& services) {
  if (services.empty()) return "-";
  std::string joined = join(services, ", ");
  if (joined.size() <= 20) return joined;
  // Cut at 17 bytes, moved back to a character boundary.
  return joined.substr(0, core::utf8_floor(joined, 17)) + "...";
}

void append_status_object(std::string& out, const NodeStatus& n, std::string_view indent, bool pretty) {
  const std::string inner = std::string(indent) + "  ";
  const char* nl = pretty ? "\n" : "";
  const char* sep = pretty ? ": " : ":";
  auto key = [&](std::string_view k) {
    out += pretty ? inner : "";
    core::append_json_string(out, k);
    out += sep;
  };
  out += "{";
  out += nl;
  key("id");
  core::append_json_string(out, n.id);
  out += ",";
  out += nl;
  key("address");
  core::append_json_string(out, n.address);
  out += ",";
  out += nl;
  key("status");
  core::append_json_string(out, n.status);
  out += ",";
  out += nl;
  key("mode");
  core::append_json_string(out, n.mode);
  out += ",";
  out += nl;
  key("services");
  if (n.services.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < n.services.size(); ++i) {
      if (pretty) out += "\n" + inner + "  ";
      core::append_json_string(out, n.services[i]);
      if (i + 1 < n.services.size()) out += ",";
    }
    if (pretty) out += "\n" + inner;
    out += "]";
  }
  out += ",";
  out += nl;
  key("is_leader");
  out += n.is_leader ? "true" : "false";
  out += nl;
  if (pretty) out += indent;
  out += "}";
}

}  // namespace

core::JsonResult<NodeStatus> read_node_status(core::JsonSource& source) { return status_record().read(source); }

core::JsonResult<NodeStatus> parse_node_status(std::string_view text) {
  return core::json_read_text(text, status_record().reader());
}

core::JsonResult<std::vector<NodeStatus>> parse_node_status_list(std::string_view text) {
  return core::json_read_text(text, core::json_list(status_record().reader()));
}

std::string node_status_list_json(const std::vector<NodeStatus>& nodes) {
  if (nodes.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out += "  ";
    append_status_object(out, nodes[i], "  ", true);
    out += i + 1 < nodes.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::string node_status_json(const NodeStatus& node) {
  std::string out;
  append_status_object(out, node, "", false);
  return out;
}

NodeStatus local_node_status(const NodeConfig& config, std::string status) {
  return NodeStatus{config.node_id,
                    config.advertise_addr + ":" + std::to_string(config.api_port),
                    std::move(status),
                    config.is_leader ? "leader" : "worker",
                    {},
                    config.is_leader};
}

std::string node_table(const std::vector<NodeStatus>& nodes) {
  std::string out = pad("NODE ID", 36) + " " + pad("ADDRESS", 20) + " " + pad("STATUS", 10) + " " + pad("MODE", 10) +
                    " " + pad("LEADER", 6) + " SERVICES\n";
  out += std::string(100, '-') + "\n";
  for (const auto& n : nodes) {
    out += pad(n.id, 36) + " " + pad(n.address, 20) + " " + pad(n.status, 10) + " " + pad(n.mode, 10) + " " +
           pad(n.is_leader ? "*" : "", 6) + " " + services_cell(n.services) + "\n";
  }
  return out;
}

std::string remote_node_details(const NodeStatus& n) {
  std::string out = "Node Status\n" + std::string(50, '=') + "\n\n";
  out += "Node ID:    " + n.id + "\n";
  out += "Address:    " + n.address + "\n";
  out += "Status:     " + n.status + "\n";
  out += "Mode:       " + n.mode + "\n";
  out += std::string("Leader:     ") + (n.is_leader ? "Yes" : "No") + "\n";
  if (!n.services.empty()) out += "Services:   " + join(n.services, ", ") + "\n";
  return out;
}

std::string local_node_details(const NodeConfig& c) {
  const std::string api = std::to_string(c.api_port);
  const std::string raft = std::to_string(c.raft_port);
  const std::string overlay = std::to_string(c.overlay_port);
  std::string out = "Node Status\n" + std::string(50, '=') + "\n\n";
  out += "Node ID:            " + c.node_id + "\n";
  out += "Raft Node ID:       " + std::to_string(c.raft_node_id) + "\n";
  out += std::string("Role:               ") + (c.is_leader ? "Leader" : "Worker") + "\n";
  out += "Created At:         " + c.created_at + "\n\n";
  out += "Network Configuration:\n";
  out += "  Advertise Address: " + c.advertise_addr + "\n";
  out += "  API Port:          " + api + "\n";
  out += "  Raft Port:         " + raft + "\n";
  out += "  Overlay Port:      " + overlay + "\n";
  out += "  Overlay CIDR:      " + c.overlay_cidr + "\n\n";
  out += "WireGuard:\n";
  out += "  Public Key:        " + c.wireguard_public_key + "\n\n";
  out += "Endpoints:\n";
  out += "  API:   http://" + c.advertise_addr + ":" + api + "\n";
  out += "  Raft:  " + c.advertise_addr + ":" + raft + "\n";
  out += "  WG:    " + c.advertise_addr + ":" + overlay + "/udp\n";
  return out;
}

}  // namespace korvan::cli::node
