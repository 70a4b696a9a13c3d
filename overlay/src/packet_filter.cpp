#include "overlay/src/packet_filter.hpp"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/src/file_lock.hpp"
#include "core/src/host_run_dir.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"

namespace korvan::overlay {

namespace {

constexpr const char* kOverlayRange = "10.200.0.0/16";
constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kSetHashDigits = 16;

// libnftables keeps state shared between its contexts (its caches, the
// scanner's tables); one call at a time in this process.
std::mutex nft_mu;

struct NftOutcome {
  bool ok = false;
  std::string output;
  std::string error;  // the first line of the library's message, without "Error: "
};

NftOutcome run_nft(const std::string& commands, bool json_output) {
  std::lock_guard lock(nft_mu);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return {false, "", "cannot make an nftables context"};
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  if (json_output) nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON);
  NftOutcome out;
  out.ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
  if (const char* o = nft_ctx_get_output_buffer(ctx)) out.output = o;
  if (const char* e = nft_ctx_get_error_buffer(ctx)) out.error = e;
  nft_ctx_free(ctx);
  if (auto nl = out.error.find('\n'); nl != std::string::npos) out.error.resize(nl);
  if (out.error.rfind("Error: ", 0) == 0) out.error.erase(0, 7);
  if (!out.ok && out.error.empty()) out.error = "nftables refused the change";
  return out;
}

bool is_interface_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

bool is_plain_label(const std::string& text) {
  return !text.empty() && text.size() <= 100 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::string table_ref() { return std::string("inet ") + kFilterTable; }

// The deployment's other sets share its set's hash: "r_…" (replica ends),
// "s_…" (their sources), "a_…" (its addresses on the host).
std::string part_name(const std::string& set, char kind) { return std::string(1, kind) + set.substr(1); }

// The set `name` belongs to, when it is one of a deployment's other sets.
std::optional<std::string> owner_of_part(const std::string& name) {
  if (name.size() != 2 + kSetHashDigits || name[1] != '_') return std::nullopt;
  if (name[0] != 'r' && name[0] != 's' && name[0] != 'a') return std::nullopt;
  const std::string owner = "d" + name.substr(1);
  if (!is_filter_set_name(owner)) return std::nullopt;
  return owner;
}

// Dotted IPv4 in the one form nftables prints back, so what is compared
// after a listing is what was written.
bool is_ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  char back[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, back, sizeof back) && text == back;
}

// The table's deployment sets and their elements; nothing when there is no
// table.
using SetMap = std::map<std::string, std::vector<std::string>>;

// A deployment's other sets, as the table holds them.
struct Parts {
  bool replicas = false, sources = false, locals = false;  // whether each set exists
  std::set<std::string> replica_names;
  std::set<std::pair<std::string, std::string>> source_pairs;  // interface, address
  std::map<std::string, std::string> local_addresses;          // address -> interface (its comment)
};

// What the table holds: its sets, which of them each chain's rules name,
// and whether the three hooks lead where they should.
struct TableView {
  SetMap sets;
  std::map<std::string, Parts> parts;  // by the deployment's set
  std::set<std::string> guarded;       // sets the guard chain names
  std::set<std::string> checked;       // sets the prerouting chain names
  bool hooks = false;                  // input and forward jump to the guard
  bool prerouting = false;             // the prerouting chain is a base chain
};

// The set names a rule's expression names ("@d_…", "@a_…", …).
void collect_set_refs(const std::string& dump, std::set<std::string>& out) {
  for (std::size_t at = dump.find("\"@"); at != std::string::npos; at = dump.find("\"@", at + 1)) {
    const std::string name = dump.substr(at + 2, 2 + kSetHashDigits);
    if (is_filter_set_name(name) || owner_of_part(name)) out.insert(name);
  }
}

// An element as listed: plain, or wrapped with its comment.
const nlohmann::json& element_value(const nlohmann::json& e) {
  if (e.is_object() && e.contains("elem") && e["elem"].is_object() && e["elem"].contains("val"))
    return e["elem"]["val"];
  return e;
}
std::string element_comment(const nlohmann::json& e) {
  if (e.is_object() && e.contains("elem") && e["elem"].is_object() && e["elem"].contains("comment") &&
      e["elem"]["comment"].is_string())
    return e["elem"]["comment"].get<std::string>();
  return "";
}

void read_part(const nlohmann::json& set, char kind, Parts& parts) {
  if (kind == 'r') parts.replicas = true;
  if (kind == 's') parts.sources = true;
  if (kind == 'a') parts.locals = true;
  if (!set.contains("elem")) return;
  for (const auto& e : set["elem"]) {
    const auto& v = element_value(e);
    if (kind == 'r' && v.is_string()) parts.replica_names.insert(v.get<std::string>());
    if (kind == 's' && v.is_object() && v.contains("concat") && v["concat"].is_array() && v["concat"].size() == 2 &&
        v["concat"][0].is_string() && v["concat"][1].is_string())
      parts.source_pairs.emplace(v["concat"][0].get<std::string>(), v["concat"][1].get<std::string>());
    if (kind == 'a' && v.is_string()) parts.local_addresses[v.get<std::string>()] = element_comment(e);
  }
}

core::Result<std::optional<TableView>> read_table() {
  auto listed = run_nft("list table " + table_ref(), true);
  if (!listed.ok) {
    // Absent, or a real failure? Ask for the list of tables.
    auto tables = run_nft("list tables", true);
    if (!tables.ok) return core::Error::make("Failed to list nftables tables: " + tables.error);
    try {
      const auto doc = nlohmann::json::parse(tables.output);
      for (const auto& item : doc.at("nftables"))
        if (item.contains("table") && item["table"].value("family", "") == "inet" &&
            item["table"].value("name", "") == kFilterTable)
          return core::Error::make("Failed to list the table " + table_ref() + ": " + listed.error);
    } catch (const nlohmann::json::exception& e) {
      return core::Error::make(std::string("Failed to read the list of nftables tables: ") + e.what());
    }
    return std::optional<TableView>{};
  }
  TableView view;
  bool input_hooked = false, forward_hooked = false;
  std::set<std::string> hook_chains;
  try {
    const auto doc = nlohmann::json::parse(listed.output);
    for (const auto& item : doc.at("nftables")) {
      if (item.contains("chain")) {
        const auto& chain = item["chain"];
        const std::string name = chain.value("name", "");
        if ((name == "input" || name == "forward") && chain.value("hook", "") == name) hook_chains.insert(name);
        if (name == "prerouting" && chain.value("hook", "") == name) view.prerouting = true;
        continue;
      }
      if (item.contains("rule")) {
        const auto& rule = item["rule"];
        const std::string chain = rule.value("chain", "");
        const std::string dump = rule.contains("expr") ? rule["expr"].dump() : std::string();
        if (chain == "guard") collect_set_refs(dump, view.guarded);
        if (chain == "prerouting") collect_set_refs(dump, view.checked);
        const bool jumps = dump.find("\"jump\"") != std::string::npos && dump.find("\"guard\"") != std::string::npos;
        if (chain == "input" && jumps) input_hooked = true;
        if (chain == "forward" && jumps) forward_hooked = true;
        continue;
      }
      if (!item.contains("set")) continue;
      const auto& set = item["set"];
      const std::string name = set.value("name", "");
      if (auto owner = owner_of_part(name)) {
        read_part(set, name[0], view.parts[*owner]);
        continue;
      }
      if (!is_filter_set_name(name)) continue;
      auto& elements = view.sets[name];
      if (!set.contains("elem")) continue;
      for (const auto& e : set["elem"])
        if (const auto& v = element_value(e); v.is_string()) elements.push_back(v.get<std::string>());
      std::sort(elements.begin(), elements.end());
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Error::make("Failed to read the table " + table_ref() + ": " + e.what());
  }
  view.hooks = input_hooked && forward_hooked && hook_chains.size() == 2;
  return std::optional<TableView>(std::move(view));
}

SetMap sets_of(const std::optional<TableView>& view) { return view ? view->sets : SetMap{}; }

// The declarations of a deployment's other sets; adding one that is there
// changes nothing.
std::string parts_text(const std::string& set) {
  const std::string t = table_ref();
  return "add set " + t + " " + part_name(set, 'r') + " { type ifname; }\n" +
         "add set " + t + " " + part_name(set, 's') + " { type ifname . ipv4_addr; }\n" +
         "add set " + t + " " + part_name(set, 'a') + " { type ipv4_addr; }\n";
}

// The chains, whole, with the rules of each of `sets` (whose own sets must
// be there or come before): one transaction, so no packet ever meets a
// half-written chain.
std::string chains_text(const std::vector<std::string>& sets) {
  const std::string t = table_ref();
  std::string text = "add table " + t + "\n";
  text += "add chain " + t + " guard\n";
  text += "add chain " + t + " input { type filter hook input priority filter; policy accept; }\n";
  text += "add chain " + t + " forward { type filter hook forward priority filter; policy accept; }\n";
  // Before connection tracking: a forged packet leaves no trace there.
  text += "add chain " + t + " prerouting { type filter hook prerouting priority raw; policy accept; }\n";
  for (const auto& set : sets) text += parts_text(set);
  text += "flush chain " + t + " guard\n";
  text += "add rule " + t + " guard iifname \"lo\" accept\n";
  text += "add rule " + t + " guard ct state established,related accept\n";
  for (const auto& set : sets) {
    text += "add rule " + t + " guard iifname @" + set + " oifname @" + set + " accept\n";
    text += "add rule " + t + " guard iifname @" + set + " ip daddr @" + part_name(set, 'a') + " accept\n";
  }
  text += "add rule " + t + " guard drop\n";
  text += "flush chain " + t + " prerouting\n";
  for (const auto& set : sets)
    text += "add rule " + t + " prerouting iifname . ip saddr @" + part_name(set, 's') + " accept\n";
  for (const auto& set : sets) text += "add rule " + t + " prerouting iifname @" + part_name(set, 'r') + " drop\n";
  for (const char* hook : {"input", "forward"}) {
    text += "flush chain " + t + " " + hook + "\n";
    text += "add rule " + t + " " + hook + " ip daddr " + kOverlayRange + " jump guard\n";
  }
  return text;
}

std::string set_text(const std::string& set, const std::string& deployment) {
  const std::string comment = is_plain_label(deployment) ? " comment \"deployment " + deployment + "\";" : "";
  return "add set " + table_ref() + " " + set + " { type ifname;" + comment + " }\n";
}

// "add element" lines for what `admissions` let in that `view` lacks, and
// what that was (one line per set that gains some).
struct Additions {
  std::string text;
  std::vector<std::string> said;
};

std::string plural(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

core::Result<Additions> additions(const std::string& set, const std::vector<Admission>& admissions,
                                  const std::vector<std::string>& names, const Parts& parts) {
  std::vector<std::string> absent_names, absent_replicas, absent_sources, absent_locals;
  for (const auto& a : admissions) {
    if (!is_interface_name(a.interface))
      return core::Error::make("Failed to admit " + a.interface + " to the packet filter: not an interface name");
    for (const auto& source : a.sources)
      if (!is_ipv4(source))
        return core::Error::make("Failed to admit " + a.interface + " to the packet filter: " + source +
                                 " is no IPv4 address");
    if (!a.local.empty() && !is_ipv4(a.local))
      return core::Error::make("Failed to admit " + a.interface + " to the packet filter: " + a.local +
                               " is no IPv4 address");
    if (std::find(names.begin(), names.end(), a.interface) == names.end() &&
        std::find(absent_names.begin(), absent_names.end(), a.interface) == absent_names.end())
      absent_names.push_back(a.interface);
    if (!a.sources.empty() && !parts.replica_names.contains(a.interface)) absent_replicas.push_back(a.interface);
    for (const auto& source : a.sources)
      if (!parts.source_pairs.contains({a.interface, source}))
        absent_sources.push_back("\"" + a.interface + "\" . " + source);
    if (!a.local.empty() && !parts.local_addresses.contains(a.local))
      absent_locals.push_back(a.local + " comment \"" + a.interface + "\"");
  }
  Additions out;
  auto add = [&](const std::string& name, const std::vector<std::string>& elements, bool quote) {
    if (elements.empty()) return;
    out.text += "add element " + table_ref() + " " + name + " {";
    for (std::size_t i = 0; i < elements.size(); ++i)
      out.text += std::string(i ? ", " : " ") + (quote ? "\"" + elements[i] + "\"" : elements[i]);
    out.text += " }\n";
  };
  add(set, absent_names, true);
  add(part_name(set, 'r'), absent_replicas, true);
  add(part_name(set, 's'), absent_sources, false);
  add(part_name(set, 'a'), absent_locals, false);
  if (!absent_names.empty()) out.said.push_back(plural(absent_names.size(), "interface", "interfaces") + " of set " + set);
  if (!absent_replicas.empty())
    out.said.push_back(plural(absent_replicas.size(), "replica interface", "replica interfaces") + " of set " +
                       part_name(set, 'r'));
  if (!absent_sources.empty())
    out.said.push_back(plural(absent_sources.size(), "source address", "source addresses") + " of set " +
                       part_name(set, 's'));
  if (!absent_locals.empty())
    out.said.push_back(plural(absent_locals.size(), "address", "addresses") + " of set " + part_name(set, 'a'));
  return out;
}

// "delete element" lines for everything of `interface` in the deployment's
// sets.
std::string removals(const std::string& set, const std::string& interface, const TableView& view) {
  std::string text;
  const std::string t = table_ref();
  if (auto it = view.sets.find(set); it != view.sets.end())
    if (std::find(it->second.begin(), it->second.end(), interface) != it->second.end())
      text += "delete element " + t + " " + set + " { \"" + interface + "\" }\n";
  auto parts = view.parts.find(set);
  if (parts == view.parts.end()) return text;
  if (parts->second.replica_names.contains(interface))
    text += "delete element " + t + " " + part_name(set, 'r') + " { \"" + interface + "\" }\n";
  for (const auto& [name, address] : parts->second.source_pairs)
    if (name == interface)
      text += "delete element " + t + " " + part_name(set, 's') + " { \"" + name + "\" . " + address + " }\n";
  for (const auto& [address, holder] : parts->second.local_addresses)
    if (holder == interface) text += "delete element " + t + " " + part_name(set, 'a') + " { " + address + " }\n";
  return text;
}

}  // namespace

std::string filter_set_name(const std::string& deployment, const std::filesystem::path& state_dir) {
  const auto holder = AddressHolder::of(deployment, state_dir);
  return "d_" + core::sha256_hex(holder.deployment + "\n" + holder.state_dir.string()).substr(0, kSetHashDigits);
}

bool is_filter_set_name(const std::string& name) {
  if (name.size() != 2 + kSetHashDigits || name.rfind("d_", 0) != 0) return false;
  return std::all_of(name.begin() + 2, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PacketFilter::PacketFilter() : PacketFilter(core::host_run_dir()) {}

core::Result<core::FileLock> PacketFilter::take_lock() const {
  KORVAN_TRY(core::ensure_trusted_dir(run_dir_, 0755));
  return core::FileLock::take(run_dir_ / "filter.lock");
}

PacketFilter::PacketFilter(std::filesystem::path run_dir)
    : run_dir_(run_dir), host_(std::move(run_dir), [](const std::string& commands, std::string* json) {
        auto ran = run_nft(commands, json != nullptr);
        if (json) *json = std::move(ran.output);
        return ran.ok;
      }) {}

void PacketFilter::before_new_chain(std::function<core::Status(const std::string&)> hook) {
  before_chain_ = std::move(hook);
}

core::Status PacketFilter::add_set(const std::string& set, const std::string& deployment) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  auto lock = KORVAN_TRY(take_lock());
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to set up the packet filter");
  SetMap all = sets_of(*table);
  all.try_emplace(set);
  std::vector<std::string> sets;
  for (const auto& [name, _] : all) sets.push_back(name);

  // The sets before the rules that name them.
  std::string text = "add table " + table_ref() + "\n";
  text += set_text(set, deployment);
  text += chains_text(sets);
  auto made = run_nft(text, false);
  if (!made.ok) return core::Error::make("Failed to set up the packet filter: " + made.error);
  auto synced = host_.sync(all, before_chain_);
  (void)lock;
  if (!synced) return std::move(synced).error().with_context("Failed to set up the packet filter");
  return core::ok();
}

core::Status PacketFilter::remove_set(const std::string& set) {
  if (!is_filter_set_name(set)) return core::ok();  // nothing of ours could have that name
  auto lock = KORVAN_TRY(take_lock());
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to remove a deployment from the packet filter");
  SetMap rest = sets_of(*table);
  const bool had = rest.erase(set) > 0;
  if (*table) {
    std::vector<std::string> names;
    for (const auto& [name, _] : rest) names.push_back(name);
    // The rules naming the sets go before the sets, in the same transaction.
    std::string text;
    if (names.empty()) {
      text = "delete table " + table_ref() + "\n";
    } else {
      text = chains_text(names);
      if (had) text += "delete set " + table_ref() + " " + set + "\n";
      if (auto parts = (**table).parts.find(set); parts != (**table).parts.end()) {
        if (parts->second.replicas) text += "delete set " + table_ref() + " " + part_name(set, 'r') + "\n";
        if (parts->second.sources) text += "delete set " + table_ref() + " " + part_name(set, 's') + "\n";
        if (parts->second.locals) text += "delete set " + table_ref() + " " + part_name(set, 'a') + "\n";
      }
    }
    auto removed = run_nft(text, false);
    if (!removed.ok)
      return core::Error::make("Failed to remove a deployment from the packet filter: " + removed.error);
  }
  // The iptables chains lose the set's names, and go with the last set.
  host_.forget_served(set);
  auto synced = host_.sync(rest, nullptr);
  // Only a table that was there tells that no deployment is left: after a
  // flush, forwarding stays on behind its DROP policy for the others.
  if (*table && rest.empty()) host_.put_back_forwarding();
  (void)lock;
  if (!synced) return std::move(synced).error().with_context("Failed to remove a deployment from the packet filter");
  return core::ok();
}

core::Status PacketFilter::admit(const std::string& set, const std::string& interface) {
  return admit(set, Admission{interface, {}, {}});
}

core::Status PacketFilter::admit(const std::string& set, const Admission& admission) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  const std::string what = "Failed to admit " + admission.interface + " to the packet filter";
  // Everything is written, whether there or not: adding what is there
  // changes nothing, and one transaction fails whole on a missing set.
  auto text = additions(set, {admission}, {}, Parts{});
  if (!text) return std::move(text).error();
  auto lock = KORVAN_TRY(take_lock());
  auto added = run_nft(text->text, false);
  if (!added.ok) return core::Error::make(what + ": " + added.error);
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  auto synced = host_.sync(sets_of(*table), before_chain_);
  (void)lock;
  if (!synced) return std::move(synced).error().with_context(what);
  return core::ok();
}

core::Status PacketFilter::withdraw(const std::string& set, const std::string& interface) {
  // A name that cannot be in the set is not there.
  if (!is_filter_set_name(set) || !is_interface_name(interface)) return core::ok();
  auto lock = KORVAN_TRY(take_lock());
  const std::string what = "Failed to withdraw " + interface + " from the packet filter";
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  // Only a table that is there has names to take out or mirror: without one
  // the chains are left for the deployment's restore or its removal.
  if (!*table) return core::ok();
  if (const std::string text = removals(set, interface, **table); !text.empty()) {
    auto deleted = run_nft(text, false);
    if (!deleted.ok) {
      // Someone else took it meanwhile (a reload)? Then it is gone anyway.
      table = read_table();
      if (!table) return std::move(table).error().with_context(what);
      if (*table && !removals(set, interface, **table).empty()) return core::Error::make(what + ": " + deleted.error);
      if (!*table) return core::ok();
    }
  }
  table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  if (!*table) return core::ok();
  auto synced = host_.sync((**table).sets, nullptr);
  (void)lock;
  if (!synced) return std::move(synced).error().with_context(what);
  return core::ok();
}

core::Result<std::vector<std::string>> PacketFilter::sets() {
  auto table = KORVAN_TRY(read_table());
  std::vector<std::string> out;
  if (table)
    for (const auto& [name, _] : table->sets) out.push_back(name);
  return out;
}

core::Result<std::vector<std::string>> PacketFilter::admitted(const std::string& set) {
  auto table = KORVAN_TRY(read_table());
  if (!table || !table->sets.contains(set)) return std::vector<std::string>{};
  return table->sets.at(set);
}

core::Result<std::vector<Admission>> PacketFilter::admissions(const std::string& set) {
  auto table = KORVAN_TRY(read_table());
  std::vector<Admission> out;
  if (!table || !table->sets.contains(set)) return out;
  const Parts parts = table->parts.contains(set) ? table->parts.at(set) : Parts{};
  for (const auto& name : table->sets.at(set)) {
    Admission a{name, {}, {}};
    for (const auto& [interface, address] : parts.source_pairs)
      if (interface == name) a.sources.push_back(address);
    std::sort(a.sources.begin(), a.sources.end());
    for (const auto& [address, holder] : parts.local_addresses)
      if (holder == name) a.local = address;
    out.push_back(std::move(a));
  }
  return out;
}

core::Result<std::vector<std::string>> PacketFilter::iptables_chains() { return host_.chains(); }

core::Status PacketFilter::serve(const std::string& set, const Served& served) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  auto lock = KORVAN_TRY(take_lock());
  const std::string what = "Failed to open the overlay's services in the host's firewall";
  if (auto written = host_.serve(set, served); !written) return std::move(written).error().with_context(what);
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  auto synced = host_.sync(sets_of(*table), before_chain_);
  (void)lock;
  if (!synced) return std::move(synced).error().with_context(what);
  return core::ok();
}

core::Result<bool> PacketFilter::enable_forwarding() {
  auto lock = KORVAN_TRY(take_lock());
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to enable IPv4 forwarding");
  auto changed = host_.enable_forwarding(sets_of(*table), before_chain_);
  (void)lock;
  return changed;
}

core::Result<std::vector<ForeignDrop>> PacketFilter::foreign_drops() {
  auto listed = run_nft("list ruleset", true);
  if (!listed.ok) return core::Error::make("Failed to list the nftables ruleset: " + listed.error);
  // On an iptables-nft host the iptables filter table is "ip filter", and
  // korvan keeps its own chains there where it drops.
  return foreign_drops_in(listed.output, host_.iptables_is_nft());
}

core::Result<std::vector<std::string>> PacketFilter::restore(const std::string& set, const std::string& deployment,
                                                             const std::vector<Admission>& admissions) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  auto lock = KORVAN_TRY(take_lock());
  const std::string what = "Failed to restore the packet filter";
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  std::vector<std::string> missing;
  SetMap all = sets_of(*table);
  const bool had_set = all.contains(set);
  const Parts parts = *table && (**table).parts.contains(set) ? (**table).parts.at(set) : Parts{};
  if (!*table) {
    missing.push_back("table " + table_ref());
  } else {
    const auto& view = **table;
    if (!view.hooks) missing.push_back("chains input and forward of table " + table_ref());
    if (!view.prerouting) missing.push_back("chain prerouting of table " + table_ref());
    if (had_set) {
      for (const auto& [kind, there] :
           {std::pair{'r', parts.replicas}, std::pair{'s', parts.sources}, std::pair{'a', parts.locals}})
        if (!there) missing.push_back("set " + part_name(set, kind));
      if (!view.guarded.contains(set) || !view.guarded.contains(part_name(set, 'a')) ||
          !view.checked.contains(part_name(set, 's')) || !view.checked.contains(part_name(set, 'r')))
        missing.push_back("the rule of set " + set);
    }
  }
  if (!had_set) missing.push_back("set " + set);
  std::string text;
  if (!missing.empty()) {
    all.try_emplace(set);
    std::vector<std::string> names;
    for (const auto& [name, _] : all) names.push_back(name);
    text += "add table " + table_ref() + "\n";
    text += set_text(set, deployment);
    text += chains_text(names);
  }
  // What cannot be written is left out, as it could never have been let in.
  std::vector<Admission> valid;
  for (const auto& a : admissions)
    if (additions(set, {a}, {}, Parts{})) valid.push_back(a);
  auto added = additions(set, valid, all[set], parts);
  if (!added) return std::move(added).error().with_context(what);
  text += added->text;
  missing.insert(missing.end(), added->said.begin(), added->said.end());
  for (const auto& a : valid)
    if (std::find(all[set].begin(), all[set].end(), a.interface) == all[set].end()) all[set].push_back(a.interface);
  if (!text.empty()) {
    auto made = run_nft(text, false);
    if (!made.ok) return core::Error::make(what + ": " + made.error);
  }
  // A reload that reset the FORWARD policy korvan set opens the host's
  // routing to everyone: the policy first, then the chains.
  for (auto& r : host_.restore_forward_policy()) missing.push_back(std::move(r));
  auto synced = host_.sync(all, before_chain_);
  (void)lock;
  if (!synced) return std::move(synced).error().with_context(what);
  missing.insert(missing.end(), synced->begin(), synced->end());
  return missing;
}

}  // namespace korvan::overlay
