#include "scheduler/src/raft/network.hpp"

#include <boost/beast/http/status.hpp>

#include "core/src/json_reader.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"

namespace korvan::scheduler::raft {

namespace {

constexpr std::string_view kTarget = "korvan_scheduler::raft";

class RaftNetworkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "raft network"; }
  std::string message(int code) const override {
    switch (static_cast<RaftNetworkErrc>(code)) {
      case RaftNetworkErrc::Timeout: return "Network request timed out";
      case RaftNetworkErrc::Unreachable: return "Target node unreachable";
      case RaftNetworkErrc::Serialization: return "Serialization error";
      case RaftNetworkErrc::InvalidResponse: return "Invalid response";
      case RaftNetworkErrc::Http: return "HTTP error";
    }
    return "unknown raft network error";
  }
};

using core::JsonError;
using core::JsonResult;
using core::JsonSource;

// ---- records ----

const core::JsonRecord<Vote>& vote_record() {
  static const core::JsonRecord<Vote> r{
      "struct Vote",
      {core::json_required("leader_id", &Vote::leader_id, read_leader_id),
       core::json_required("committed", &Vote::committed)},
      core::JsonUnknownKeys::Skip};
  return r;
}

JsonResult<Vote> read_vote(JsonSource& s) { return vote_record().read(s); }

const core::JsonRecord<VoteResponse>& vote_response_record() {
  static const core::JsonRecord<VoteResponse> r{
      "struct VoteResponse",
      {core::json_required("vote", &VoteResponse::vote, read_vote),
       core::json_required("vote_granted", &VoteResponse::vote_granted),
       core::json_optional_field("last_log_id", &VoteResponse::last_log_id, read_optional_log_id)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<SnapshotResponse>& snapshot_response_record() {
  static const core::JsonRecord<SnapshotResponse> r{
      "struct SnapshotResponse", {core::json_required("vote", &SnapshotResponse::vote, read_vote)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<VoteRequest>& vote_request_record() {
  static const core::JsonRecord<VoteRequest> r{
      "struct VoteRequest",
      {core::json_required("vote", &VoteRequest::vote, read_vote),
       core::json_optional_field("last_log_id", &VoteRequest::last_log_id, read_optional_log_id)},
      core::JsonUnknownKeys::Skip};
  return r;
}

// "Blank", {"Normal": command} or {"Membership": membership}.
JsonResult<EntryPayload> read_payload(JsonSource& s) {
  auto value = KORVAN_TRY(s.read_value());
  if (value.kind() == core::JsonValue::Kind::String) {
    if (value.as_string() == "Blank") return EntryPayload(BlankPayload{});
  } else if (value.kind() == core::JsonValue::Kind::Object && value.as_object().size() == 1) {
    const auto& [name, body] = value.as_object().front();
    core::JsonValueSource inner(body);
    if (name == "Normal") return EntryPayload(KORVAN_TRY(read_cluster_command(inner)));
    if (name == "Membership") return EntryPayload(KORVAN_TRY(read_membership(inner)));
  }
  static constexpr std::string_view kNames[] = {"Blank", "Normal", "Membership"};
  return s.place(JsonError::unknown_variant(value.describe(), kNames));
}

const core::JsonRecord<LogEntry>& log_entry_record() {
  static const core::JsonRecord<LogEntry> r{
      "struct Entry",
      {core::json_required("log_id", &LogEntry::log_id, read_log_id),
       core::json_required("payload", &LogEntry::payload, read_payload)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<AppendEntriesRequest>& append_request_record() {
  static const core::JsonRecord<AppendEntriesRequest> r{
      "struct AppendEntriesRequest",
      {core::json_required("vote", &AppendEntriesRequest::vote, read_vote),
       core::json_optional_field("prev_log_id", &AppendEntriesRequest::prev_log_id, read_optional_log_id),
       core::json_required("entries", &AppendEntriesRequest::entries, core::json_list(log_entry_record().reader())),
       core::json_optional_field("leader_commit", &AppendEntriesRequest::leader_commit, read_optional_log_id)},
      core::JsonUnknownKeys::Skip};
  return r;
}

struct RawSnapshotRequest {
  Vote vote;
  std::vector<std::uint8_t> snapshot_data;
};
const core::JsonRecord<RawSnapshotRequest>& snapshot_request_record() {
  static const core::JsonRecord<RawSnapshotRequest> r{
      "struct InstallSnapshotRequest",
      {core::json_required("vote", &RawSnapshotRequest::vote, read_vote),
       core::json_required("snapshot_data", &RawSnapshotRequest::snapshot_data)},
      core::JsonUnknownKeys::Skip};
  return r;
}

JsonResult<AppendEntriesResponse> read_append_response(JsonSource& s) {
  static constexpr std::string_view kNames[] = {"Success", "PartialSuccess", "HigherVote", "Conflict"};
  auto value = KORVAN_TRY(s.read_value());
  AppendEntriesResponse out;
  if (value.kind() == core::JsonValue::Kind::String) {
    if (value.as_string() == "Success") return out;
    if (value.as_string() == "Conflict") {
      out.kind = AppendEntriesResponse::Kind::Conflict;
      return out;
    }
    return s.place(JsonError::unknown_variant(value.as_string(), kNames));
  }
  if (value.kind() == core::JsonValue::Kind::Object && value.as_object().size() == 1) {
    const auto& [name, body] = value.as_object().front();
    core::JsonValueSource inner(body);
    if (name == "PartialSuccess") {
      out.kind = AppendEntriesResponse::Kind::PartialSuccess;
      auto matched = read_optional_log_id(inner);
      if (!matched) return s.place(std::move(matched).error());
      out.matched = *matched;
      return out;
    }
    if (name == "HigherVote") {
      out.kind = AppendEntriesResponse::Kind::HigherVote;
      auto vote = read_vote(inner);
      if (!vote) return s.place(std::move(vote).error());
      out.higher_vote = *vote;
      return out;
    }
    return s.place(JsonError::unknown_variant(name, kNames));
  }
  return s.place(JsonError::invalid_type(value.describe(), "enum AppendEntriesResponse"));
}

template <class T, class F>
core::Result<T> decode_whole(std::string_view text, F read) {
  core::JsonReader reader(text);
  JsonResult<T> value = read(reader);
  if (!value) return std::move(value).error().to_error();
  auto done = reader.finish();
  if (!done) return std::move(done).error().to_error();
  return std::move(value).value();
}

void put_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

}  // namespace

const std::error_category& raft_network_category() {
  static const RaftNetworkCategory category;
  return category;
}
std::error_code make_error_code(RaftNetworkErrc e) { return {static_cast<int>(e), raft_network_category()}; }

// ---- writing ----

void write_vote(std::string& out, const Vote& vote) {
  out += "{\"leader_id\":{\"term\":";
  put_u64(out, vote.leader_id.term);
  out += ",\"node_id\":";
  put_u64(out, vote.leader_id.node_id);
  out += "},\"committed\":";
  out += vote.committed ? "true" : "false";
  out += '}';
}

void write_log_entry(std::string& out, const LogEntry& entry) {
  out += "{\"log_id\":";
  write_log_id(out, entry.log_id);
  out += ",\"payload\":";
  if (std::holds_alternative<BlankPayload>(entry.payload)) {
    out += "\"Blank\"";
  } else if (const auto* cmd = std::get_if<ClusterCommand>(&entry.payload)) {
    out += "{\"Normal\":";
    write_cluster_command(out, *cmd);
    out += '}';
  } else {
    out += "{\"Membership\":";
    write_membership(out, std::get<Membership>(entry.payload));
    out += '}';
  }
  out += '}';
}

std::string encode_vote_request(const VoteRequest& req) {
  std::string out = "{\"vote\":";
  write_vote(out, req.vote);
  out += ",\"last_log_id\":";
  write_log_id(out, req.last_log_id);
  out += '}';
  return out;
}

std::string encode_append_entries_request(const AppendEntriesRequest& req) {
  std::string out = "{\"vote\":";
  write_vote(out, req.vote);
  out += ",\"prev_log_id\":";
  write_log_id(out, req.prev_log_id);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < req.entries.size(); ++i) {
    if (i) out += ',';
    write_log_entry(out, req.entries[i]);
  }
  out += "],\"leader_commit\":";
  write_log_id(out, req.leader_commit);
  out += '}';
  return out;
}

std::string encode_full_snapshot_request(const Vote& vote, std::string_view snapshot_body) {
  std::string out;
  out.reserve(snapshot_body.size() * 4 + 64);
  out = "{\"vote\":";
  write_vote(out, vote);
  out += ",\"snapshot_data\":[";
  for (std::size_t i = 0; i < snapshot_body.size(); ++i) {
    if (i) out += ',';
    put_u64(out, static_cast<unsigned char>(snapshot_body[i]));
  }
  out += "]}";
  return out;
}

std::string encode_vote_response(const VoteResponse& resp) {
  std::string out = "{\"vote\":";
  write_vote(out, resp.vote);
  out += ",\"vote_granted\":";
  out += resp.vote_granted ? "true" : "false";
  out += ",\"last_log_id\":";
  write_log_id(out, resp.last_log_id);
  out += '}';
  return out;
}

std::string encode_append_entries_response(const AppendEntriesResponse& resp) {
  switch (resp.kind) {
    case AppendEntriesResponse::Kind::Success: return "\"Success\"";
    case AppendEntriesResponse::Kind::Conflict: return "\"Conflict\"";
    case AppendEntriesResponse::Kind::PartialSuccess: {
      std::string out = "{\"PartialSuccess\":";
      write_log_id(out, resp.matched);
      return out + "}";
    }
    case AppendEntriesResponse::Kind::HigherVote: {
      std::string out = "{\"HigherVote\":";
      write_vote(out, resp.higher_vote);
      return out + "}";
    }
  }
  return {};
}

std::string encode_snapshot_response(const SnapshotResponse& resp) {
  std::string out = "{\"vote\":";
  write_vote(out, resp.vote);
  return out + "}";
}

// ---- reading ----

core::Result<VoteResponse> decode_vote_response(std::string_view body) {
  return decode_whole<VoteResponse>(body, [](JsonSource& s) { return vote_response_record().read(s); });
}
core::Result<AppendEntriesResponse> decode_append_entries_response(std::string_view body) {
  return decode_whole<AppendEntriesResponse>(body, read_append_response);
}
core::Result<SnapshotResponse> decode_snapshot_response(std::string_view body) {
  return decode_whole<SnapshotResponse>(body, [](JsonSource& s) { return snapshot_response_record().read(s); });
}
core::Result<VoteRequest> decode_vote_request(std::string_view body) {
  return decode_whole<VoteRequest>(body, [](JsonSource& s) { return vote_request_record().read(s); });
}
core::Result<AppendEntriesRequest> decode_append_entries_request(std::string_view body) {
  return decode_whole<AppendEntriesRequest>(body, [](JsonSource& s) { return append_request_record().read(s); });
}
core::Result<SnapshotRequest> decode_full_snapshot_request(std::string_view body) {
  auto raw = KORVAN_TRY(
      decode_whole<RawSnapshotRequest>(body, [](JsonSource& s) { return snapshot_request_record().read(s); }));
  return SnapshotRequest{raw.vote, std::string(raw.snapshot_data.begin(), raw.snapshot_data.end())};
}

// ---- client ----

std::string normalize_node_url(std::string_view address) {
  if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
  return "http://" + std::string(address);
}

std::string_view standard_reason(int status) {
  namespace http = boost::beast::http;
  if (status < 0 || status > 999 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
    return "<unknown status code>";
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return {reason.data(), reason.size()};
}

namespace {

core::Error network_error(RaftNetworkErrc kind, std::string_view text) {
  std::string display = raft_network_category().message(static_cast<int>(kind));
  if (kind != RaftNetworkErrc::Timeout) display += ": " + std::string(text);
  return core::Error::make(std::move(display), kind);
}

// One POST and its answer, mapped to the failure kinds. `keep_cause` keeps
// the HTTP client's error as the cause of an Http failure.
core::Task<core::Result<std::string>> post(const RaftHttpShared& shared, const std::string& address,
                                           std::string_view path, std::string body, bool keep_cause) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = normalize_node_url(address) + std::string(path);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.total_timeout = shared.timeout;
  std::string url = req.url;
  auto answer = co_await shared.client->request(std::move(req));
  if (!answer) {
    auto& err = answer.error();
    if (err.has(core::HttpErrc::Timeout)) co_return network_error(RaftNetworkErrc::Timeout, {});
    if (err.has(core::HttpErrc::Connect))
      co_return network_error(RaftNetworkErrc::Unreachable, "Failed to connect to " + url + ": " + err.flat());
    if (keep_cause) co_return std::move(err).with_context("HTTP error: " + err.flat(), RaftNetworkErrc::Http);
    co_return network_error(RaftNetworkErrc::Http, err.flat());
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return network_error(RaftNetworkErrc::InvalidResponse,
                            "HTTP " + std::to_string(answer->status) + " " +
                                std::string(standard_reason(answer->status)) + ": " + answer->body);
  }
  co_return std::move(answer->body);
}

// Outside the coroutines: g++ 12 cannot compile the logging macro's
// initializer list inside a coroutine body.
void log_sending(std::string_view message, const std::string& target) {
  KORVAN_DEBUG(kTarget, message, {{"target", target}});
}

template <class T>
core::Result<T> serialization(core::Result<T> decoded) {
  if (decoded) return decoded;
  return network_error(RaftNetworkErrc::Serialization, decoded.error().flat());
}

}  // namespace

core::Task<core::Result<VoteResponse>> HttpRaftNetwork::send_vote(VoteRequest req) {
  log_sending("Sending vote RPC", address_);
  std::string request = encode_vote_request(req);
  auto body = co_await post(*shared_, address_, "/raft/vote", std::move(request), false);
  if (!body) co_return std::move(body).error();
  co_return serialization(decode_vote_response(*body));
}

core::Task<core::Result<AppendEntriesResponse>> HttpRaftNetwork::send_append_entries(AppendEntriesRequest req) {
  log_sending("Sending append_entries RPC", address_);
  std::string request = encode_append_entries_request(req);
  auto body = co_await post(*shared_, address_, "/raft/append-entries", std::move(request), false);
  if (!body) co_return std::move(body).error();
  co_return serialization(decode_append_entries_response(*body));
}

core::Task<core::Result<SnapshotResponse>> HttpRaftNetwork::send_full_snapshot(Vote vote, Snapshot& snapshot) {
  log_sending("Sending full_snapshot RPC", address_);
  auto& data = snapshot.data;
  std::string_view rest;
  if (data.position < data.bytes.size()) rest = std::string_view(data.bytes).substr(data.position);
  std::string request = encode_full_snapshot_request(vote, rest);
  data.position = data.bytes.size();
  auto body = co_await post(*shared_, address_, "/raft/full-snapshot", std::move(request), true);
  if (!body) co_return std::move(body).error();
  co_return serialization(decode_snapshot_response(*body));
}

core::HttpClientOptions raft_http_client_options() {
  core::HttpClientOptions options;
  options.max_idle_per_origin = 10;
  options.idle_timeout = std::chrono::seconds(90);
  return options;
}

HttpRaftNetworkFactory::HttpRaftNetworkFactory(std::uint64_t rpc_timeout_ms)
    : HttpRaftNetworkFactory(core::make_http_client(raft_http_client_options()), rpc_timeout_ms) {}

HttpRaftNetworkFactory::HttpRaftNetworkFactory(core::HttpClientPtr client, std::uint64_t rpc_timeout_ms)
    : shared_(std::make_shared<const RaftHttpShared>(
          RaftHttpShared{std::move(client), std::chrono::milliseconds(rpc_timeout_ms)})) {}

HttpRaftNetwork HttpRaftNetworkFactory::client_for(std::uint64_t /*target*/, const NodeRecord& node) const {
  return HttpRaftNetwork(node.addr, shared_);
}

}  // namespace korvan::scheduler::raft
