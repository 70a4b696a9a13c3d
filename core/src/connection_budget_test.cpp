#include "core/src/connection_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <vector>

namespace korvan::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connected socket (the server's side of a loopback connection) per
// entry, so a shed closes something real.
struct Conn {
  explicit Conn(asio::io_context& ctx) : client(ctx), server(ctx) {}
  tcp::socket client;
  tcp::socket server;
  IdleEntry entry;
};

struct Loop {
  asio::io_context ctx;
  IdleListPtr list = std::make_shared<IdleList>(ctx.get_executor());
};

void connect_pair(asio::io_context& ctx, tcp::acceptor& acc, Conn& c) {
  c.client.connect(acc.local_endpoint());
  acc.accept(c.server);
  c.entry.watch(c.server);
}

TEST(ConnectionBudget, ShedsTheConnectionThatHasWaitedLongestAcrossLoops) {
  Loop a, b;
  tcp::acceptor acc(a.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ConnectionBudget budget(3);
  budget.add_loop(a.list);
  budget.add_loop(b.list);

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(budget.try_open(), ConnectionBudget::Admission::Open);
    conns.push_back(std::make_unique<Conn>(a.ctx));
    connect_pair(a.ctx, acc, *conns.back());
  }
  const auto t0 = Clock::now();
  // Waiting since: conns[0] on loop b at t0+2s, conns[1] on loop a at t0+1s,
  // conns[2] busy (never parked).
  b.list->park(conns[0]->entry, t0 + std::chrono::seconds(2));
  a.list->park(conns[1]->entry, t0 + std::chrono::seconds(1));

  // At the budget: the oldest waiter (loop a's) is shed, on its own loop.
  EXPECT_EQ(budget.try_open(), ConnectionBudget::Admission::Open);
  EXPECT_TRUE(conns[1]->server.is_open());
  a.ctx.run();
  a.ctx.restart();
  EXPECT_FALSE(conns[1]->server.is_open());
  EXPECT_FALSE(conns[1]->entry.is_parked());
  EXPECT_TRUE(conns[0]->server.is_open());
  budget.release();  // the shed connection ends

  // Next comes loop b's waiter; a connection that has a request in hand is
  // never shed, so then the budget is full.
  EXPECT_EQ(budget.try_open(), ConnectionBudget::Admission::Open);
  b.ctx.run();
  EXPECT_FALSE(conns[0]->server.is_open());
  budget.release();
  EXPECT_EQ(budget.try_open(), ConnectionBudget::Admission::Full);
  EXPECT_TRUE(conns[2]->server.is_open());
  EXPECT_EQ(budget.open(), 3u);

  // A connection that stops waiting is no longer a candidate.
  a.list->park(conns[2]->entry, Clock::now());
  a.list->unpark(conns[2]->entry);
  EXPECT_EQ(budget.try_open(), ConnectionBudget::Admission::Full);

  budget.remove_loop(a.list);
  budget.remove_loop(b.list);
}

TEST(ConnectionBudget, BoundsShedsNotYetCarriedOut) {
  Loop a;
  tcp::acceptor acc(a.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ConnectionBudget budget(1);
  budget.add_loop(a.list);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<Conn>(a.ctx));
    connect_pair(a.ctx, acc, *conns.back());
    a.list->park(conns.back()->entry, Clock::now());
  }
  ASSERT_EQ(budget.try_open(), ConnectionBudget::Admission::Open);
  // The loop has not run: each shed stays pending, and past a few the
  // accepting side is told to wait instead of shedding more.
  int opened = 0;
  ConnectionBudget::Admission last{};
  for (int i = 0; i < 8; ++i) {
    last = budget.try_open();
    if (last != ConnectionBudget::Admission::Open) break;
    ++opened;
  }
  EXPECT_EQ(last, ConnectionBudget::Admission::Wait);
  EXPECT_GE(opened, 1);
  EXPECT_LT(opened, 8);
  a.ctx.run();
  int closed = 0;
  for (auto& c : conns) closed += c->server.is_open() ? 0 : 1;
  EXPECT_EQ(closed, opened);
  budget.remove_loop(a.list);
}

}  // namespace
}  // namespace korvan::core
