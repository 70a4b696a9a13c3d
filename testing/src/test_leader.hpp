#pragma once
// A cluster leader's node API for tests, on 127.0.0.1 (free port), written
// from the API's contract as the node commands and `join` call it:
//
//   POST   /api/v1/cluster/join                 admit a node (cluster join token in the body)
//   GET    /api/v1/cluster/nodes                every node, as an array of node status records
//   GET    /api/v1/cluster/nodes/{id}           one record, 404 for an unknown id
//   DELETE /api/v1/cluster/nodes/{id}[?force=true]
//   PUT    /api/v1/cluster/nodes/{id}/mode      {"mode": ..., "services": [...] | null}
//   POST   /api/v1/cluster/nodes/{id}/labels    {"key": ..., "value": ...}
//   POST   /api/v1/auth/verify                  bearer key check
//   GET    /api/v1/deployments/{deployment}/spec  the spec as JSON, bearer key required
//
// It is strict where a client could go wrong: request bodies must have exactly
// the documented members (a missing, repeated or extra one is 400), path
// segments are percent-decoded and must match an id exactly (so an id sent
// unescaped lands on another route or id and fails), a join token is admitted
// only when the SHA-256 of its secret is one the test registered and it has
// not expired, and a node whose WireGuard key already joined is refused
// (a replayed join). Keys are checked by a callback, so tests decide what a
// valid credential is.
//
// Handlers run on the server's worker threads; the node table sits behind a
// mutex, so tests may inspect it while requests are served.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/src/http_server.hpp"

namespace korvan::testing {

struct LeaderNode {
  std::string id;
  std::uint64_t raft_node_id = 0;
  std::string advertise_addr;  // host only
  std::string address;         // host:port as node status records show it
  std::string status = "ready";
  std::string mode = "full";
  std::vector<std::string> services;
  bool is_leader = false;
  std::uint16_t overlay_port = 51820;
  std::uint16_t raft_port = 9000;
  std::string wg_public_key;
  std::string overlay_ip;
  std::map<std::string, std::string> labels;
};

struct LeaderJoinToken {
  std::string secret_sha256;  // lower-case hex
  std::uint64_t expires_at = 0;  // UNIX seconds; the token is refused after it
};

struct TestLeaderOptions {
  std::vector<LeaderJoinToken> join_tokens;
  // Decides a bearer key; `deployment` is empty for /auth/verify and the
  // requested deployment for a spec.
  std::function<bool(std::string_view key, std::string_view deployment)> accept_key;
  // Deployment name -> its spec as JSON text.
  std::map<std::string, std::string> specs;
  // The node id given to the n-th admitted node (n = its Raft id).
  std::function<std::string(std::uint64_t raft_node_id)> assign_id;
  // UNIX seconds.
  std::function<std::uint64_t()> now;
};

class TestLeader {
 public:
  explicit TestLeader(TestLeaderOptions options);
  ~TestLeader();
  TestLeader(const TestLeader&) = delete;
  TestLeader& operator=(const TestLeader&) = delete;

  int port() const;
  // "127.0.0.1:<port>"
  std::string endpoint() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  void add_node(LeaderNode node);
  // Admits joins with this token from now on.
  void accept_join_token(LeaderJoinToken token);
  std::vector<LeaderNode> nodes() const;
  std::optional<LeaderNode> node(const std::string& id) const;
  // Whether the last DELETE carried force=true.
  bool last_remove_forced() const;
  void set_now(std::uint64_t now);

  // Every request received, in arrival order.
  std::vector<TestHttpRequest> requests() const;

 private:
  TestHttpResponse handle(const TestHttpRequest& req);
  TestHttpResponse join(const TestHttpRequest& req);

  TestLeaderOptions options_;
  mutable std::mutex mu_;
  std::vector<LeaderNode> nodes_;
  std::uint64_t next_raft_id_ = 2;
  bool last_remove_forced_ = false;
  std::optional<std::uint64_t> now_override_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace korvan::testing
