#include "overlay/src/packet_filter.hpp"

#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "core/src/file_lock.hpp"
#include "core/src/host_run_dir.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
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

core::Result<std::optional<SetMap>> read_table() {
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
    return std::optional<SetMap>{};
  }
  SetMap sets;
  try {
    const auto doc = nlohmann::json::parse(listed.output);
    for (const auto& item : doc.at("nftables")) {
      if (!item.contains("set")) continue;
      const auto& set = item["set"];
      const std::string name = set.value("name", "");
      if (!is_filter_set_name(name)) continue;
      auto& elements = sets[name];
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
  return std::optional<SetMap>(std::move(sets));
}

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

PacketFilter::PacketFilter(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}

core::Status PacketFilter::add_set(const std::string& set, const std::string& deployment) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  auto lock = KORVAN_TRY(take_lock());
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to set up the packet filter");
  std::vector<std::string> sets;
  if (*table)
    for (const auto& [name, _] : **table) sets.push_back(name);
  if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
  std::sort(sets.begin(), sets.end());

  const std::string comment = is_plain_label(deployment) ? " comment \"deployment " + deployment + "\";" : "";
  // The set before the rules that name it.
  std::string text = "add table " + table_ref() + "\n";
  text += "add set " + table_ref() + " " + set + " { type ifname;" + comment + " }\n";
  text += chains_text(sets);
  auto made = run_nft(text, false);
  (void)lock;
  if (!made.ok) return core::Error::make("Failed to set up the packet filter: " + made.error);
  return core::ok();
}

core::Status PacketFilter::remove_set(const std::string& set) {
  if (!is_filter_set_name(set)) return core::ok();  // nothing of ours could have that name
  auto lock = KORVAN_TRY(take_lock());
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to remove a deployment from the packet filter");
  if (!*table) return core::ok();
  std::vector<std::string> rest;
  for (const auto& [name, _] : **table)
    if (name != set) rest.push_back(name);
  // The rule naming the set goes before the set, in the same transaction.
  std::string text = rest.empty() ? "delete table " + table_ref() + "\n"
                                  : chains_text(rest) + ((**table).contains(set)
                                                              ? "delete set " + table_ref() + " " + set + "\n"
                                                              : std::string());
  auto removed = run_nft(text, false);
  (void)lock;
  if (!removed.ok) return core::Error::make("Failed to remove a deployment from the packet filter: " + removed.error);
  return core::ok();
}

core::Status PacketFilter::admit(const std::string& set, const std::string& interface) {
  if (!is_filter_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  if (!is_interface_name(interface))
    return core::Error::make("Failed to admit " + interface + " to the packet filter: not an interface name");
  auto added = run_nft("add element " + table_ref() + " " + set + " { \"" + interface + "\" }\n", false);
  if (!added.ok) return core::Error::make("Failed to admit " + interface + " to the packet filter: " + added.error);
  return core::ok();
}

core::Status PacketFilter::withdraw(const std::string& set, const std::string& interface) {
  // A name that cannot be in the set is not there.
  if (!is_filter_set_name(set) || !is_interface_name(interface)) return core::ok();
  auto deleted = run_nft("delete element " + table_ref() + " " + set + " { \"" + interface + "\" }\n", false);
  if (deleted.ok) return core::ok();
  // Failed because it was not there (no table, no set, no element)?
  auto table = read_table();
  if (!table) return std::move(table).error().with_context("Failed to withdraw " + interface + " from the packet filter");
  if (!*table || !(**table).contains(set)) return core::ok();
  const auto& elements = (**table).at(set);
  if (std::find(elements.begin(), elements.end(), interface) == elements.end()) return core::ok();
  return core::Error::make("Failed to withdraw " + interface + " from the packet filter: " + deleted.error);
}

core::Result<std::vector<std::string>> PacketFilter::sets() {
  auto table = KORVAN_TRY(read_table());
  std::vector<std::string> out;
  if (table)
    for (const auto& [name, _] : *table) out.push_back(name);
  return out;
}

core::Result<std::vector<std::string>> PacketFilter::admitted(const std::string& set) {
  auto table = KORVAN_TRY(read_table());
  if (!table || !table->contains(set)) return std::vector<std::string>{};
  return table->at(set);
}

}  // namespace korvan::overlay
