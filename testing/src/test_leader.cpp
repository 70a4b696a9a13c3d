#include "testing/src/test_leader.hpp"

#include <algorithm>
#include <chrono>

#include "core/src/base64.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/json_text.hpp"
#include "core/src/sha256.hpp"

namespace korvan::testing {
namespace {

struct JoinRequest {
  std::string token;
  std::string advertise_addr;
  std::uint16_t overlay_port = 0;
  std::uint16_t raft_port = 0;
  std::string wg_public_key;
  std::string mode;
  std::optional<std::vector<std::string>> services;
};

struct ModeRequest {
  std::string mode;
  std::optional<std::vector<std::string>> services;
};

struct LabelRequest {
  std::string key;
  std::string value;
};

struct TokenSecret {
  std::string auth_secret;
};

// Every member required (null allowed where the reader allows it), nothing
// else: a client that drops, repeats or invents a member is caught.
const core::JsonRecord<JoinRequest>& join_record() {
  static const core::JsonRecord<JoinRequest> r(
      "struct NodeJoinRequest",
      {core::json_required("token", &JoinRequest::token),
       core::json_required("advertise_addr", &JoinRequest::advertise_addr),
       core::json_required("overlay_port", &JoinRequest::overlay_port),
       core::json_required("raft_port", &JoinRequest::raft_port),
       core::json_required("wg_public_key", &JoinRequest::wg_public_key),
       core::json_required("mode", &JoinRequest::mode),
       core::json_required("services", &JoinRequest::services)});
  return r;
}

const core::JsonRecord<ModeRequest>& mode_record() {
  static const core::JsonRecord<ModeRequest> r("struct NodeModeRequest",
                                               {core::json_required("mode", &ModeRequest::mode),
                                                core::json_required("services", &ModeRequest::services)});
  return r;
}

const core::JsonRecord<LabelRequest>& label_record() {
  static const core::JsonRecord<LabelRequest> r("struct NodeLabelRequest",
                                                {core::json_required("key", &LabelRequest::key),
                                                 core::json_required("value", &LabelRequest::value)});
  return r;
}

const core::JsonRecord<TokenSecret>& token_record() {
  static const core::JsonRecord<TokenSecret> r("struct ClusterJoinToken",
                                               {core::json_required("auth_secret", &TokenSecret::auth_secret)},
                                               core::JsonUnknownKeys::Skip);
  return r;
}

TestHttpResponse json_answer(int status, std::string body) {
  TestHttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

TestHttpResponse error_answer(int status, std::string_view message) {
  std::string body = "{\"error\":";
  core::append_json_string(body, message);
  body += "}";
  return json_answer(status, std::move(body));
}

std::string status_json(const LeaderNode& n) {
  std::string out = "{\"id\":";
  core::append_json_string(out, n.id);
  out += ",\"address\":";
  core::append_json_string(out, n.address);
  out += ",\"status\":";
  core::append_json_string(out, n.status);
  out += ",\"mode\":";
  core::append_json_string(out, n.mode);
  out += ",\"services\":[";
  for (std::size_t i = 0; i < n.services.size(); ++i) {
    if (i) out += ",";
    core::append_json_string(out, n.services[i]);
  }
  out += "],\"is_leader\":";
  out += n.is_leader ? "true" : "false";
  // A member the records do not name: readers must skip it.
  out += ",\"labels\":{";
  bool first = true;
  for (const auto& [k, v] : n.labels) {
    if (!first) out += ",";
    first = false;
    core::append_json_string(out, k);
    out += ":";
    core::append_json_string(out, v);
  }
  out += "}}";
  return out;
}

std::string peer_json(const LeaderNode& n) {
  std::string out = "{\"node_id\":";
  core::append_json_string(out, n.id);
  out += ",\"raft_node_id\":" + std::to_string(n.raft_node_id);
  out += ",\"advertise_addr\":";
  core::append_json_string(out, n.advertise_addr);
  out += ",\"overlay_port\":" + std::to_string(n.overlay_port);
  out += ",\"raft_port\":" + std::to_string(n.raft_port);
  out += ",\"wg_public_key\":";
  core::append_json_string(out, n.wg_public_key);
  out += ",\"overlay_ip\":";
  core::append_json_string(out, n.overlay_ip);
  out += "}";
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding of one path segment; nothing for a broken escape.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> bearer(const TestHttpRequest& req) {
  auto value = req.header("Authorization");
  if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
  return value->substr(7);
}

bool is_json(const TestHttpRequest& req) {
  auto type = req.header("Content-Type");
  return type && type->rfind("application/json", 0) == 0;
}

}  // namespace

TestLeader::TestLeader(TestLeaderOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<TestHttpServer>([this](const TestHttpRequest& req) { return handle(req); });
}

TestLeader::~TestLeader() { server_.reset(); }

int TestLeader::port() const { return server_->port(); }
std::string TestLeader::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
std::string TestLeader::url() const { return "http://" + endpoint(); }

void TestLeader::add_node(LeaderNode node) {
  std::lock_guard lock(mu_);
  nodes_.push_back(std::move(node));
}

void TestLeader::accept_join_token(LeaderJoinToken token) {
  std::lock_guard lock(mu_);
  options_.join_tokens.push_back(std::move(token));
}

std::vector<LeaderNode> TestLeader::nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::optional<LeaderNode> TestLeader::node(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_)
    if (n.id == id) return n;
  return std::nullopt;
}

bool TestLeader::last_remove_forced() const {
  std::lock_guard lock(mu_);
  return last_remove_forced_;
}

void TestLeader::set_now(std::uint64_t now) {
  std::lock_guard lock(mu_);
  now_override_ = now;
}

std::vector<TestHttpRequest> TestLeader::requests() const { return server_->requests(); }

TestHttpResponse TestLeader::join(const TestHttpRequest& req) {
  if (!is_json(req)) return error_answer(415, "expected application/json");
  if (req.header("Authorization")) return error_answer(400, "the join route takes no Authorization header");
  auto body = core::json_read_text(req.body, join_record().reader());
  if (!body) return error_answer(400, body.error().display());

  // The token as `node init` prints it: URL-safe base64 without padding, or
  // standard base64 with padding.
  auto bytes = core::base64_decode(body->token, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
  if (!bytes) bytes = core::base64_decode(body->token, core::Base64Alphabet::Standard, core::Base64Padding::Required);
  if (!bytes) return error_answer(401, "invalid join token");
  auto secret = core::json_read_text(*bytes, token_record().reader());
  if (!secret) return error_answer(401, "invalid join token");
  const std::string hash = core::sha256_hex(secret->auth_secret);

  auto key = core::base64_decode(body->wg_public_key);
  if (!key || key->size() != 32) return error_answer(400, "wg_public_key is not a 32-byte base64 key");

  std::lock_guard lock(mu_);
  const std::uint64_t now = now_override_ ? *now_override_ : options_.now ? options_.now() : 0;
  auto known = std::find_if(options_.join_tokens.begin(), options_.join_tokens.end(),
                            [&](const LeaderJoinToken& t) { return t.secret_sha256 == hash; });
  if (known == options_.join_tokens.end()) return error_answer(401, "invalid join token");
  if (known->expires_at < now) return error_answer(401, "join token expired");
  for (const auto& n : nodes_) {
    if (n.wg_public_key == body->wg_public_key || n.advertise_addr == body->advertise_addr)
      return error_answer(409, "node already joined");
  }

  std::uint64_t raft_id = 1;
  for (const auto& n : nodes_) raft_id = std::max(raft_id, n.raft_node_id + 1);
  LeaderNode node;
  node.raft_node_id = raft_id;
  node.id = options_.assign_id ? options_.assign_id(raft_id) : "node-" + std::to_string(raft_id);
  node.advertise_addr = body->advertise_addr;
  node.address = body->advertise_addr + ":3669";
  node.mode = body->mode;
  node.services = body->services.value_or(std::vector<std::string>{});
  node.overlay_port = body->overlay_port;
  node.raft_port = body->raft_port;
  node.wg_public_key = body->wg_public_key;
  node.overlay_ip = "10.200.0." + std::to_string(raft_id);

  std::string out = "{\"node_id\":";
  core::append_json_string(out, node.id);
  out += ",\"raft_node_id\":" + std::to_string(node.raft_node_id);
  out += ",\"overlay_ip\":";
  core::append_json_string(out, node.overlay_ip);
  out += ",\"peers\":[";
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (i) out += ",";
    out += peer_json(nodes_[i]);
  }
  out += "]}";
  nodes_.push_back(std::move(node));
  return json_answer(200, std::move(out));
}

TestHttpResponse TestLeader::handle(const TestHttpRequest& req) {
  std::string_view target = req.target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  std::vector<std::string> parts;
  if (target.empty() || target.front() != '/') return error_answer(400, "bad target");
  for (std::size_t start = 1;;) {
    auto slash = target.find('/', start);
    auto piece = decode_segment(target.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!piece) return error_answer(400, "bad percent-encoding");
    parts.push_back(std::move(*piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto route = [&](std::initializer_list<std::string_view> prefix, std::size_t extra) {
    if (parts.size() != prefix.size() + extra) return false;
    std::size_t i = 0;
    for (auto p : prefix)
      if (parts[i++] != p) return false;
    return true;
  };

  if (req.method == "POST" && route({"api", "v1", "cluster", "join"}, 0)) return join(req);

  if (req.method == "POST" && route({"api", "v1", "auth", "verify"}, 0)) {
    auto key = bearer(req);
    if (!key || !options_.accept_key || !options_.accept_key(*key, "")) return error_answer(401, "invalid key");
    return json_answer(200, "{\"valid\":true}");
  }
  if (req.method == "GET" && parts.size() == 5 && route({"api", "v1", "deployments"}, 2) && parts[4] == "spec") {
    const std::string& deployment = parts[3];
    auto key = bearer(req);
    if (!key || !options_.accept_key || !options_.accept_key(*key, deployment))
      return error_answer(401, "invalid key");
    auto spec = options_.specs.find(deployment);
    if (spec == options_.specs.end()) return error_answer(404, "deployment not found");
    return json_answer(200, spec->second);
  }

  if (!(parts.size() >= 4 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "cluster" && parts[3] == "nodes"))
    return error_answer(404, "no such route");
  // The node routes take no credential.
  if (req.header("Authorization")) return error_answer(400, "unexpected Authorization header");

  std::lock_guard lock(mu_);
  if (req.method == "GET" && parts.size() == 4) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (i) out += ",";
      out += status_json(nodes_[i]);
    }
    out += "]";
    return json_answer(200, std::move(out));
  }
  if (parts.size() < 5) return error_answer(404, "no such route");
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const LeaderNode& n) { return n.id == parts[4]; });
  if (it == nodes_.end()) return error_answer(404, "node not found");

  if (parts.size() == 5 && req.method == "GET") return json_answer(200, status_json(*it));
  if (parts.size() == 5 && req.method == "DELETE") {
    if (!query.empty() && query != "force=true") return error_answer(400, "unknown query");
    if (it->is_leader) return error_answer(409, "cannot remove the leader");
    last_remove_forced_ = query == "force=true";
    nodes_.erase(it);
    return json_answer(200, "{}");
  }
  if (parts.size() == 6 && parts[5] == "mode" && req.method == "PUT") {
    if (!is_json(req)) return error_answer(415, "expected application/json");
    auto body = core::json_read_text(req.body, mode_record().reader());
    if (!body) return error_answer(400, body.error().display());
    if (body->mode != "full" && body->mode != "dedicated" && body->mode != "replicate")
      return error_answer(400, "unknown mode");
    it->mode = body->mode;
    it->services = body->services.value_or(std::vector<std::string>{});
    return json_answer(200, "{}");
  }
  if (parts.size() == 6 && parts[5] == "labels" && req.method == "POST") {
    if (!is_json(req)) return error_answer(415, "expected application/json");
    auto body = core::json_read_text(req.body, label_record().reader());
    if (!body) return error_answer(400, body.error().display());
    it->labels[body->key] = body->value;
    return json_answer(200, "{}");
  }
  return error_answer(405, "method not allowed");
}

}  // namespace korvan::testing
