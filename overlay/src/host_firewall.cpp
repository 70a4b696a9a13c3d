#include "overlay/src/host_firewall.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "core/src/file_write.hpp"
#include "core/src/process.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"

namespace korvan::overlay {

namespace {

constexpr std::string_view kTarget = "korvan_overlay::host_firewall";
constexpr const char* kForwardChain = "KORVAN-FORWARD";
constexpr const char* kInputChain = "KORVAN-INPUT";
constexpr const char* kForwardingFile = "forwarding";
constexpr const char* kServedDir = "filter-served";
constexpr const char* kIpForward = "/proc/sys/net/ipv4/ip_forward";
constexpr std::size_t kMaxInterfaceName = 15;
constexpr int kMaxJumpDepth = 16;

// Names korvan gives its interfaces, one of each kind, to try a chain's
// interface matches on.
const std::vector<std::string> kSampleNames = {"veth-123456", "kv-abc-global", "kv-0123456789-s", "vk-0123456789ab"};
constexpr const char* kNamePatterns = "{ \"kv-*\", \"veth-*\", \"vk-*\" }";

bool is_interface_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

bool is_set_name(const std::string& name) {
  return name.size() > 2 && name.size() <= 40 && name.rfind("d_", 0) == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// ---- `iptables -S` ------------------------------------------------------

// The words of one line, a quoted word (a comment) as one.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) word += line[++i];
      else if (c == '"') quoted = false;
      else word += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) out.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(std::move(word));
  return out;
}

struct Listing {
  std::map<std::string, std::string> policies;                     // base chain → policy
  std::set<std::string> chains;                                     // user chains
  std::map<std::string, std::vector<std::vector<std::string>>> rules;  // chain → its rules' words
};

Listing parse_listing(const std::string& text) {
  Listing l;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto w = words_of(line);
    if (w.size() >= 3 && w[0] == "-P") l.policies[w[1]] = w[2];
    else if (w.size() >= 2 && w[0] == "-N") l.chains.insert(w[1]);
    else if (w.size() >= 2 && w[0] == "-A") l.rules[w[1]].push_back(w);
  }
  return l;
}

// The target of a rule's -j or -g; empty without one.
std::string target_of(const std::vector<std::string>& words) {
  for (std::size_t i = 2; i + 1 < words.size(); ++i)
    if (words[i] == "-j" || words[i] == "-g" || words[i] == "--jump" || words[i] == "--goto") return words[i + 1];
  return "";
}

bool chain_drops(const Listing& l, const std::string& chain, std::set<std::string>& seen) {
  if (!seen.insert(chain).second) return false;
  if (auto p = l.policies.find(chain); p != l.policies.end() && p->second == "DROP") return true;
  auto r = l.rules.find(chain);
  if (r == l.rules.end()) return false;
  for (const auto& words : r->second) {
    const std::string target = target_of(words);
    if (target == "DROP" || target == "REJECT") return true;
    if (target == kForwardChain || target == kInputChain) continue;
    if (l.chains.contains(target) && chain_drops(l, target, seen)) return true;
  }
  return false;
}

// ---- `nft -j list ruleset` ----------------------------------------------

using nlohmann::json;

enum class Tri { No, Maybe, Yes };

// A packet of korvan's: arriving on one of its interfaces, or (forwarded)
// leaving through one; a new connection, nothing else known.
struct Probe {
  bool in_known = false;   // iif is korvan's
  bool out_known = false;  // oif is korvan's
};

bool glob_matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == name;
}

std::vector<std::string> strings_of(const json& right) {
  std::vector<std::string> out;
  auto take = [&](const json& v) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  };
  if (right.is_object() && right.contains("set") && right["set"].is_array()) {
    for (const auto& v : right["set"]) take(v);
  } else {
    take(right);
  }
  return out;
}

// Whether one "match" expression holds for the probe.
Tri match_holds(const json& match, const Probe& probe) {
  const std::string op = match.value("op", "==");
  const json& left = match.contains("left") ? match["left"] : json();
  const json& right = match.contains("right") ? match["right"] : json();
  const bool negated = op == "!=";
  if (op != "==" && op != "!=" && op != "in") return Tri::Maybe;
  auto decide = [&](bool hit) { return (hit != negated) ? Tri::Yes : Tri::No; };
  if (left.is_object() && left.contains("meta") && left["meta"].is_object()) {
    const std::string key = left["meta"].value("key", "");
    const bool in_side = key == "iifname" || key == "iif";
    const bool out_side = key == "oifname" || key == "oif";
    if ((in_side && probe.in_known) || (out_side && probe.out_known)) {
      bool hit = false;
      for (const auto& pattern : strings_of(right))
        for (const auto& name : kSampleNames)
          if (glob_matches(pattern, name)) hit = true;
      return decide(hit);
    }
    return Tri::Maybe;
  }
  if (left.is_object() && left.contains("ct") && left["ct"].is_object() && left["ct"].value("key", "") == "state") {
    const auto states = strings_of(right);
    return decide(std::find(states.begin(), states.end(), "new") != states.end());
  }
  return Tri::Maybe;
}

enum class Outcome { Accept, Drop, Continue, Return };

struct Evaluation {
  Outcome outcome = Outcome::Continue;
  std::string what;  // of a drop
};

class TableWalk {
 public:
  using Rules = std::map<std::string, std::vector<json>>;  // chain → its rules' "expr" and handle
  explicit TableWalk(const Rules& rules) : rules_(rules) {}

  // What becomes of the probe in `chain`. Certain accepts only: a rule
  // whose every match holds for certain; a drop whose matches may hold.
  Evaluation run(const std::string& chain, const Probe& probe, int depth) const {
    if (depth > kMaxJumpDepth) return {};
    auto found = rules_.find(chain);
    if (found == rules_.end()) return {};
    for (const auto& rule : found->second) {
      if (!rule.contains("expr") || !rule["expr"].is_array()) continue;
      Tri holds = Tri::Yes;
      for (const auto& e : rule["expr"]) {
        if (!e.is_object() || !e.contains("match")) continue;
        const Tri m = match_holds(e["match"], probe);
        if (m == Tri::No) holds = Tri::No;
        else if (m == Tri::Maybe && holds == Tri::Yes) holds = Tri::Maybe;
      }
      if (holds == Tri::No) continue;
      const bool certain = holds == Tri::Yes;
      for (const auto& e : rule["expr"]) {
        if (!e.is_object()) continue;
        const std::string handle = rule.contains("handle") ? rule["handle"].dump() : "?";
        if (e.contains("accept")) {
          if (certain) return {Outcome::Accept, ""};
        } else if (e.contains("drop") || e.contains("reject")) {
          return {Outcome::Drop, std::string(e.contains("drop") ? "drop" : "reject") + " in chain " + chain +
                                     " (handle " + handle + ")"};
        } else if (e.contains("return")) {
          if (certain) return {Outcome::Return, ""};
        } else if (e.contains("jump") || e.contains("goto")) {
          const bool go = e.contains("goto");
          const json& v = go ? e["goto"] : e["jump"];
          if (!v.is_object() || !v.contains("target") || !v["target"].is_string()) continue;
          auto inner = run(v["target"].get<std::string>(), probe, depth + 1);
          if (inner.outcome == Outcome::Drop) return inner;
          if (inner.outcome == Outcome::Accept && certain) return inner;
          if (go && certain) return {Outcome::Return, ""};
        }
      }
    }
    return {};
  }

 private:
  const Rules& rules_;
};

std::string firewalld_advice() {
  return "firewall-cmd --permanent --zone=trusted --add-interface=kv-+ --add-interface=veth-+ "
         "--add-interface=vk-+ && firewall-cmd --reload";
}

// ---- the iptables programs ----------------------------------------------

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

core::Result<core::ProcessOutput> run(std::vector<std::string> argv, std::string input = {}) {
  core::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.timeout = std::chrono::seconds(30);
  if (!input.empty()) {
    opts.in = core::Stdio::pipe();
    opts.input = std::move(input);
  }
  return core::run_process_sync(opts);
}

// One iptables back-end: the program that lists and sets, the one that
// restores, and how its chains are named on a record ("" for `iptables`).
struct Backend {
  std::string program, restore, label;
  std::string chain_name(const std::string& chain) const {
    return label.empty() ? chain : chain + " (" + label + ")";
  }
};

// What one back-end's filter table holds, as far as korvan cares.
struct TableView {
  struct Base {
    const char* name;   // FORWARD / INPUT
    const char* mine;   // korvan's chain jumped to from it
    bool drops = false;
    bool exists = false;  // korvan's chain
    int jumps = 0;        // rules in the base chain that jump to korvan's
    std::vector<std::string> rules;  // korvan's chain's rules, as -S prints them
  };
  Base bases[2] = {{"FORWARD", kForwardChain}, {"INPUT", kInputChain}};
  std::string forward_policy;
  bool legacy_beside = false;  // "# Warning: iptables-legacy tables present"
};

core::Result<TableView> read_table(const Backend& b) {
  auto listed = run({b.program, "-w", "5", "-t", "filter", "-S"});
  if (!listed) return std::move(listed).error().with_context("Failed to run " + b.program);
  if (!listed->success())
    return core::Error::make("Failed to list the iptables filter table (" + b.program + "): " + listed->describe());
  TableView view;
  view.legacy_beside = (listed->out + listed->err).find("iptables-legacy tables present") != std::string::npos;
  const Listing l = parse_listing(listed->out);
  if (auto p = l.policies.find("FORWARD"); p != l.policies.end()) view.forward_policy = p->second;
  std::istringstream in(listed->out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (auto& base : view.bases) {
    base.drops = iptables_chain_drops(listed->out, base.name);
    base.exists = l.chains.contains(base.mine);
    for (const auto& line : lines) {
      if (line == std::string("-A ") + base.name + " -j " + base.mine) ++base.jumps;
      if (line.rfind(std::string("-A ") + base.mine + " ", 0) == 0) base.rules.push_back(line);
    }
  }
  return view;
}

// The back-ends to look at: `iptables`, and `iptables-legacy` beside it
// when the first says legacy tables are present.
struct Found {
  Backend backend;
  TableView view;
};

core::Result<std::vector<Found>> read_tables() {
  std::vector<Found> out;
  if (!on_path("iptables") || !on_path("iptables-restore")) return out;
  Backend primary{"iptables", "iptables-restore", ""};
  auto view = KORVAN_TRY(read_table(primary));
  const bool legacy = view.legacy_beside;
  out.push_back({primary, std::move(view)});
  if (legacy && on_path("iptables-legacy") && on_path("iptables-legacy-restore")) {
    Backend second{"iptables-legacy", "iptables-legacy-restore", "iptables-legacy"};
    auto other = read_table(second);
    if (!other) return std::move(other).error();
    out.push_back({second, std::move(*other)});
  }
  return out;
}

// An iptables that cannot be read or changed (a legacy one without its
// kernel module, say) does not stop the overlay: without its chains, only a
// filter table that drops keeps replicas apart, and that is said, once until
// iptables works again.
std::atomic<bool> iptables_failing{false};

void iptables_failed(const core::Error& e) {
  if (iptables_failing.exchange(true)) return;
  KORVAN_WARN(kTarget,
              "Cannot keep korvan's chains in the iptables filter table; if that table drops forwarded or incoming "
              "packets, replicas may not reach each other or their DNS server",
              {{"error", e.flat()}});
}

const char* protocol_name(ServedPort::Protocol p) { return p == ServedPort::Protocol::Udp ? "udp" : "tcp"; }

std::string served_text(const Served& s) {
  std::string text = "address " + s.address + "\n";
  for (const auto& p : s.ports)
    text += std::string(protocol_name(p.protocol)) + (p.from_anywhere ? "-any " : " ") + std::to_string(p.port) + "\n";
  return text;
}

std::optional<Served> parse_served(const std::string& text) {
  Served s;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, value;
    words >> kind >> value;
    if (kind == "address") {
      if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; }))
        return std::nullopt;
      s.address = value;
      continue;
    }
    ServedPort p;
    if (kind == "tcp" || kind == "tcp-any") p.protocol = ServedPort::Protocol::Tcp;
    else if (kind == "udp" || kind == "udp-any") p.protocol = ServedPort::Protocol::Udp;
    else continue;
    p.from_anywhere = kind.size() > 3;
    char* end = nullptr;
    const long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end || port <= 0 || port > 65535) continue;
    p.port = static_cast<std::uint16_t>(port);
    s.ports.push_back(p);
  }
  return s;
}

std::string read_small(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool iptables_chain_drops(const std::string& listing, const std::string& chain) {
  const Listing l = parse_listing(listing);
  std::set<std::string> seen;
  return chain_drops(l, chain, seen);
}

core::Result<std::vector<ForeignDrop>> foreign_drops_in(const std::string& ruleset_json, bool skip_iptables_filter) {
  std::vector<ForeignDrop> out;
  try {
    const auto doc = json::parse(ruleset_json);
    struct Base {
      std::string family, table, name, hook, policy;
    };
    std::vector<Base> bases;
    std::map<std::string, TableWalk::Rules> rules;  // "{family} {table}" → its chains' rules
    for (const auto& item : doc.at("nftables")) {
      if (item.contains("rule")) {
        const auto& rule = item["rule"];
        rules[rule.value("family", "") + " " + rule.value("table", "")][rule.value("chain", "")].push_back(rule);
        continue;
      }
      if (!item.contains("chain")) continue;
      const auto& chain = item["chain"];
      Base b{chain.value("family", ""), chain.value("table", ""), chain.value("name", ""), chain.value("hook", ""),
             chain.value("policy", "accept")};
      // Only these families see the overlay's IPv4 packets at these hooks.
      if (b.family != "ip" && b.family != "inet") continue;
      if (b.hook != "input" && b.hook != "forward") continue;
      if (b.family == "inet" && b.table == "korvan") continue;
      if (skip_iptables_filter && b.family == "ip" && b.table == "filter" && (b.name == "INPUT" || b.name == "FORWARD"))
        continue;
      bases.push_back(std::move(b));
    }
    for (const auto& b : bases) {
      const std::string table = b.family + " " + b.table;
      const TableWalk walk(rules[table]);
      std::vector<Probe> probes = {{true, false}};
      if (b.hook == "forward") probes.push_back({false, true});
      std::string what;
      for (const auto& probe : probes) {
        const auto e = walk.run(b.name, probe, 0);
        if (e.outcome == Outcome::Drop) what = e.what;
        else if (e.outcome != Outcome::Accept && b.policy == "drop") what = "policy drop";
        if (!what.empty()) break;
      }
      if (what.empty()) continue;
      const std::string at = "nft insert rule " + table + " " + b.name + " ";
      std::string rule = at + "iifname " + kNamePatterns + " accept";
      if (b.hook == "forward") rule += "; " + at + "oifname " + kNamePatterns + " accept";
      out.push_back(ForeignDrop{table, b.name, b.hook, b.policy, what, std::move(rule),
                                table == "inet firewalld" ? firewalld_advice() : std::string()});
    }
  } catch (const json::exception& e) {
    return core::Error::make(std::string("Failed to read the nftables ruleset: ") + e.what());
  }
  return out;
}

HostFirewall::HostFirewall(std::filesystem::path run_dir, NftRun nft)
    : run_dir_(std::move(run_dir)), nft_(std::move(nft)) {}

bool HostFirewall::iptables_is_nft() {
  if (!on_path("iptables")) return false;
  auto version = run({"iptables", "-V"});
  return version && version->success() && version->out.find("nf_tables") != std::string::npos;
}

core::Result<std::vector<std::string>> HostFirewall::chains() {
  auto found = KORVAN_TRY(read_tables());
  std::vector<std::string> out;
  for (const auto& f : found)
    for (const auto& base : f.view.bases)
      if (base.exists) out.push_back(f.backend.chain_name(base.mine));
  return out;
}

core::Status HostFirewall::serve(const std::string& set, const Served& served) {
  if (!is_set_name(set)) return core::Error::make("Invalid packet filter set name: " + set);
  const auto dir = run_dir_ / kServedDir;
  KORVAN_TRY(core::ensure_trusted_dir(dir, 0700));
  return core::replace_file(dir / set, served_text(served), 0600);
}

void HostFirewall::forget_served(const std::string& set) {
  if (!is_set_name(set)) return;
  std::error_code ec;
  std::filesystem::remove(run_dir_ / kServedDir / set, ec);
}

std::map<std::string, Served> HostFirewall::served_of(const Sets& sets) const {
  std::map<std::string, Served> out;
  for (const auto& [set, _] : sets) {
    if (!is_set_name(set)) continue;
    auto text = core::read_trusted_file(run_dir_ / kServedDir / set, 64 * 1024);
    if (!text || !*text) continue;
    if (auto s = parse_served(**text)) out[set] = std::move(*s);
  }
  return out;
}

core::Result<std::vector<std::string>> HostFirewall::sync(const Sets& sets, const ChainHook& before) {
  std::vector<std::string> made;
  auto found = read_tables();
  if (!found) {
    iptables_failed(found.error());
    return made;
  }
  const auto served = served_of(sets);
  bool failed = false;
  for (const auto& [backend, view] : *found) {
    std::string script;
    std::vector<std::string> made_here;  // said only once it is made
    for (const auto& base : view.bases) {
      const std::string b = base.name, mine = base.mine;
      if (sets.empty()) {
        for (int i = 0; i < base.jumps; ++i) script += "-D " + b + " -j " + mine + "\n";
        if (base.exists) script += "-F " + mine + "\n-X " + mine + "\n";
        continue;
      }
      if (!base.drops && !base.exists) continue;
      std::vector<std::string> want;
      if (mine == kForwardChain) {
        std::set<std::string> names;
        for (const auto& [_, elements] : sets)
          for (const auto& n : elements)
            if (is_interface_name(n)) names.insert(n);
        for (const auto& n : names) {
          want.push_back("-A " + mine + " -i " + n + " -j ACCEPT");
          want.push_back("-A " + mine + " -o " + n + " -j ACCEPT");
        }
      } else {
        // Per deployment: its names reach what it serves on its own global
        // address, and get the answers to what the host asked of them.
        std::set<std::pair<int, std::string>> anywhere;
        for (const auto& [set, elements] : sets) {
          const auto s = served.find(set);
          for (const auto& n : elements) {
            if (!is_interface_name(n)) continue;
            want.push_back("-A " + mine + " -i " + n + " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
            if (s == served.end() || s->second.address.empty()) continue;
            for (const auto& p : s->second.ports) {
              if (p.from_anywhere) continue;
              const std::string proto = protocol_name(p.protocol);
              want.push_back("-A " + mine + " -d " + s->second.address + "/32 -i " + n + " -p " + proto + " -m " +
                             proto + " --dport " + std::to_string(p.port) + " -j ACCEPT");
            }
          }
          if (s != served.end())
            for (const auto& p : s->second.ports)
              if (p.from_anywhere) anywhere.insert({p.port, protocol_name(p.protocol)});
        }
        for (const auto& [port, proto] : anywhere)
          want.push_back("-A " + mine + " -p " + proto + " -m " + proto + " --dport " + std::to_string(port) +
                         " -j ACCEPT");
      }
      if (!base.exists) {
        if (before) KORVAN_TRY(before(backend.chain_name(mine)));
        made_here.push_back("iptables chain " + backend.chain_name(mine));
      }
      if (!base.exists || want != base.rules) {
        // With --noflush, naming a chain of one's own makes it, or empties it.
        script += ":" + mine + " - [0:0]\n";
        for (const auto& w : want) script += w + "\n";
      }
      if (base.jumps == 0) {
        script += "-I " + b + " 1 -j " + mine + "\n";
        if (base.exists) made_here.push_back("jump from " + b + " to " + backend.chain_name(mine));
      }
    }
    if (script.empty()) continue;
    auto ran = run({backend.restore, "-w", "5", "--noflush"}, "*filter\n" + script + "COMMIT\n");
    if (!ran || !ran->success()) {
      iptables_failed(!ran ? std::move(ran).error().with_context("Failed to run " + backend.restore)
                           : core::Error::make("Failed to change the iptables filter table (" + backend.program +
                                               "): " + ran->describe()));
      failed = true;
      continue;
    }
    made.insert(made.end(), made_here.begin(), made_here.end());
  }
  if (!failed) iptables_failing = false;
  return made;
}

core::Result<bool> HostFirewall::enable_forwarding(const Sets& sets, const ChainHook& before) {
  if (read_small(kIpForward).rfind("1", 0) == 0) return false;
  // Noted before anything changes, so that whatever ends this run, the
  // last deployment to leave puts it back.
  std::string note = "forwarding 0\n";
  bool set_policy = false;
  auto found = read_tables();
  if (!found) {
    iptables_failed(found.error());
  } else if (!found->empty()) {
    const auto& view = found->front().view;
    if (view.forward_policy != "DROP") {
      set_policy = true;
      note += "policy " + (view.forward_policy.empty() ? std::string("ACCEPT") : view.forward_policy) + "\n";
    }
  }
  if (set_policy && nft_ && iptables_is_nft() && !nft_("list table ip filter", nullptr)) note += "table made\n";
  KORVAN_TRY(core::ensure_trusted_dir(run_dir_, 0755));
  // A run before this one turned it on and someone turned it off since: what
  // was noted then is still what to put back.
  if (auto existing = core::read_trusted_file(run_dir_ / kForwardingFile, 4096); existing && *existing)
    note = **existing;
  KORVAN_TRY(core::replace_file(run_dir_ / kForwardingFile, note, 0600));
  if (set_policy) {
    auto ran = run({"iptables", "-w", "5", "-P", "FORWARD", "DROP"});
    if (!ran || !ran->success())
      return core::Error::make("Failed to set the FORWARD policy of the iptables filter table to DROP: " +
                               (ran ? ran->describe() : ran.error().flat()));
  } else if (!found || found->empty()) {
    KORVAN_WARN(kTarget,
                "Cannot set the iptables FORWARD policy to DROP (no working iptables); with IPv4 forwarding on, "
                "this host now routes what its own firewall does not drop");
  }
  KORVAN_TRY(sync(sets, before));
  std::ofstream out(kIpForward);
  out << "1\n";
  out.flush();
  if (!out) return core::Error::make(std::string("Failed to enable IPv4 forwarding: cannot write ") + kIpForward);
  KORVAN_INFO(kTarget, set_policy ? "Enabled IPv4 forwarding for the overlay network, with the iptables FORWARD "
                                    "policy DROP (both put back when the last deployment ends)"
                                  : "Enabled IPv4 forwarding for the overlay network (put back when the last "
                                    "deployment ends)");
  return true;
}

std::vector<std::string> HostFirewall::restore_forward_policy() {
  auto text = core::read_trusted_file(run_dir_ / kForwardingFile, 4096);
  if (!text || !*text || (**text).find("\npolicy ") == std::string::npos) return {};
  auto found = read_tables();
  if (!found || found->empty() || found->front().view.forward_policy == "DROP") return {};
  auto ran = run({"iptables", "-w", "5", "-P", "FORWARD", "DROP"});
  if (!ran || !ran->success()) {
    iptables_failed(core::Error::make("Failed to set the FORWARD policy of the iptables filter table to DROP: " +
                                      (ran ? ran->describe() : ran.error().flat())));
    return {};
  }
  return {"iptables FORWARD policy DROP"};
}

void HostFirewall::put_back_forwarding() {
  const auto path = run_dir_ / kForwardingFile;
  auto text = core::read_trusted_file(path, 4096);
  if (!text || !*text) return;
  // Forwarding off first: the policy opens only on a host that no longer
  // routes.
  {
    std::ofstream out(kIpForward);
    out << "0\n";
    out.flush();
    if (!out) {
      KORVAN_WARN(kTarget, "Failed to turn IPv4 forwarding back off", {{"file", std::string(kIpForward)}});
      return;
    }
  }
  std::istringstream in(**text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("policy ", 0) != 0) continue;
    const std::string policy = line.substr(7);
    if (policy != "ACCEPT" && policy != "DROP") continue;
    auto ran = run({"iptables", "-w", "5", "-P", "FORWARD", policy});
    if (!ran || !ran->success())
      KORVAN_WARN(kTarget, "Failed to put back the FORWARD policy of the iptables filter table",
                  {{"policy", policy}, {"error", ran ? ran->describe() : ran.error().flat()}});
  }
  // The table iptables-nft made for the policy goes too, when nothing but
  // accepting policies is left in it.
  if (nft_ && (**text).find("\ntable made\n") != std::string::npos) {
    std::string listed;
    if (nft_("list table ip filter", &listed)) {
      bool bare = true;
      try {
        // Named: a range over a member of a temporary would outlive it.
        const json doc = json::parse(listed);
        for (const auto& item : doc.at("nftables")) {
          if (item.contains("rule") || item.contains("set") || item.contains("map")) bare = false;
          if (item.contains("chain") && item["chain"].value("policy", "accept") != "accept") bare = false;
        }
      } catch (const json::exception&) {
        bare = false;
      }
      if (bare) (void)nft_("delete table ip filter", nullptr);
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  KORVAN_INFO(kTarget, "IPv4 forwarding turned back off, as it was before korvan turned it on");
}

}  // namespace korvan::overlay
