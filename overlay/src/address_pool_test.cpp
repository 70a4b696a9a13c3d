#include "overlay/src/address_pool.hpp"

#include <gtest/gtest.h>

#include "core/src/process.hpp"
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
  AddressPool second(dir.path());  // another process sharing the state directory
  auto a = first.allocate("shop");
  auto b = first.allocate("shop");
  auto c = second.allocate("mall");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->to_string(), "10.200.0.1");
  EXPECT_EQ(b->to_string(), "10.200.0.2");
  EXPECT_EQ(c->to_string(), "10.200.0.3") << "a second deployment never gets an address in use";

  // A released address is the first free one again; others stay held.
  ASSERT_TRUE(first.release(*b).has_value());
  EXPECT_EQ(second.allocate("mall")->to_string(), "10.200.0.2");
  EXPECT_EQ(first.allocate("shop")->to_string(), "10.200.0.4");
  ASSERT_TRUE(first.release(make_address_v4("10.200.9.9")).has_value()) << "releasing what is not held";
  auto held = first.held();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), 4u);
}

TEST(AddressPool, HoldingsOfEndedProcessesAreFree) {
  testing::TempDir dir;
  // A process that has ended (reaped, so its pid names no one of ours).
  core::ProcessOptions opts;
  opts.argv = {"true"};
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value());
  const int dead = child->pid();
  ASSERT_TRUE(child->wait().has_value());

  struct Case {
    std::string what;
    std::string line;
    std::string expect;  // the first address handed out
  };
  const std::vector<Case> cases = {
      {"ended holder", "10.200.0.1 " + std::to_string(dead) + " old\n", "10.200.0.1"},
      {"live holder", "10.200.0.1 " + std::to_string(::getpid()) + " live\n", "10.200.0.2"},
      {"garbage line", "not an entry\n10.200.0.1\n", "10.200.0.1"},
      {"outside the range", "10.201.0.1 " + std::to_string(::getpid()) + " x\n", "10.200.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir state;
    AddressPool pool(state.path());
    testing::write_file(pool.file(), c.line);
    auto a = pool.allocate("shop");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_string(), c.expect);
  }
}

TEST(AddressPool, ExhaustionIsAnError) {
  testing::TempDir dir;
  AddressPool pool(dir.path());
  std::string text;
  for (std::uint32_t n = 1; n <= AddressPool::kSize; ++n)
    text += AddressPool::address_of(n).to_string() + " " + std::to_string(::getpid()) + " full\n";
  testing::write_file(pool.file(), text);
  auto a = pool.allocate("shop");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "No free overlay address in 10.200.0.0/16");
}

}  // namespace
}  // namespace korvan::overlay
