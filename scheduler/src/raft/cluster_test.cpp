// Several coordinators wired together over the Raft calls' wire forms: each
// node is served by a test-only HTTP server that hands the calls to its
// engine (the program itself serves none of the Raft routes).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>

#include "scheduler/src/raft/coordinator.hpp"
#include "testing/src/http_server.hpp"

namespace korvan::scheduler::raft {
namespace {

namespace asio = boost::asio;
using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestHttpServer;

struct Answer {
  bool ok = false;
  std::string body;
};

core::Task<Answer> serve(std::shared_ptr<RaftCoordinator> coord, std::string path, std::string body) {
  auto answer = co_await coord->handle_call_for_test(std::move(path), std::move(body));
  if (!answer) co_return Answer{false, answer.error().flat()};
  co_return Answer{true, std::move(*answer)};
}

// One member: its coordinator (absent once stopped) behind a peer server
// that can be cut off to stand for a partition.
class Member {
 public:
  explicit Member(core::Executor ex)
      : ex_(ex), server_([this](const TestHttpRequest& req) { return handle(req); }) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  void set(std::shared_ptr<RaftCoordinator> coord) {
    std::lock_guard hold(mu_);
    coord_ = std::move(coord);
  }
  std::shared_ptr<RaftCoordinator> coord() const {
    std::lock_guard hold(mu_);
    return coord_;
  }
  void set_reachable(bool reachable) { reachable_ = reachable; }

 private:
  TestHttpResponse handle(const TestHttpRequest& req) {
    auto coord = this->coord();
    if (!reachable_ || !coord) return TestHttpResponse::text(503, "node is down");
    auto answer = asio::co_spawn(ex_, serve(coord, req.target, req.body), asio::use_future).get();
    if (!answer.ok) return TestHttpResponse::text(500, answer.body);
    return TestHttpResponse::text(200, answer.body, "application/json");
  }

  core::Executor ex_;
  mutable std::mutex mu_;
  std::shared_ptr<RaftCoordinator> coord_;
  std::atomic<bool> reachable_{true};
  TestHttpServer server_;  // last: stopped first, while the rest still exists
};

// Polls until `ready` holds or ten seconds pass; true when it held.
template <class F>
core::Task<bool> eventually(F ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await ready()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

class RaftGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = core::AsyncRuntime::create(4);
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    for (int i = 0; i < 3; ++i) members_.push_back(std::make_unique<Member>(rt_->executor()));
    std::map<std::uint64_t, std::string> all;
    for (std::size_t i = 0; i < members_.size(); ++i) all[i + 1] = members_[i]->address();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      RaftConfig config;
      config.node_id = i + 1;
      config.address = members_[i]->address();
      config.heartbeat_interval_ms = 50;
      config.election_timeout_min_ms = 200;
      config.election_timeout_max_ms = 400;
      config.rpc_timeout_ms = 1000;
      auto created = rt_->block_on(RaftCoordinator::create(config));
      ASSERT_TRUE(created) << created.error().flat();
      std::shared_ptr<RaftCoordinator> coord = std::move(*created);
      members_[i]->set(coord);
    }
    for (auto& m : members_) {
      auto st = rt_->block_on(m->coord()->bootstrap_members_for_test(all));
      ASSERT_TRUE(st) << st.error().flat();
    }
  }

  void TearDown() override {
    // Servers first (no call reaches a closing engine), then the engines.
    for (auto& m : members_) m->set_reachable(false);
    for (auto& m : members_) m->set(nullptr);
    members_.clear();
    rt_.reset();
  }

  // The index of the member that leads a term above `after`, once one does.
  std::optional<std::size_t> wait_for_leader(std::uint64_t after_term = 0) {
    std::optional<std::size_t> leader;
    bool found = rt_->block_on(eventually([&]() -> core::Task<bool> {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        auto coord = members_[i]->coord();
        if (!coord) continue;
        auto view = co_await coord->view_for_test();
        if (view && view->is_leader() && view->current_term > after_term) {
          leader = i;
          co_return true;
        }
      }
      co_return false;
    }));
    return found ? leader : std::nullopt;
  }

  // True once member `i` has applied a registration of `node`.
  bool wait_applied(std::size_t i, std::uint64_t node) {
    auto store = members_[i]->coord()->store_for_test();
    return rt_->block_on(eventually([store, node]() -> core::Task<bool> {
      co_return store.state_machine_copy().state.nodes.contains(node);
    }));
  }

  std::unique_ptr<core::AsyncRuntime> rt_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftGroup, ReplicatesCatchesUpAndElectsAfterTheLeaderStops) {
  auto leader = wait_for_leader();
  ASSERT_TRUE(leader);
  auto term = rt_->block_on(members_[*leader]->coord()->view_for_test())->current_term;

  // Replication: a command proposed on the leader is applied everywhere.
  auto proposed = rt_->block_on(members_[*leader]->coord()->propose_for_test(RegisterNode{100, "n100"}));
  ASSERT_TRUE(proposed) << proposed.error().flat();
  for (std::size_t i = 0; i < members_.size(); ++i) EXPECT_TRUE(wait_applied(i, 100)) << "member " << i;

  // Catch-up: a follower cut off while entries commit receives them later.
  std::size_t lagging = (*leader + 1) % members_.size();
  members_[lagging]->set_reachable(false);
  for (std::uint64_t node = 101; node <= 103; ++node) {
    auto r = rt_->block_on(members_[*leader]->coord()->propose_for_test(RegisterNode{node, "n"}));
    ASSERT_TRUE(r) << r.error().flat();
  }
  EXPECT_FALSE(members_[lagging]->coord()->store_for_test().state_machine_copy().state.nodes.contains(103));
  members_[lagging]->set_reachable(true);
  EXPECT_TRUE(wait_applied(lagging, 103));

  // Election: once the leader stops, another member leads a later term and
  // the group goes on committing with the two that are left.
  members_[*leader]->set_reachable(false);
  members_[*leader]->set(nullptr);
  auto next = wait_for_leader(term);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *leader);
  auto after = rt_->block_on(members_[*next]->coord()->propose_for_test(RegisterNode{200, "n200"}));
  ASSERT_TRUE(after) << after.error().flat();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i == *leader) continue;
    EXPECT_TRUE(wait_applied(i, 200)) << "member " << i;
    // Every member's log names the leader of each term in its log ids.
    auto entries = members_[i]->coord()->store_for_test().read_log_range(LogRange::from(2));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().log_id.leader_id.node_id, *next + 1);
  }
}

}  // namespace
}  // namespace korvan::scheduler::raft
