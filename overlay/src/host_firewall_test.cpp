#include "overlay/src/host_firewall.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::overlay {
namespace host_firewall_cases {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// RHEL's iptables-services defaults, as `iptables -S` prints them.
constexpr const char* kRhelRules =
    "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p icmp -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -p tcp -m state --state NEW -m tcp --dport 22 -j ACCEPT\n"
    "-A INPUT -j REJECT --reject-with icmp-host-prohibited\n"
    "-A FORWARD -j REJECT --reject-with icmp-host-prohibited\n";

TEST(IptablesChainDrops, PolicyOrAnyRuleEndingInDropOrRejectDirectlyOrThroughAJump) {
  struct Case {
    const char* what;
    std::string listing;
    const char* chain;
    bool drops;
  };
  const std::vector<Case> cases = {
      {"accepting policy, no rules", "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n", "FORWARD", false},
      {"policy DROP", "-P INPUT ACCEPT\n-P FORWARD DROP\n", "FORWARD", true},
      {"policy DROP of another chain", "-P INPUT DROP\n-P FORWARD ACCEPT\n", "FORWARD", false},
      {"RHEL: INPUT ends in REJECT", kRhelRules, "INPUT", true},
      {"RHEL: FORWARD is one REJECT", kRhelRules, "FORWARD", true},
      {"RHEL: OUTPUT", kRhelRules, "OUTPUT", false},
      {"a DROP for one interface still drops", "-P FORWARD ACCEPT\n-A FORWARD -i eth9 -j DROP\n", "FORWARD", true},
      {"through a jump", "-P INPUT ACCEPT\n-N fw-in\n-A INPUT -j fw-in\n-A fw-in -p tcp -j DROP\n", "INPUT", true},
      {"through a goto, two chains down",
       "-P INPUT ACCEPT\n-N a\n-N b\n-A INPUT -g a\n-A a -j b\n-A b -j REJECT --reject-with icmp-port-unreachable\n",
       "INPUT", true},
      {"a jumped-to chain that only returns",
       "-P FORWARD ACCEPT\n-N DOCKER-USER\n-A FORWARD -j DOCKER-USER\n-A DOCKER-USER -j RETURN\n", "FORWARD", false},
      {"chains that jump to each other", "-P INPUT ACCEPT\n-N a\n-N b\n-A INPUT -j a\n-A a -j b\n-A b -j a\n",
       "INPUT", false},
      {"DROP in a comment only", "-P INPUT ACCEPT\n-A INPUT -m comment --comment \"no -j DROP here\" -j ACCEPT\n",
       "INPUT", false},
      {"korvan's own chain is not followed",
       "-P INPUT ACCEPT\n-N KORVAN-INPUT\n-A INPUT -j KORVAN-INPUT\n-A KORVAN-INPUT -j DROP\n", "INPUT", false},
      {"a chain of the same prefix", "-P INPUT ACCEPT\n-A INPUTX -j DROP\n", "INPUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(iptables_chain_drops(c.listing, c.chain), c.drops);
  }
}

// JSON of `nft -j list ruleset`, built from compact pieces.
std::string base(const std::string& table, const std::string& name, const std::string& hook,
                 const std::string& policy, const std::string& family = "inet") {
  return R"({"chain": {"family": ")" + family + R"(", "table": ")" + table + R"(", "name": ")" + name +
         R"(", "handle": 1, "type": "filter", "hook": ")" + hook + R"(", "prio": 10, "policy": ")" + policy +
         "\"}}";
}
std::string chain(const std::string& table, const std::string& name) {
  return R"({"chain": {"family": "inet", "table": ")" + table + R"(", "name": ")" + name + R"(", "handle": 2}})";
}
int next_handle = 10;
std::string rule(const std::string& table, const std::string& chain, const std::string& exprs,
                 const std::string& family = "inet") {
  return R"({"rule": {"family": ")" + family + R"(", "table": ")" + table + R"(", "chain": ")" + chain +
         R"(", "handle": )" + std::to_string(next_handle++) + R"(, "expr": [)" + exprs + "]}}";
}
std::string iif(const std::string& right, const std::string& op = "==") {
  return R"({"match": {"op": ")" + op + R"(", "left": {"meta": {"key": "iifname"}}, "right": )" + right + "}}";
}
std::string oif(const std::string& right) {
  return R"({"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": )" + right + "}}";
}
std::string ct_state(const std::string& right) {
  return R"({"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": )" + right + "}}";
}
const std::string kTcp22 =
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 22}})";
const std::string kKorvanNames = R"({"set": ["kv-*", "veth-*", "vk-*"]})";
const std::string kAccept = R"({"accept": null})", kDrop = R"({"drop": null})",
                  kReject = R"({"reject": {"type": "icmpx", "expr": "admin-prohibited"}})";
std::string jump(const std::string& target, const char* how = "jump") {
  return std::string(R"({")") + how + R"(": {"target": ")" + target + "\"}}";
}
std::string doc(const std::vector<std::string>& items) {
  std::string out = R"({"nftables": [{"metainfo": {"json_schema_version": 1}})";
  for (const auto& i : items) out += ", " + i;
  return out + "]}";
}

// firewalld's table, with korvan's interfaces in the trusted zone or not.
std::string firewalld(bool trusted) {
  const std::string t = "firewalld";
  std::vector<std::string> items = {
      base(t, "filter_INPUT", "input", "accept"),
      chain(t, "filter_INPUT_ZONES"),
      chain(t, "filter_IN_public"),
      chain(t, "filter_IN_trusted"),
      rule(t, "filter_INPUT", ct_state(R"({"set": ["established", "related"]})") + ", " + kAccept),
      rule(t, "filter_INPUT", iif("\"lo\"") + ", " + kAccept),
      rule(t, "filter_INPUT", ct_state("\"invalid\"") + ", " + kDrop),
      rule(t, "filter_INPUT", jump("filter_INPUT_ZONES")),
      rule(t, "filter_INPUT", kReject),
      rule(t, "filter_INPUT_ZONES", iif("\"eth0\"") + ", " + jump("filter_IN_public", "goto")),
      rule(t, "filter_INPUT_ZONES", jump("filter_IN_public", "goto")),
      rule(t, "filter_IN_public", kTcp22 + ", " + kAccept),
      rule(t, "filter_IN_trusted", kAccept),
  };
  if (trusted)
    items.insert(items.begin() + 9, rule(t, "filter_INPUT_ZONES", iif(kKorvanNames) + ", " +
                                                                      jump("filter_IN_trusted", "goto")));
  return doc(items);
}

TEST(ForeignDropsIn, ChainsThatKorvansInterfacesWouldLeaveByADrop) {
  const std::string a = "admin";
  struct Case {
    const char* what;
    std::string ruleset;
    bool skip_iptables_filter;
    std::vector<std::string> found;  // "{table} {chain} {verdict}"
  };
  const std::vector<Case> cases = {
      {"firewalld: an accepting policy that ends in reject", firewalld(false), false,
       {"inet firewalld filter_INPUT reject in chain filter_INPUT"}},
      {"firewalld with korvan's interfaces in the trusted zone", firewalld(true), false, {}},
      {"policy drop", doc({base(a, "in", "input", "drop"), rule(a, "in", iif("\"lo\"") + ", " + kAccept)}), false,
       {"inet admin in policy drop"}},
      {"policy drop after the rule the warning gives",
       doc({base(a, "in", "input", "drop"), rule(a, "in", iif(kKorvanNames) + ", " + kAccept)}), false, {}},
      {"a korvan accept that takes only one port does not count",
       doc({base(a, "in", "input", "drop"), rule(a, "in", iif(kKorvanNames) + ", " + kTcp22 + ", " + kAccept)}),
       false, {"inet admin in policy drop"}},
      {"a drop for another interface",
       doc({base(a, "in", "input", "accept"), rule(a, "in", iif("\"eth0\"") + ", " + kDrop)}), false, {}},
      {"a drop for every interface but one",
       doc({base(a, "in", "input", "accept"), rule(a, "in", iif("\"eth0\"", "!=") + ", " + kDrop)}), false,
       {"inet admin in drop in chain in"}},
      {"a drop of invalid packets only",
       doc({base(a, "in", "input", "accept"), rule(a, "in", ct_state("\"invalid\"") + ", " + kDrop)}), false, {}},
      {"a drop of one port", doc({base(a, "in", "input", "accept"), rule(a, "in", kTcp22 + ", " + kDrop)}), false,
       {"inet admin in drop in chain in"}},
      {"forward: only arrivals accepted, departures dropped",
       doc({base(a, "fw", "forward", "drop"), rule(a, "fw", iif(kKorvanNames) + ", " + kAccept)}), false,
       {"inet admin fw policy drop"}},
      {"forward: both ways accepted",
       doc({base(a, "fw", "forward", "drop"), rule(a, "fw", iif(kKorvanNames) + ", " + kAccept),
            rule(a, "fw", oif(kKorvanNames) + ", " + kAccept)}),
       false, {}},
      {"a jumped-to chain that returns before its reject",
       doc({base(a, "in", "input", "accept"), chain(a, "sub"), rule(a, "in", jump("sub")),
            rule(a, "sub", R"({"return": null})"), rule(a, "sub", kReject)}),
       false, {}},
      {"output hooks, ip6 tables and korvan's own table are not looked at",
       doc({base(a, "out", "output", "drop"), base("six", "in", "input", "drop", "ip6"),
            base("korvan", "guard_in", "input", "drop")}),
       false, {}},
      {"iptables-nft's own table where korvan keeps its chains",
       doc({base("filter", "INPUT", "input", "drop", "ip"), base("filter", "FORWARD", "forward", "drop", "ip")}), true,
       {}},
      {"the same table when iptables is not the nft one",
       doc({base("filter", "INPUT", "input", "drop", "ip")}), false, {"ip filter INPUT policy drop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto drops = foreign_drops_in(c.ruleset, c.skip_iptables_filter);
    ASSERT_TRUE(drops.has_value()) << drops.error().flat();
    std::vector<std::string> found;
    for (const auto& d : *drops) {
      std::string verdict = d.verdict;
      if (auto at = verdict.find(" (handle"); at != std::string::npos) verdict.resize(at);
      found.push_back(d.table + " " + d.chain + " " + verdict);
      EXPECT_TRUE(contains(d.rule, "nft insert rule " + d.table + " " + d.chain + " iifname")) << d.rule;
      EXPECT_EQ(contains(d.rule, "oifname"), d.hook == "forward") << d.rule;
      EXPECT_EQ(d.firewalld.empty(), d.table != "inet firewalld");
    }
    EXPECT_EQ(found, c.found);
  }
}

TEST(ForeignDropsIn, FirewalldGetsItsOwnWayAndBadInputIsAnError) {
  auto drops = foreign_drops_in(firewalld(false), false);
  ASSERT_TRUE(drops.has_value());
  ASSERT_EQ(drops->size(), 1u);
  const auto& d = drops->front();
  EXPECT_EQ(d.policy, "accept");
  EXPECT_TRUE(contains(d.verdict, "(handle ")) << d.verdict;
  EXPECT_TRUE(contains(d.firewalld, "firewall-cmd --permanent --zone=trusted --add-interface=kv-+ --add-interface=veth-+"))
      << d.firewalld;
  EXPECT_TRUE(contains(d.firewalld, "firewall-cmd --reload")) << d.firewalld;
  for (const char* bad : {"", "{", "[]", R"({"nft": []})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(foreign_drops_in(bad, false).has_value());
  }
}

}  // namespace
}  // namespace host_firewall_cases
}  // namespace korvan::overlay
