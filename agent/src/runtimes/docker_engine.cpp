#include "agent/src/runtimes/docker_engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/src/s3_sigv4.hpp"

namespace korvan::agent {

namespace {

// The daemon's message of an error answer: the "message" member of its JSON
// document, else the body as text.
std::string daemon_message(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("message");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<DockerApiVersion> DockerApiVersion::parse(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto major = number(text.substr(0, dot));
  auto minor = number(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return DockerApiVersion{*major, *minor};
}

core::Result<DockerApiVersion> negotiate_docker_api_version(std::optional<DockerApiVersion> engine) {
  if (!engine) return kDockerApiVersion;
  if (*engine < kOldestDockerApiVersion)
    return core::Error::make("the Docker Engine speaks API version " + engine->to_string() +
                             ", older than " + kOldestDockerApiVersion.to_string() +
                             ", the oldest this back-end can use");
  return std::min(*engine, kDockerApiVersion);
}

std::string docker_path_segment(std::string_view text) { return core::uri_encode(text, true); }

DockerEngine::DockerEngine(std::string socket_path)
    : socket_path_(std::move(socket_path)), http_(core::make_http_client()) {}

core::Task<core::Status> DockerEngine::connect() {
  DockerRequest ping;
  ping.path = "/_ping";
  auto pinged = co_await send_raw(ping, "");
  if (!pinged) co_return std::move(pinged).error();
  std::optional<DockerApiVersion> offered;
  if (auto header = pinged->headers.get("Api-Version")) {
    offered = DockerApiVersion::parse(*header);
  } else {
    DockerRequest version;
    version.path = "/version";
    // An engine that names its version nowhere is taken to speak ours; the
    // first call it does not know will say so.
    if (auto answer = co_await send_raw(version, ""); answer) {
      auto doc = nlohmann::json::parse(answer->body, nullptr, false);
      if (doc.is_object() && doc.contains("ApiVersion") && doc["ApiVersion"].is_string())
        offered = DockerApiVersion::parse(doc["ApiVersion"].get<std::string>());
    }
  }
  auto agreed = negotiate_docker_api_version(offered);
  if (!agreed) co_return std::move(agreed).error();
  version_ = *agreed;
  co_return core::ok();
}

core::Task<core::Result<DockerAnswer>> DockerEngine::send(DockerRequest req) const {
  co_return co_await send_raw(std::move(req), "/v" + version_.to_string());
}

core::Task<core::Result<DockerAnswer>> DockerEngine::send_raw(DockerRequest req, std::string prefix) const {
  core::HttpRequest http;
  http.method = req.method;
  http.unix_socket = socket_path_;
  std::string url = "http://docker" + prefix + req.path;
  for (std::size_t i = 0; i < req.query.size(); ++i)
    url += (i == 0 ? "?" : "&") + req.query[i].first + "=" + core::uri_encode(req.query[i].second, true);
  http.url = std::move(url);
  if (req.json_body) {
    http.headers.add("Content-Type", "application/json");
    http.body = std::move(*req.json_body);
  } else if (req.typed_body) {
    http.headers.add("Content-Type", req.typed_body->first);
    http.body = std::move(req.typed_body->second);
  }
  if (req.upgrade) {
    http.headers.add("Connection", "Upgrade");
    http.headers.add("Upgrade", "tcp");
    http.read_upgraded_stream = true;
  }
  http.connect_timeout = DockerRequest::kDefaultTimeout;
  // "No limit" is a silence no daemon keeps up for: a year.
  http.read_timeout = req.timeout.value_or(std::chrono::hours(24 * 365));
  // Streamed answers (logs, pull progress) are bounded only by what the
  // caller keeps; documents by the client's default limit.
  if (req.sink) http.max_body_size = std::numeric_limits<std::uint64_t>::max();
  http.body_sink = std::move(req.sink);

  auto answer = co_await http_->request(std::move(http));
  if (!answer) co_return std::move(answer).error();
  const int status = answer->status;
  const bool ok = (status >= 200 && status < 300) || status == 304 || (req.upgrade && status == 101);
  if (!ok) {
    std::string message = daemon_message(answer->body);
    co_return core::Error::make("Docker responded with status code " + std::to_string(status) +
                                (message.empty() ? std::string() : ": " + message));
  }
  co_return DockerAnswer{status, std::move(answer->body), std::move(answer->headers)};
}

}  // namespace korvan::agent

