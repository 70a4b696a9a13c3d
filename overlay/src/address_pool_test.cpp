#include "overlay/src/address_pool.hpp"

#include <gtest/gtest.h>

#include "testing/src/support.hpp"

namespace korvan::overlay {
namespace {

using boost::asio::ip::make_address_v4;

TEST(AddressPool, SequenceOrder) {
  struct Case {
    std::uint32_t n;
    std::string address;
  };
  const std::vector<Case> cases = {
      {1, "10.200.0.1"}, {2, "10.200.0.2"}, {255, "10.200.0.255"}, {256, "10.200.1.0"}, {257, "10.200.1.1"},
      {65535, "10.200.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(AddressPool::address_of(c.n).to_string(), c.address);
  }
}

TEST(AddressPool, HostWideAllocationAndRelease) {
  testing::TempDir dir;
  AddressPool first(dir.path());
  AddressPool second(dir.path());  // another process on the same host
  const auto shop = AddressHolder::of("shop", "/var/lib/a");
  const auto mall = AddressHolder::of("mall", "/var/lib/b");
  auto a = first.allocate(shop);
  auto b = first.allocate(shop);
  auto c = second.allocate(mall);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->to_string(), "10.200.0.1");
  EXPECT_EQ(b->to_string(), "10.200.0.2");
  EXPECT_EQ(c->to_string(), "10.200.0.3") << "a second deployment never gets an address in use";

  // Only the holder gives an address back.
  // What was given back is said: another's address or one no one holds was not.
  auto by_other = second.release(*b, mall);
  ASSERT_TRUE(by_other.has_value());
  EXPECT_FALSE(*by_other) << "mall was told it gave back shop's address";
  EXPECT_EQ(second.allocate(mall)->to_string(), "10.200.0.4") << "mall could not free shop's address";
  auto by_holder = first.release(*b, shop);
  ASSERT_TRUE(by_holder.has_value());
  EXPECT_TRUE(*by_holder);
  EXPECT_EQ(second.allocate(mall)->to_string(), "10.200.0.2");
  auto absent = first.release(make_address_v4("10.200.9.9"), shop);
  ASSERT_TRUE(absent.has_value()) << "releasing what is not held";
  EXPECT_FALSE(*absent);
  testing::TempDir empty;
  auto no_table = AddressPool(empty.path()).release(*a, shop);
  ASSERT_TRUE(no_table.has_value());
  EXPECT_FALSE(*no_table) << "an address from a table that is gone (a reboot) was never given back here";
  EXPECT_EQ(first.held_by(shop)->size(), 1u);
  EXPECT_EQ(first.held_by(mall)->size(), 3u);

  ASSERT_TRUE(second.release_all(mall).has_value());
  auto all = first.holdings();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().address.to_string(), "10.200.0.1");
  EXPECT_EQ(all->front().holder, shop);
}

// Holdings belong to the deployment, not to the process that took them: a
// holding whose process is long gone stays until its deployment gives it
// back or a reclaim finds the deployment has nothing left.
TEST(AddressPool, HoldingsOutliveTheirProcessUntilReclaimed) {
  testing::TempDir dir;
  AddressPool pool(dir.path());
  const auto detached = AddressHolder::of("shop", "/state with space\tand\n");
  const auto crashed = AddressHolder::of("mall", "/var/lib/korvan");
  testing::write_file(pool.file(), "10.200.0.1\tshop\t/state with space%09and%0A\n"
                                   "10.200.0.2\tmall\t/var/lib/korvan\n"
                                   "10.200.0.3\tmall\t/var/lib/korvan\n"
                                   "not an entry\n10.200.0.4 4711 old-format\n10.201.0.9\tx\t/s\n");
  EXPECT_EQ(pool.held_by(detached)->size(), 1u) << "escaped state directory read back";
  EXPECT_EQ(pool.allocate(AddressHolder::of("new", "/s"))->to_string(), "10.200.0.4")
      << "held addresses are skipped; unreadable lines hold nothing";

  std::vector<std::string> asked;
  auto freed = pool.reclaim([&](const AddressHolder& h, const std::vector<boost::asio::ip::address_v4>& held) {
    asked.push_back(h.deployment + ":" + std::to_string(held.size()));
    return h == crashed;
  });
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(*freed, 2u);
  EXPECT_EQ(asked, (std::vector<std::string>{"shop:1", "mall:2", "new:1"}));
  EXPECT_EQ(pool.allocate(AddressHolder::of("next", "/s"))->to_string(), "10.200.0.2");
  EXPECT_EQ(pool.held_by(detached)->size(), 1u);
}

TEST(AddressPool, HolderNamesTheStateDirectoryInNormalForm) {
  EXPECT_EQ(AddressHolder::of("shop", "/var/lib/../lib/korvan/"), AddressHolder::of("shop", "/var/lib/korvan"));
  EXPECT_FALSE(AddressHolder::of("shop", "/a") == AddressHolder::of("shop", "/b"));
  EXPECT_TRUE(AddressHolder::of("shop", "relative").state_dir.is_absolute());
}

TEST(AddressPool, ExhaustionIsAnError) {
  testing::TempDir dir;
  AddressPool pool(dir.path());
  std::string text;
  for (std::uint32_t n = 1; n <= AddressPool::kSize; ++n)
    text += AddressPool::address_of(n).to_string() + "\tfull\t/s\n";
  testing::write_file(pool.file(), text);
  auto a = pool.allocate(AddressHolder::of("shop", "/s"));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "No free overlay address in 10.200.0.0/16");
}

}  // namespace
}  // namespace korvan::overlay
