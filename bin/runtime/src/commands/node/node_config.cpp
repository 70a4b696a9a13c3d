#include "bin/runtime/src/commands/node/node_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/src/base64.hpp"
#include "core/src/json_text.hpp"
#include "core/src/process.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli::node {
namespace {

void append_member(std::string& out, std::string_view key, std::string_view raw_value, bool last = false) {
  out += "  ";
  core::append_json_string(out, key);
  out += ": ";
  out += raw_value;
  out += last ? "\n" : ",\n";
}

std::string json_quoted(std::string_view s) {
  std::string out;
  core::append_json_string(out, s);
  return out;
}

core::JsonResult<core::Secret> read_secret(core::JsonSource& s) {
  return core::Secret(KORVAN_TRY(s.read_string("a string")));
}

const core::JsonRecord<NodeConfig>& node_config_record() {
  static const core::JsonRecord<NodeConfig> record(
      "struct NodeConfig",
      {
          core::json_required("node_id", &NodeConfig::node_id),
          core::json_required("raft_node_id", &NodeConfig::raft_node_id),
          core::json_required("advertise_addr", &NodeConfig::advertise_addr),
          core::json_required("api_port", &NodeConfig::api_port),
          core::json_required("raft_port", &NodeConfig::raft_port),
          core::json_required("overlay_port", &NodeConfig::overlay_port),
          core::json_required("overlay_cidr", &NodeConfig::overlay_cidr),
          core::json_required("wireguard_private_key", &NodeConfig::wireguard_private_key,
                              read_secret),
          core::json_required("wireguard_public_key", &NodeConfig::wireguard_public_key),
          core::json_required("is_leader", &NodeConfig::is_leader),
          core::json_required("created_at", &NodeConfig::created_at),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

const core::JsonRecord<ClusterJoinToken>& cluster_token_record() {
  static const core::JsonRecord<ClusterJoinToken> record(
      "struct ClusterJoinToken",
      {
          core::json_required("api_endpoint", &ClusterJoinToken::api_endpoint),
          core::json_required("raft_endpoint", &ClusterJoinToken::raft_endpoint),
          core::json_required("leader_wg_pubkey", &ClusterJoinToken::leader_wg_pubkey),
          core::json_required("overlay_cidr", &ClusterJoinToken::overlay_cidr),
          core::json_required("auth_secret", &ClusterJoinToken::auth_secret, read_secret),
          core::json_required("created_at", &ClusterJoinToken::created_at),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

const core::JsonRecord<JoinTokenRecord>& join_token_record() {
  static const core::JsonRecord<JoinTokenRecord> record(
      "struct JoinTokenRecord",
      {
          core::json_required("secret_sha256", &JoinTokenRecord::secret_sha256),
          core::json_required("created_at", &JoinTokenRecord::created_at),
          core::json_required("expires_at", &JoinTokenRecord::expires_at),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

void fsync_dir(const std::filesystem::path& dir) {
  // Makes the rename itself durable. A directory that cannot be opened for
  // syncing (some file systems refuse) leaves the write in place all the same.
  core::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

core::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno);
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The files read here are a few hundred bytes; a huge one is not ours.
    if (text.size() > (1u << 20)) return core::Error::make("file is larger than 1 MiB");
  }
  return text;
}

}  // namespace

std::string node_config_json(const NodeConfig& c) {
  std::string out = "{\n";
  append_member(out, "node_id", json_quoted(c.node_id));
  append_member(out, "raft_node_id", std::to_string(c.raft_node_id));
  append_member(out, "advertise_addr", json_quoted(c.advertise_addr));
  append_member(out, "api_port", std::to_string(c.api_port));
  append_member(out, "raft_port", std::to_string(c.raft_port));
  append_member(out, "overlay_port", std::to_string(c.overlay_port));
  append_member(out, "overlay_cidr", json_quoted(c.overlay_cidr));
  append_member(out, "wireguard_private_key", json_quoted(c.wireguard_private_key.expose()));
  append_member(out, "wireguard_public_key", json_quoted(c.wireguard_public_key));
  append_member(out, "is_leader", c.is_leader ? "true" : "false");
  append_member(out, "created_at", json_quoted(c.created_at), true);
  out += "}";
  return out;
}

core::JsonResult<NodeConfig> parse_node_config(std::string_view text) {
  return core::json_read_text(text, node_config_record().reader());
}

std::filesystem::path node_config_path(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kNodeConfigFile);
}

core::Status write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  const std::filesystem::path dir = path.parent_path();
  std::string tmpl = (path.string() + ".tmp-XXXXXX");
  // mkstemp creates the file with mode 0600, so the contents are never
  // readable by others, not even before the final chmod.
  core::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno);
  const std::filesystem::path tmp(tmpl);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return core::Error::from_errno(err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  fsync_dir(dir);
  return core::ok();
}

core::Status save_node_config(const std::filesystem::path& data_dir, const NodeConfig& config) {
  const auto path = node_config_path(data_dir);
  auto written = write_file_atomically(path, node_config_json(config), 0600);
  if (!written) return std::move(written).error().with_context("Failed to write node config to " + path.string());
  KORVAN_INFO(kNodeTarget, "Saved node configuration", {{"path", path.string()}});
  return core::ok();
}

core::Result<NodeConfig> load_node_config(const std::filesystem::path& data_dir) {
  const auto path = node_config_path(data_dir);
  auto text = read_whole_file(path);
  if (text && !core::is_valid_utf8(*text)) text = core::Error::make("stream did not contain valid UTF-8");
  if (!text) return std::move(text).error().with_context("Failed to read node config from " + path.string());
  auto config = parse_node_config(*text);
  if (!config) return config.error().to_error().with_context("Failed to parse node config");
  return std::move(*config);
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  if (nanos != 0) {
    char frac[16];
    if (nanos % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string ClusterJoinToken::encode() const {
  std::string json = "{";
  auto member = [&](std::string_view key, std::string_view value, bool last = false) {
    core::append_json_string(json, key);
    json += ':';
    core::append_json_string(json, value);
    if (!last) json += ',';
  };
  member("api_endpoint", api_endpoint);
  member("raft_endpoint", raft_endpoint);
  member("leader_wg_pubkey", leader_wg_pubkey);
  member("overlay_cidr", overlay_cidr);
  member("auth_secret", auth_secret.expose());
  member("created_at", created_at, true);
  json += "}";
  return core::base64_encode(json, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

std::variant<ClusterJoinToken, ClusterJoinToken::DecodeError> ClusterJoinToken::decode(std::string_view text) {
  auto bytes = core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
  if (!bytes) bytes = core::base64_decode(text, core::Base64Alphabet::Standard, core::Base64Padding::Required);
  if (!bytes) return DecodeError{DecodeFailure::NotBase64, std::move(bytes).error()};
  auto token = core::json_read_text(*bytes, cluster_token_record().reader());
  if (!token) return DecodeError{DecodeFailure::NotJson, token.error().to_error()};
  return std::move(*token);
}

core::Result<std::vector<JoinTokenRecord>> load_join_token_records(const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(kJoinTokensFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<JoinTokenRecord>{};
  auto text = read_whole_file(path);
  if (!text) return std::move(text).error().with_context("Failed to read join tokens from " + path.string());
  auto records = core::json_read_text(*text, core::json_list(join_token_record().reader()));
  if (!records) return records.error().to_error().with_context("Failed to parse join tokens in " + path.string());
  return std::move(*records);
}

core::Status add_join_token_record(const std::filesystem::path& data_dir, const JoinTokenRecord& record,
                                   std::uint64_t now) {
  auto records = KORVAN_TRY(load_join_token_records(data_dir));
  std::erase_if(records, [now](const JoinTokenRecord& r) { return r.expires_at < now; });
  records.push_back(record);
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    out += i ? ",\n  {" : "\n  {";
    out += "\"secret_sha256\": " + json_quoted(r.secret_sha256) + ", \"created_at\": " + json_quoted(r.created_at) +
           ", \"expires_at\": " + std::to_string(r.expires_at) + "}";
  }
  out += "\n]";
  const auto path = data_dir / std::string(kJoinTokensFile);
  auto written = write_file_atomically(path, out, 0600);
  if (!written) return std::move(written).error().with_context("Failed to write join tokens to " + path.string());
  return core::ok();
}

}  // namespace korvan::cli::node
