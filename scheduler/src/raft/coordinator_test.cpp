#include "scheduler/src/raft/coordinator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scheduler/src/error.hpp"

namespace korvan::scheduler::raft {
namespace {

namespace asio = boost::asio;

RaftConfig node_init_config() {
  RaftConfig c;
  c.node_id = 1;
  c.address = "10.0.0.1:9000";
  c.raft_port = 9000;
  return c;
}

// Polls the engine until `ready` holds or five seconds pass.
template <class F>
core::Task<core::Result<EngineView>> wait_for(RaftCoordinator& coord, F ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto view = co_await coord.view_for_test();
    if (!view || ready(*view) || std::chrono::steady_clock::now() > deadline) co_return view;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(RaftCoordinator, SettingsCheck) {
  struct Case {
    const char* name;
    std::uint64_t heartbeat, min, max, node_id;
    bool ok;
  };
  std::vector<Case> cases = {
      {"node init's values", 150, 300, 600, 1, true},
      {"heartbeat equal to the election minimum", 300, 300, 600, 1, false},
      {"heartbeat above the election minimum", 400, 300, 600, 1, false},
      {"election minimum equal to the maximum", 150, 600, 600, 1, false},
      {"election minimum above the maximum", 150, 700, 600, 1, false},
      {"zero heartbeat", 0, 300, 600, 1, false},
      {"timeout beyond libraft's range", 150, 300, 1ull << 33, 1, false},
      {"node id 0", 150, 300, 600, 0, false},
  };
  auto rt = core::AsyncRuntime::create(2);
  ASSERT_TRUE(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = node_init_config();
    config.heartbeat_interval_ms = c.heartbeat;
    config.election_timeout_min_ms = c.min;
    config.election_timeout_max_ms = c.max;
    config.node_id = c.node_id;
    auto created = (*rt)->block_on(RaftCoordinator::create(config));
    if (c.ok) {
      EXPECT_TRUE(created) << created.error().flat();
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), make_error_code(Errc::InvalidConfig));
    EXPECT_TRUE(created.error().message().starts_with("Invalid configuration: Invalid Raft config: "))
        << created.error().message();
  }
}

TEST(RaftCoordinator, BootstrapsOneMemberGroupAndAppliesThroughIt) {
  auto rt = core::AsyncRuntime::create(2);
  ASSERT_TRUE(rt);
  auto created = (*rt)->block_on(RaftCoordinator::create(node_init_config()));
  ASSERT_TRUE(created) << created.error().flat();
  auto& coord = **created;

  // Before bootstrap the engine has not started and the store is empty.
  auto store = coord.store_for_test();
  EXPECT_FALSE(store.log_state().last_log_id);

  auto boot = (*rt)->block_on(coord.bootstrap());
  ASSERT_TRUE(boot) << boot.error().flat();
  auto view = (*rt)->block_on(wait_for(coord, [](const EngineView& v) { return v.is_leader() && v.last_applied >= 1; }));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->is_leader());
  EXPECT_EQ(view->leader_id, 1u);

  // The membership entry carries exactly one voter with the address as given.
  Membership want{{{1}}, {{1, {"10.0.0.1:9000"}}}};
  auto first = store.read_log_range(LogRange::single(1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, EntryPayload(want));
  auto sm = store.state_machine_copy();
  EXPECT_EQ(sm.last_membership.membership, want);
  EXPECT_EQ(sm.last_membership.log_id->index, 1u);
  ASSERT_TRUE(sm.last_applied_log);
  EXPECT_EQ(sm.last_applied_log->index, view->last_applied);
  // The vote names this node, established, in the current term.
  auto vote = store.load_vote();
  ASSERT_TRUE(vote);
  EXPECT_EQ(*vote, (Vote{{view->current_term, 1}, true}));

  // Commands applied through the engine reach the state and answer per entry.
  auto registered = (*rt)->block_on(coord.propose_for_test(RegisterNode{1, "10.0.0.1:9000"}));
  ASSERT_TRUE(registered) << registered.error().flat();
  EXPECT_EQ(*registered, ClusterResponse::ok());
  auto missing = (*rt)->block_on(coord.propose_for_test(UpdateServiceAssignment{"api", {1}}));
  ASSERT_TRUE(missing) << missing.error().flat();
  EXPECT_EQ(*missing, ClusterResponse::failure("Service not found: api"));
  sm = store.state_machine_copy();
  EXPECT_EQ(sm.state.nodes.at(1).address, "10.0.0.1:9000");
  view = (*rt)->block_on(coord.view_for_test());
  EXPECT_EQ(sm.last_applied_log->index, view->last_applied);
  // The leader's log ids name it as the leader of their term.
  auto last = store.read_log_range(LogRange::single(view->last_index));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].log_id.leader_id, (LeaderId{view->current_term, 1}));

  // libraft refuses a second bootstrap once started ("operation can't be
  // performed at this time").
  auto again = (*rt)->block_on(coord.bootstrap());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), make_error_code(Errc::Raft));
  EXPECT_TRUE(again.error().message().starts_with("Raft consensus error: Bootstrap failed: "))
      << again.error().message();
}

TEST(RaftCoordinator, DroppingTheCoordinatorClosesTheEngine) {
  auto rt = core::AsyncRuntime::create(2);
  ASSERT_TRUE(rt);
  for (int i = 0; i < 3; ++i) {
    auto created = (*rt)->block_on(RaftCoordinator::create(node_init_config()));
    ASSERT_TRUE(created);
    auto store = (*created)->store_for_test();
    ASSERT_TRUE((*rt)->block_on((*created)->bootstrap()));
    created->reset();
    // The store handle outlives the engine; nothing else is left running.
    EXPECT_TRUE(store.log_state().last_log_id);
  }
}

}  // namespace
}  // namespace korvan::scheduler::raft
