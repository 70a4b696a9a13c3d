#include "scheduler/src/raft/network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::scheduler::raft {
namespace {

using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestHttpServer;

LogId id(std::uint64_t term, std::uint64_t node, std::uint64_t index) { return LogId{{term, node}, index}; }

TEST(RaftNetworkWire, NormalizesAddresses) {
  struct Case {
    std::string address, want;
  };
  std::vector<Case> cases = {
      {"10.0.0.2:9000", "http://10.0.0.2:9000"},
      {"https://n1:9000", "https://n1:9000"},
      {"http://n1:9000", "http://n1:9000"},
      {"HTTP://n1:9000", "http://HTTP://n1:9000"},
      {"n1:9000/", "http://n1:9000/"},
      {"", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_node_url(c.address), c.want) << c.address;
  EXPECT_EQ(normalize_node_url("n1:9000/") + "/raft/vote", "http://n1:9000//raft/vote");
}

TEST(RaftNetworkWire, RequestBodies) {
  Membership m{{{2, 1}}, {{1, {"a:1"}}, {2, {"b:2"}}}};
  AppendEntriesRequest full{Vote{{3, 1}, true},
                            id(2, 1, 4),
                            {LogEntry{id(3, 1, 5), BlankPayload{}},
                             LogEntry{id(3, 1, 6), ClusterCommand{DeregisterNode{4}}},
                             LogEntry{id(3, 1, 7), m}},
                            id(3, 1, 5)};
  struct Case {
    const char* name;
    std::string got, want;
  };
  std::vector<Case> cases = {
      {"vote", encode_vote_request(VoteRequest{Vote{{2, 3}, false}, id(1, 1, 9)}),
       R"({"vote":{"leader_id":{"term":2,"node_id":3},"committed":false},)"
       R"("last_log_id":{"leader_id":{"term":1,"node_id":1},"index":9}})"},
      {"vote without last log id", encode_vote_request(VoteRequest{Vote{{1, 1}, false}, std::nullopt}),
       R"({"vote":{"leader_id":{"term":1,"node_id":1},"committed":false},"last_log_id":null})"},
      {"heartbeat", encode_append_entries_request(AppendEntriesRequest{Vote{{1, 1}, true}, std::nullopt, {}, std::nullopt}),
       R"({"vote":{"leader_id":{"term":1,"node_id":1},"committed":true},"prev_log_id":null,"entries":[],"leader_commit":null})"},
      {"entries of every kind", encode_append_entries_request(full),
       R"({"vote":{"leader_id":{"term":3,"node_id":1},"committed":true},)"
       R"("prev_log_id":{"leader_id":{"term":2,"node_id":1},"index":4},"entries":[)"
       R"({"log_id":{"leader_id":{"term":3,"node_id":1},"index":5},"payload":"Blank"},)"
       R"({"log_id":{"leader_id":{"term":3,"node_id":1},"index":6},"payload":{"Normal":{"DeregisterNode":{"node_id":4}}}},)"
       R"({"log_id":{"leader_id":{"term":3,"node_id":1},"index":7},"payload":{"Membership":)"
       R"({"configs":[[1,2]],"nodes":{"1":{"addr":"a:1"},"2":{"addr":"b:2"}}}}}],)"
       R"("leader_commit":{"leader_id":{"term":3,"node_id":1},"index":5}})"},
      {"empty snapshot", encode_full_snapshot_request(Vote{{1, 1}, true}, ""),
       R"({"vote":{"leader_id":{"term":1,"node_id":1},"committed":true},"snapshot_data":[]})"},
      {"snapshot bytes", encode_full_snapshot_request(Vote{{1, 1}, true}, std::string("{\0\xff", 3)),
       R"({"vote":{"leader_id":{"term":1,"node_id":1},"committed":true},"snapshot_data":[123,0,255]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The serving side reads the same forms back.
  auto back = decode_append_entries_request(encode_append_entries_request(full));
  ASSERT_TRUE(back) << back.error().flat();
  EXPECT_EQ(back->entries, full.entries);
  EXPECT_EQ(back->prev_log_id, full.prev_log_id);
  auto snap = decode_full_snapshot_request(encode_full_snapshot_request(Vote{{1, 1}, true}, std::string("{\0\xff", 3)));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshot_body, std::string("{\0\xff", 3));
}

TEST(RaftNetworkWire, AnswerDecoding) {
  const std::string vote = R"({"leader_id":{"term":2,"node_id":1},"committed":true})";
  struct VoteCase {
    std::string body;
    std::optional<VoteResponse> want;  // none: a decode failure
  };
  std::vector<VoteCase> votes = {
      {R"({"vote":)" + vote + R"(,"vote_granted":true,"last_log_id":null})", VoteResponse{{{2, 1}, true}, true, {}}},
      {R"( {"vote_granted":false,"extra":[1],"vote":)" + vote + "} \n", VoteResponse{{{2, 1}, true}, false, {}}},
      {"[" + vote + R"(,true,{"leader_id":{"term":1,"node_id":1},"index":3}])",
       VoteResponse{{{2, 1}, true}, true, id(1, 1, 3)}},
      {R"({"vote":)" + vote + "}", std::nullopt},
      {R"({"vote_granted":true})", std::nullopt},
      {R"({"vote":)" + vote + R"(,"vote_granted":true,"vote_granted":true})", std::nullopt},
      {R"({"vote":{"leader_id":{"term":2},"committed":true},"vote_granted":true})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : votes) {
    auto got = decode_vote_response(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().flat();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got) << c.body;
    }
  }

  using K = AppendEntriesResponse::Kind;
  struct AppendCase {
    std::string body;
    std::optional<AppendEntriesResponse> want;
  };
  std::vector<AppendCase> appends = {
      {R"("Success")", AppendEntriesResponse{K::Success, {}, {}}},
      {R"( "Conflict" )", AppendEntriesResponse{K::Conflict, {}, {}}},
      {R"({"PartialSuccess":null})", AppendEntriesResponse{K::PartialSuccess, {}, {}}},
      {R"({"PartialSuccess":{"leader_id":{"term":1,"node_id":1},"index":3}})",
       AppendEntriesResponse{K::PartialSuccess, id(1, 1, 3), {}}},
      {R"({"HigherVote":)" + vote + "}", AppendEntriesResponse{K::HigherVote, {}, Vote{{2, 1}, true}}},
      {R"("PartialSuccess")", std::nullopt},
      {R"("HigherVote")", std::nullopt},
      {R"("Failure")", std::nullopt},
      {R"({"Rejected":null})", std::nullopt},
      {R"({"HigherVote":{"leader_id":{"term":2,"node_id":1}}})", std::nullopt},
      {R"("Success" x)", std::nullopt},
  };
  for (const auto& c : appends) {
    auto got = decode_append_entries_response(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().flat();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got) << c.body;
    }
  }

  EXPECT_EQ(*decode_snapshot_response(R"({"vote":)" + vote + "}"), (SnapshotResponse{Vote{{2, 1}, true}}));
  EXPECT_EQ(*decode_snapshot_response("[" + vote + "]"), (SnapshotResponse{Vote{{2, 1}, true}}));
  EXPECT_FALSE(decode_snapshot_response("{}"));
}

TEST(RaftNetworkClient, FactorySharesOneClient) {
  HttpRaftNetworkFactory factory(5000);
  auto a = factory.client_for(2, NodeRecord{"10.0.0.2:9000"});
  auto b = factory.client_for(3, NodeRecord{"10.0.0.3:9000"});
  EXPECT_EQ(a.address(), "10.0.0.2:9000");
  EXPECT_EQ(a.client(), factory.client());
  EXPECT_EQ(b.client(), factory.client());
  EXPECT_EQ(factory.timeout(), std::chrono::milliseconds(5000));
}

TEST(RaftNetworkClient, CallsPostTheBodiesAndDecodeTheAnswers) {
  const std::string vote = R"({"leader_id":{"term":2,"node_id":1},"committed":true})";
  TestHttpServer peer([&](const TestHttpRequest& req) {
    if (req.target == "/raft/vote")
      return TestHttpResponse::text(200, R"({"vote":)" + vote + R"(,"vote_granted":true})", "application/json");
    if (req.target == "/raft/append-entries") return TestHttpResponse::text(200, R"("Conflict")", "application/json");
    if (req.target == "/raft/full-snapshot")
      return TestHttpResponse::text(200, R"({"vote":)" + vote + "}", "application/json");
    return TestHttpResponse::text(404, "");
  });
  HttpRaftNetworkFactory factory(5000);
  // Without a scheme: the client adds "http://".
  auto net = factory.client_for(2, NodeRecord{"127.0.0.1:" + std::to_string(peer.port())});

  auto voted = core::block_on(net.send_vote(VoteRequest{Vote{{2, 2}, false}, std::nullopt}));
  ASSERT_TRUE(voted) << voted.error().flat();
  EXPECT_TRUE(voted->vote_granted);
  EXPECT_FALSE(voted->last_log_id);

  auto appended = core::block_on(net.send_append_entries(AppendEntriesRequest{Vote{{2, 1}, true}, {}, {}, {}}));
  ASSERT_TRUE(appended) << appended.error().flat();
  EXPECT_EQ(appended->kind, AppendEntriesResponse::Kind::Conflict);

  Snapshot snap;
  snap.data.bytes = "abcdef";
  snap.data.position = 3;  // only what is left to read travels
  auto installed = core::block_on(net.send_full_snapshot(Vote{{2, 1}, true}, snap));
  ASSERT_TRUE(installed) << installed.error().flat();
  EXPECT_EQ(snap.data.position, 6u);

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/raft/vote", R"({"vote":{"leader_id":{"term":2,"node_id":2},"committed":false},"last_log_id":null})"},
      {"/raft/append-entries",
       R"({"vote":{"leader_id":{"term":2,"node_id":1},"committed":true},"prev_log_id":null,"entries":[],"leader_commit":null})"},
      {"/raft/full-snapshot", R"({"vote":{"leader_id":{"term":2,"node_id":1},"committed":true},"snapshot_data":[100,101,102]})"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, want[i].first);
    EXPECT_EQ(requests[i].body, want[i].second);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[i].header("Authorization"));
  }
}

struct Voted {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

core::Task<void> vote_once(HttpRaftNetwork net, std::shared_ptr<Voted> out) {
  auto voted = co_await net.send_vote(VoteRequest{Vote{{2, 2}, false}, std::nullopt});
  if (!voted) ++out->failed;
  ++out->done;
}

// Heartbeats reuse connections: the factory's client keeps up to 10 idle
// connections per peer, however many calls ran at once.
TEST(RaftNetworkClient, PeersConnectionsAreReusedUpToTenIdle) {
  constexpr int kParallel = 14;
  testing::ArrivalGate gate(kParallel);
  std::atomic<int> seen{0};
  TestHttpServer peer(testing::ConnectionMode::KeepAlive, [&](const TestHttpRequest&) {
    // The first wave is held until all of it is in flight.
    if (++seen <= kParallel) gate.arrive_and_wait();
    return TestHttpResponse::text(
        200, R"({"vote":{"leader_id":{"term":2,"node_id":2},"committed":false},"vote_granted":true})",
        "application/json");
  });
  auto rt = std::move(*core::AsyncRuntime::create(4));
  HttpRaftNetworkFactory factory(5000);
  auto out = std::make_shared<Voted>();
  for (int i = 0; i < kParallel; ++i) {
    core::spawn(rt->executor(),
                vote_once(factory.client_for(2, NodeRecord{"127.0.0.1:" + std::to_string(peer.port())}), out),
                "vote");
  }
  ASSERT_TRUE(testing::wait_until([&] { return out->done == kParallel; }, std::chrono::seconds(10)));
  EXPECT_EQ(out->failed, 0);
  EXPECT_EQ(peer.accepted(), kParallel);
  EXPECT_TRUE(testing::wait_until([&] { return peer.open_connections() == 10; }, std::chrono::seconds(5)))
      << peer.open_connections() << " connections open";

  auto net = factory.client_for(2, NodeRecord{"127.0.0.1:" + std::to_string(peer.port())});
  for (int i = 0; i < 5; ++i) {
    auto voted = rt->block_on(net.send_vote(VoteRequest{Vote{{2, 2}, false}, std::nullopt}));
    ASSERT_TRUE(voted) << voted.error().flat();
  }
  EXPECT_EQ(peer.accepted(), kParallel) << "later calls ride the idle connections";
}

TEST(RaftNetworkClient, FailuresMapToTheirKinds) {
  TestHttpServer peer([](const TestHttpRequest& req) {
    if (req.target == "/missing/raft/vote") return TestHttpResponse::text(404, "no such route");
    if (req.target == "/odd/raft/vote") return TestHttpResponse::text(452, "odd");
    if (req.target == "/garbled/raft/vote") return TestHttpResponse::text(200, R"({"vote_granted":true})");
    TestHttpResponse hang;
    hang.hang = true;
    return hang;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const int closed_port = testing::free_port();
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port);

  struct Case {
    const char* name;
    std::string address;
    RaftNetworkErrc kind;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix;
  };
  std::vector<Case> cases = {
      {"non-success status", base + "/missing", RaftNetworkErrc::InvalidResponse,
       "Invalid response: HTTP 404 Not Found: no such route", false},
      {"status without a reason phrase", base + "/odd", RaftNetworkErrc::InvalidResponse,
       "Invalid response: HTTP 452 <unknown status code>: odd", false},
      {"answer of the wrong form", base + "/garbled", RaftNetworkErrc::Serialization, "Serialization error: ", true},
      {"connection refused", refused, RaftNetworkErrc::Unreachable,
       "Target node unreachable: Failed to connect to http://" + refused + "/raft/vote: ", true},
      {"time limit", base + "/hang", RaftNetworkErrc::Timeout, "Network request timed out", false},
      {"invalid URL", "bad host:1", RaftNetworkErrc::Http, "HTTP error: ", true},
  };
  HttpRaftNetworkFactory factory(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = factory.client_for(2, NodeRecord{c.address});
    auto got = core::block_on(net.send_vote(VoteRequest{Vote{{1, 1}, false}, std::nullopt}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), make_error_code(c.kind));
    if (c.prefix) EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    else EXPECT_EQ(got.error().message(), c.message);
    // Vote and append failures carry the text alone.
    EXPECT_TRUE(got.error().causes().empty());
  }

  // The snapshot call keeps the HTTP client's error in the chain; its text
  // already ends with that error's, so the report shows it once.
  Snapshot snap;
  auto got = core::block_on(factory.client_for(2, NodeRecord{"bad host:1"}).send_full_snapshot(Vote{}, snap));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), make_error_code(RaftNetworkErrc::Http));
  EXPECT_GT(got.error().frames().size(), 1u);
}

}  // namespace
}  // namespace korvan::scheduler::raft
