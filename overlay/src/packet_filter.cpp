#include "overlay/src/packet_filter.hpp"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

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

// The table's deployment sets and their elements; nothing when there is no
// table.
using SetMap = std::map<std::string, std::vector<std::string>>;

// What the table holds: its sets, which of them the guard chain accepts,
// and whether both hooks lead to the guard.
struct TableView {
  SetMap sets;
  std::set<std::string> guarded;
  bool hooks = false;
};

// The set names a rule's expression names ("@d_…").
void collect_set_refs(const std::string& dump, std::set<std::string>& out) {
  for (std::size_t at = dump.find("\"@d_"); at != std::string::npos; at = dump.find("\"@d_", at + 1)) {
    const std::string name = dump.substr(at + 2, 2 + kSetHashDigits);
    if (is_filter_set_name(name)) out.insert(name);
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
        continue;
      }
      if (item.contains("rule")) {
        const auto& rule = item["rule"];
        const std::string chain = rule.value("chain", "");
        const std::string dump = rule.contains("expr") ? rule["expr"].dump() : std::string();
        if (chain == "guard") collect_set_refs(dump, view.guarded);
        const bool jumps = dump.find("\"jump\"") != std::string::npos && dump.find("\"guard\"") != std::string::npos;
        if (chain == "input" && jumps) input_hooked = true;
        if (chain == "forward" && jumps) forward_hooked = true;
        continue;
      }
      if (!item.contains("set")) continue;
      const auto& set = item["set"];
      const std::string name = set.value("name", "");
      if (!is_filter_set_name(name)) continue;
      auto& elements = view.sets[name];
      if (!set.contains("elem")) continue;
      for (const auto& e : set["elem"]) {
        if (e.is_string()) elements.push_back(e.get<std::string>());
        else if (e.is_object() && e.contains("elem") && e["elem"].contains("val") && e["elem"]["val"].is_string())
          elements.push_back(e["elem"]["val"].get<std::string>());
      }
      std::sort(elements.begin(), elements.end());
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Error::make("Failed to read the table " + table_ref() + ": " + e.what());
  }
  view.hooks = input_hooked && forward_hooked && hook_chains.size() == 2;
  return std::optional<TableView>(std::move(view));
}

SetMap sets_of(const std::optional<TableView>& view) { return view ? view->sets : SetMap{}; }

// The chains, whole, with a rule for each of `sets`: one transaction, so no
// packet ever meets a half-written guard.
std::string chains_text(const std::vector<std::string>& sets) {
  const std::string t = table_ref();
  std::string text = "add table " + t + "\n";
  text += "add chain " + t + " guard\n";
  text += "add chain " + t + " input { type filter hook input priority filter; policy accept; }\n";
  text += "add chain " + t + " forward { type filter hook forward priority filter; policy accept; }\n";
  text += "flush chain " + t + " guard\n";
  text += "add rule " + t + " guard iifname \"lo\" accept\n";
  text += "add rule " + t + " guard ct state established,related accept\n";
  for (const auto& set : sets) text += "add rule " + t + " guard iifname @" + set + " accept\n";
  text += "add rule " + t + " guard drop\n";
  for (const char* hook : {"input", "forward"}) {
    text += "flush chain " + t + " " + hook + "\n";
    text += "add rule " + t + " " + hook + " ip daddr " + kOverlayRange + " jump guard\n";
  }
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

  const std::string comment = is_plain_label(deployment) ? " comment \"deployment " + deployment + "\";" : "";
  // The set before the rules that name it.
  std::string text = "add table " + table_ref() + "\n";
  text += "add set " + table_ref() + " " + set + " { type ifname;" + comment + " }\n";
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
    // The rule naming the set goes before the set, in the same transaction.
    std::string text = names.empty() ? "delete table " + table_ref() + "\n"
                                     : chains_text(names) + (had ? "delete set " + table_ref() + " " + set + "\n"
                                                                 : std::string());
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
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  if (!is_interface_name(interface))
    return core::Error::make("Failed to admit " + interface + " to the packet filter: not an interface name");
  auto lock = KORVAN_TRY(take_lock());
  const std::string what = "Failed to admit " + interface + " to the packet filter";
  auto added = run_nft("add element " + table_ref() + " " + set + " { \"" + interface + "\" }\n", false);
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
  auto deleted = run_nft("delete element " + table_ref() + " " + set + " { \"" + interface + "\" }\n", false);
  // Failed because it was not there (no table, no set, no element)?
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  if (!deleted.ok && *table && (**table).sets.contains(set)) {
    const auto& elements = (**table).sets.at(set);
    if (std::find(elements.begin(), elements.end(), interface) != elements.end())
      return core::Error::make(what + ": " + deleted.error);
  }
  // Only a table that is there has names to mirror: without one the
  // chains are left for the deployment's restore or its removal.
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
                                                             const std::vector<std::string>& interfaces) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  auto lock = KORVAN_TRY(take_lock());
  const std::string what = "Failed to restore the packet filter";
  auto table = read_table();
  if (!table) return std::move(table).error().with_context(what);
  std::vector<std::string> missing;
  SetMap all = sets_of(*table);
  const bool had_set = all.contains(set);
  if (!*table) missing.push_back("table " + table_ref());
  else if (!(**table).hooks) missing.push_back("chains input and forward of table " + table_ref());
  if (!had_set) missing.push_back("set " + set);
  else if (!(**table).guarded.contains(set)) missing.push_back("the rule of set " + set);
  std::string text;
  if (!missing.empty()) {
    all.try_emplace(set);
    std::vector<std::string> names;
    for (const auto& [name, _] : all) names.push_back(name);
    const std::string comment = is_plain_label(deployment) ? " comment \"deployment " + deployment + "\";" : "";
    text += "add table " + table_ref() + "\n";
    text += "add set " + table_ref() + " " + set + " { type ifname;" + comment + " }\n";
    text += chains_text(names);
  }
  auto& elements = all[set];
  std::vector<std::string> absent;
  for (const auto& name : interfaces)
    if (is_interface_name(name) && std::find(elements.begin(), elements.end(), name) == elements.end())
      absent.push_back(name);
  if (!absent.empty()) {
    text += "add element " + table_ref() + " " + set + " {";
    for (std::size_t i = 0; i < absent.size(); ++i) text += (i ? ", \"" : " \"") + absent[i] + "\"";
    text += " }\n";
    missing.push_back(std::to_string(absent.size()) + (absent.size() == 1 ? " interface" : " interfaces") +
                      " of set " + set);
    elements.insert(elements.end(), absent.begin(), absent.end());
  }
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
