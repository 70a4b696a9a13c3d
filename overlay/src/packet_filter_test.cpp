#include "overlay/src/packet_filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"

namespace korvan::overlay {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("nft"), "nft (scripts/install-test-peers)");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
  }
  void TearDown() override { netns_.reset(); }

  static std::string ruleset() { return testing::run_command({"nft", "list", "ruleset"}).out; }
  static std::string guard() { return testing::run_command({"nft", "list", "chain", "inet", "korvan", "guard"}).out; }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
};

TEST(PacketFilterNames, SetNamesFollowTheDeploymentAndItsStateDir) {
  const auto a = filter_set_name("shop", "/var/lib/korvan");
  EXPECT_TRUE(is_filter_set_name(a)) << a;
  EXPECT_EQ(a.size(), 18u);
  EXPECT_EQ(filter_set_name("shop", "/var/lib/korvan/"), a) << "one directory, one name";
  EXPECT_EQ(filter_set_name("shop", "/var/lib/../lib/korvan"), a);
  EXPECT_NE(filter_set_name("shop", "/srv/korvan"), a);
  EXPECT_NE(filter_set_name("shop2", "/var/lib/korvan"), a);
  for (const char* bad : {"", "d_", "d_0123456789abcdeF", "x_0123456789abcdef", "d_0123456789abcdef0",
                          "d_0123456789abcde;"})
    EXPECT_FALSE(is_filter_set_name(bad)) << bad;
}

// Two deployments side by side: each owns its set and its rule; removing one
// leaves the other whole, the last takes the table, and a table that is
// not korvan's is never touched.
TEST_F(PacketFilterTest, DeploymentsKeepTheirOwnSetsAndTheLastTakesTheTable) {
  ASSERT_EQ(testing::run_command({"nft", "add", "table", "inet", "other"}).exit_code, 0);
  ASSERT_EQ(testing::run_command({"nft", "add", "chain", "inet", "other", "input",
                                  "{ type filter hook input priority 0; policy accept; }"})
                .exit_code,
            0);
  ASSERT_EQ(testing::run_command({"nft", "add", "rule", "inet", "other", "input", "tcp", "dport", "9", "drop"})
                .exit_code,
            0);
  const std::string other_before = testing::run_command({"nft", "list", "table", "inet", "other"}).out;

  PacketFilter filter(dir_.path());
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value()) << "a second time changes nothing";
  ASSERT_TRUE(filter.add_set(b, "beta").has_value());
  // The same name in both: a veth named after a pid that came round again.
  for (const auto& [set, name] : std::vector<std::pair<std::string, std::string>>{
           {a, "kv-alpha-g"}, {a, "veth-4242"}, {b, "kv-beta-g"}, {b, "veth-4242"}})
    ASSERT_TRUE(filter.admit(set, name).has_value()) << set << " " << name;
  ASSERT_TRUE(filter.admit(a, "veth-4242").has_value()) << "admitting twice is no error";

  EXPECT_EQ(*filter.sets(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  const std::string chain = guard();
  EXPECT_TRUE(contains(chain, "iifname \"lo\" accept")) << chain;
  EXPECT_TRUE(contains(chain, "iifname @" + a + " accept")) << chain;
  EXPECT_TRUE(contains(chain, "iifname @" + b + " accept")) << chain;
  EXPECT_TRUE(contains(chain, "drop")) << chain;
  const std::string all = ruleset();
  EXPECT_TRUE(contains(all, "comment \"deployment alpha\"")) << all;
  EXPECT_TRUE(contains(all, "ip daddr 10.200.0.0/16 jump guard")) << all;

  ASSERT_TRUE(filter.withdraw(a, "veth-4242").has_value());
  ASSERT_TRUE(filter.withdraw(a, "veth-4242").has_value()) << "one not there is no error";
  EXPECT_EQ(*filter.admitted(a), std::vector<std::string>{"kv-alpha-g"});
  EXPECT_EQ(*filter.admitted(b), (std::vector<std::string>{"kv-beta-g", "veth-4242"})) << "b's element stays";

  ASSERT_TRUE(filter.remove_set(a).has_value());
  ASSERT_TRUE(filter.remove_set(a).has_value()) << "a set already gone is no error";
  EXPECT_EQ(*filter.sets(), std::vector<std::string>{b});
  EXPECT_FALSE(contains(guard(), a));
  EXPECT_EQ(*filter.admitted(b), (std::vector<std::string>{"kv-beta-g", "veth-4242"}));

  ASSERT_TRUE(filter.remove_set(b).has_value());
  EXPECT_TRUE(filter.sets()->empty());
  EXPECT_FALSE(contains(ruleset(), "table inet korvan")) << ruleset();
  EXPECT_EQ(testing::run_command({"nft", "list", "table", "inet", "other"}).out, other_before);
  // Without the table, taking things out is still no error; putting one in is.
  EXPECT_TRUE(filter.withdraw(b, "veth-4242").has_value());
  EXPECT_TRUE(filter.remove_set(b).has_value());
  EXPECT_FALSE(filter.admit(b, "veth-4242").has_value());
}

// Names that would change what the transaction says are refused before
// anything reaches nftables.
TEST_F(PacketFilterTest, RefusesNamesThatAreNoInterfaceOrSetNames) {
  PacketFilter filter(dir_.path());
  const std::string set = filter_set_name("alpha", "/state/a");
  ASSERT_TRUE(filter.add_set(set, "alpha").has_value());
  for (const std::string bad : {"", "eth0\" }; flush ruleset; add element inet korvan x { \"y",
                                "a b", "sixteen-bytes-xx", "veth/1", "..", "x\ny"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(filter.admit(set, bad).has_value());
    EXPECT_TRUE(filter.withdraw(set, bad).has_value()) << "never there";
  }
  EXPECT_FALSE(filter.add_set("d_x; flush ruleset", "alpha").has_value());
  // A deployment name that is no plain label only loses the comment.
  const std::string other = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(other, "be\"ta; flush ruleset").has_value());
  EXPECT_TRUE(filter.admitted(set)->empty());
  EXPECT_EQ(filter.sets()->size(), 2u);
  ASSERT_TRUE(filter.remove_set(set).has_value());
  ASSERT_TRUE(filter.remove_set(other).has_value());
  EXPECT_FALSE(contains(ruleset(), "korvan"));
}

// Deployments coming and going at once never lose each other's rule: every
// set present at a moment has its rule in the guard chain.
TEST_F(PacketFilterTest, ConcurrentDeploymentsKeepEveryRule) {
  constexpr int kDeployments = 8;
  std::barrier sync(kDeployments + 1);
  std::vector<std::string> names;
  for (int i = 0; i < kDeployments; ++i) names.push_back(filter_set_name("d" + std::to_string(i), "/state"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kDeployments; ++i) {
    threads.emplace_back([&, i] {
      PacketFilter filter(dir_.path());
      if (!filter.add_set(names[i], "d" + std::to_string(i)) || !filter.admit(names[i], "veth-" + std::to_string(i)))
        ++failures;
      sync.arrive_and_wait();  // all in
      sync.arrive_and_wait();  // checked
      // All go at once: each rewrite must keep the rules of those still there.
      if (!filter.remove_set(names[i])) ++failures;
    });
  }
  sync.arrive_and_wait();
  const std::string chain = guard();
  for (const auto& n : names) EXPECT_TRUE(contains(chain, "@" + n)) << chain;
  EXPECT_EQ(PacketFilter(dir_.path()).sets()->size(), static_cast<std::size_t>(kDeployments));
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(contains(ruleset(), "korvan")) << ruleset();
}

}  // namespace
}  // namespace korvan::overlay
