#include "scheduler/src/raft/store.hpp"

#include <gtest/gtest.h>

namespace korvan::scheduler::raft {
namespace {

LogId id(std::uint64_t term, std::uint64_t index) { return LogId{{term, 1}, index}; }
LogEntry blank(std::uint64_t term, std::uint64_t index) { return LogEntry{id(term, index), BlankPayload{}}; }

std::vector<std::uint64_t> indexes(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.log_id.index);
  return out;
}

TEST(RaftLogStore, FreshStoreIsEmpty) {
  auto store = new_raft_store();
  auto state = store.log_state();
  EXPECT_FALSE(state.last_purged_log_id);
  EXPECT_FALSE(state.last_log_id);
  EXPECT_FALSE(store.load_vote());
  EXPECT_FALSE(store.load_committed());
  EXPECT_TRUE(store.read_log_range(LogRange::from(0)).empty());
}

TEST(RaftLogStore, Operations) {
  // Each case starts from entries 1..5 (term 1) and runs its steps.
  struct Case {
    const char* name;
    std::function<void(RaftStore&)> steps;
    LogRange read;
    std::vector<std::uint64_t> want;
    std::optional<LogId> want_purged;
    std::optional<std::uint64_t> want_last;
  };
  std::vector<Case> cases = {
      {"half-open read", [](RaftStore&) {}, LogRange::half_open(2, 4), {2, 3}, std::nullopt, 5},
      {"empty half-open range", [](RaftStore&) {}, LogRange::half_open(3, 3), {}, std::nullopt, 5},
      {"start above end", [](RaftStore&) {}, LogRange::half_open(4, 2), {}, std::nullopt, 5},
      {"single index", [](RaftStore&) {}, LogRange::single(3), {3}, std::nullopt, 5},
      {"single missing index", [](RaftStore&) {}, LogRange::single(9), {}, std::nullopt, 5},
      {"excluded start, included end", [](RaftStore&) {},
       LogRange{LogRange::Bound::Excluded, 1, LogRange::Bound::Included, 3}, {2, 3}, std::nullopt, 5},
      {"truncate from 0 empties the log and keeps the purge point",
       [](RaftStore& s) { s.purge_log_through(id(1, 1)); s.truncate_log_from(id(9, 0)); },
       LogRange::from(0), {}, id(1, 1), std::nullopt},
      {"truncate above the last entry removes nothing", [](RaftStore& s) { s.truncate_log_from(id(1, 9)); },
       LogRange::from(0), {1, 2, 3, 4, 5}, std::nullopt, 5},
      {"truncate uses only the index", [](RaftStore& s) { s.truncate_log_from(LogId{{77, 9}, 4}); },
       LogRange::from(0), {1, 2, 3}, std::nullopt, 3},
      {"read straddling the purge point", [](RaftStore& s) { s.purge_log_through(id(1, 2)); },
       LogRange::half_open(1, 5), {3, 4}, id(1, 2), 5},
      {"purge beyond the end empties the log", [](RaftStore& s) { s.purge_log_through(id(3, 9)); },
       LogRange::from(0), {}, id(3, 9), std::nullopt},
      {"purge with a lower id replaces the purge point",
       [](RaftStore& s) { s.purge_log_through(id(1, 3)); s.purge_log_through(id(1, 1)); },
       LogRange::from(0), {4, 5}, id(1, 1), 5},
      {"append replaces an entry at the same index, keeps those above",
       [](RaftStore& s) { s.append_log_entries({blank(2, 3)}); }, LogRange::from(0), {1, 2, 3, 4, 5},
       std::nullopt, 5},
      {"out-of-order appends read back ascending",
       [](RaftStore& s) { s.append_log_entries({blank(1, 9), blank(1, 7)}); }, LogRange::from(6), {7, 9},
       std::nullopt, 9},
      {"empty append changes nothing", [](RaftStore& s) { s.append_log_entries({}); }, LogRange::from(0),
       {1, 2, 3, 4, 5}, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = new_raft_store();
    store.append_log_entries({blank(1, 1), blank(1, 2), blank(1, 3), blank(1, 4), blank(1, 5)});
    c.steps(store);
    EXPECT_EQ(indexes(store.read_log_range(c.read)), c.want);
    auto state = store.log_state();
    EXPECT_EQ(state.last_purged_log_id, c.want_purged);
    if (c.want_last) {
      ASSERT_TRUE(state.last_log_id);
      EXPECT_EQ(state.last_log_id->index, *c.want_last);
    } else {
      EXPECT_FALSE(state.last_log_id);
    }
  }
}

TEST(RaftLogStore, ReplacedEntryCarriesTheNewTerm) {
  auto store = new_raft_store();
  store.append_log_entries({blank(1, 1), blank(1, 2)});
  store.append_log_entries({blank(2, 1)});
  EXPECT_EQ(store.read_log_range(LogRange::single(1)).at(0).log_id, id(2, 1));
}

TEST(RaftLogStore, VoteAndCommitted) {
  auto store = new_raft_store();
  store.store_vote(Vote{{5, 2}, true});
  store.store_vote(Vote{{3, 1}, false});  // lower term: still replaces
  EXPECT_EQ(store.load_vote(), (Vote{{3, 1}, false}));
  store.store_committed(id(1, 4));
  EXPECT_FALSE(store.load_committed());
}

TEST(RaftLogStore, CopiesShareTheRecords) {
  auto store = new_raft_store();
  auto reader = store.log_reader();
  store.append_log_entries({blank(1, 1)});
  EXPECT_EQ(indexes(reader.read_log_range(LogRange::from(0))), (std::vector<std::uint64_t>{1}));
  auto builder = store.snapshot_builder();
  (void)store.apply_entries({blank(1, 1)});
  EXPECT_EQ(builder.load_applied_state().first, id(1, 1));
}

TEST(RaftStateMachineStore, FreshStoreAndEmptySnapshot) {
  auto store = new_raft_store();
  auto [applied, membership] = store.load_applied_state();
  EXPECT_FALSE(applied);
  EXPECT_EQ(membership, StoredMembership{});
  EXPECT_FALSE(store.current_snapshot());
  auto snap = store.make_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->meta.snapshot_id, "0-0");
  EXPECT_FALSE(snap->meta.last_log_id);
  EXPECT_EQ(snap->data.bytes, encode_cluster_state(ClusterState{}));
  EXPECT_EQ(snap->data.position, 0u);
  EXPECT_FALSE(store.current_snapshot());
  EXPECT_TRUE(store.apply_entries({}).empty());
  EXPECT_FALSE(store.load_applied_state().first);
}

TEST(RaftStateMachineStore, ApplyEntries) {
  Membership one{{{1}}, {{1, {"10.0.0.1:9000"}}}};
  auto store = new_raft_store();
  auto responses = store.apply_entries({
      LogEntry{id(1, 0), one},
      LogEntry{id(1, 1), BlankPayload{}},
      LogEntry{id(2, 2), ClusterCommand{UpdateServiceState{"api", ServiceState{}}}},
      LogEntry{id(2, 3), ClusterCommand{UpdateServiceAssignment{"nope", {1}}}},
      LogEntry{LogId{{2, 1}, 17}, ClusterCommand{UpdateServiceAssignment{"api", {1}}}},
  });
  EXPECT_EQ(responses, (std::vector<ClusterResponse>{ClusterResponse::ok(), ClusterResponse::ok(),
                                                     ClusterResponse::ok(),
                                                     ClusterResponse::failure("Service not found: nope"),
                                                     ClusterResponse::ok()}));
  auto sm = store.state_machine_copy();
  EXPECT_EQ(sm.last_applied_log, (LogId{{2, 1}, 17}));
  EXPECT_EQ(sm.last_membership, (StoredMembership{id(1, 0), one}));
  EXPECT_EQ(sm.state.services.at("api").assigned_nodes, (std::vector<std::uint64_t>{1}));
  // The copies inside the state change only through a snapshot install.
  EXPECT_FALSE(sm.state.last_applied_log);
  EXPECT_EQ(sm.state.last_membership, StoredMembership{});

  auto snap = store.make_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->meta.snapshot_id, "T2-N1-17");
  EXPECT_EQ(snap->meta.last_log_id, (LogId{{2, 1}, 17}));
  EXPECT_EQ(snap->meta.last_membership, (StoredMembership{id(1, 0), one}));
  EXPECT_TRUE(snap->data.bytes.starts_with(R"({"last_applied_log":null,)"));
}

TEST(RaftStateMachineStore, RestoreSnapshot) {
  ClusterState body;
  body.nodes[5] = NodeInfo{5, "e", 1, 1, {}};
  body.last_applied_log = id(1, 3);
  const std::string good = encode_cluster_state(body);
  SnapshotMeta meta{id(4, 40), StoredMembership{id(4, 1), Membership{{{5}}, {{5, {"e"}}}}}, "T4-N1-40"};

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t position;
    bool ok;
  };
  std::vector<Case> cases = {
      {"valid body", good, 0, true},
      {"position at the end still parses from byte 0", good, good.size(), true},
      {"trailing whitespace", good + " \n\r\t", 0, true},
      {"empty buffer", "", 0, false},
      {"truncated", good.substr(0, good.size() - 1), 0, false},
      {"text after the body", good + " x", 0, false},
      {"missing required field", R"({"services":{},"nodes":{},"scale_events":[]})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = new_raft_store();
    (void)store.apply_entries({LogEntry{id(1, 1), ClusterCommand{RegisterNode{9, "gone"}}}});
    auto before = store.state_machine_copy();
    auto st = store.restore_snapshot(meta, SnapshotData{c.bytes, c.position});
    auto after = store.state_machine_copy();
    EXPECT_FALSE(store.current_snapshot());
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "Failed to read snapshot");
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.last_applied_log, before.last_applied_log);
      continue;
    }
    ASSERT_TRUE(st) << st.error().flat();
    // The meta wins over the body's own copy; the old node is gone.
    EXPECT_EQ(after.last_applied_log, id(4, 40));
    EXPECT_EQ(after.last_membership, meta.last_membership);
    EXPECT_EQ(after.state, body);
    EXPECT_FALSE(after.state.nodes.contains(9));
  }
}

}  // namespace
}  // namespace korvan::scheduler::raft
