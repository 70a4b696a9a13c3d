#include "core/src/connection_pool.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace korvan::core {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair; the test keeps the other end as the "server".
class FakeConnection final : public PooledConnection {
 public:
  FakeConnection(int fd, int id) : fd_(fd), id_(id) {}
  ~FakeConnection() override { ::close(fd_); }
  int id() const { return id_; }
  int native_handle() override { return fd_; }

 private:
  int fd_;
  int id_;
};

struct Pair {
  PooledConnectionPtr client;
  int server = -1;
  ~Pair() {
    if (server >= 0) ::close(server);
  }
};

std::unique_ptr<Pair> make_pair(int id) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  auto p = std::make_unique<Pair>();
  p->client = std::make_unique<FakeConnection>(fds[0], id);
  p->server = fds[1];
  return p;
}

int id_of(const PooledConnectionPtr& conn) {
  return conn ? static_cast<FakeConnection&>(*conn).id() : 0;
}

std::unique_ptr<AsyncRuntime> runtime() { return std::move(*AsyncRuntime::create(1)); }

TEST(ConnectionPool, HandsBackOnlyOnTheSameContextAndOrigin) {
  auto a = runtime();
  auto b = runtime();
  ConnectionPool pool({4, 60s});
  auto one = make_pair(1);
  pool.park(a->executor(), "http://x:80", std::move(one->client));
  EXPECT_EQ(pool.take(b->executor(), "http://x:80"), nullptr) << "another runtime";
  EXPECT_EQ(pool.take(a->executor(), "http://y:80"), nullptr) << "another origin";
  EXPECT_EQ(id_of(pool.take(a->executor(), "http://x:80")), 1);
  EXPECT_EQ(pool.take(a->executor(), "http://x:80"), nullptr) << "taken once";
}

TEST(ConnectionPool, KeepsTheNewestUpToTheLimitAndSkipsDeadOnes) {
  auto rt = runtime();
  ConnectionPool pool({2, 60s});
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int id = 1; id <= 3; ++id) {
    pairs.push_back(make_pair(id));
    pool.park(rt->executor(), "o", std::move(pairs.back()->client));
  }
  // 3 found the list full and was closed; 2 is the newest kept.
  char byte;
  EXPECT_EQ(::recv(pairs[2]->server, &byte, 1, MSG_DONTWAIT), 0) << "the surplus one is closed";
  ::close(pairs[1]->server);  // the server ends connection 2 while it is idle
  pairs[1]->server = -1;
  EXPECT_EQ(id_of(pool.take(rt->executor(), "o")), 1);
  EXPECT_EQ(pool.take(rt->executor(), "o"), nullptr);

  // A connection with unread bytes from the server is not reused either.
  auto chatty = make_pair(4);
  pool.park(rt->executor(), "o", std::move(chatty->client));
  ASSERT_EQ(::send(chatty->server, "x", 1, 0), 1);
  EXPECT_EQ(pool.take(rt->executor(), "o"), nullptr);
}

TEST(ConnectionPool, ExpiredConnectionsAreNotHandedOut) {
  auto rt = runtime();
  ConnectionPool pool({4, 0ms});
  auto one = make_pair(1);
  pool.park(rt->executor(), "o", std::move(one->client));
  EXPECT_EQ(pool.take(rt->executor(), "o"), nullptr);
}

}  // namespace
}  // namespace korvan::core
