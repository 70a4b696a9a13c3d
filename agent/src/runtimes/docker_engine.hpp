#pragma once
// The Docker Engine API client of the Docker back-end: one daemon endpoint
// (a Unix socket), the API version agreed with it, and requests as the back-end
// needs them (JSON bodies, streamed answers, upgraded exec streams).
//
// Requests go through core's HTTP client, one connection each, so any number
// may run at once from any executor; the client holds no mutable state after
// `connect`.

#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"

namespace korvan::agent {

// An Engine API version, "major.minor".
struct DockerApiVersion {
  int major = 1;
  int minor = 0;
  auto operator<=>(const DockerApiVersion&) const = default;
  std::string to_string() const { return std::to_string(major) + "." + std::to_string(minor); }
  static std::optional<DockerApiVersion> parse(std::string_view text);
};

// The version this back-end is written against, and the oldest whose calls it
// uses (one-shot statistics and the `platform` of container creation came
// with 1.41).
inline constexpr DockerApiVersion kDockerApiVersion{1, 52};
inline constexpr DockerApiVersion kOldestDockerApiVersion{1, 41};

// The version to speak with an engine that offers `engine` (nothing: it did
// not say): the lower of ours and the engine's. Fails when the engine's is
// older than the oldest we can use.
core::Result<DockerApiVersion> negotiate_docker_api_version(std::optional<DockerApiVersion> engine);

struct DockerRequest {
  std::string method = "GET";
  // The endpoint path without the version prefix ("/containers/x/json");
  // segments that come from outside are escaped by the caller
  // (`docker_path_segment`).
  std::string path;
  // Sent in this order, each value percent-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as "application/json" when set.
  std::optional<std::string> json_body;
  // A raw body with its own content type (an image archive).
  std::optional<std::pair<std::string, std::string>> typed_body;
  // Receives a successful answer's body as it arrives instead of
  // `DockerAnswer::body`.
  std::function<core::Status(std::string_view)> sink;
  // Ask for the connection upgrade (exec start): on 101 the stream after the
  // head goes to `sink` until the daemon closes it.
  bool upgrade = false;
  // Longest silence allowed on the connection; nothing for requests that
  // wait on a container (a wait or an exec lasts as long as its process).
  std::optional<std::chrono::milliseconds> timeout = kDefaultTimeout;

  static constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
};

struct DockerAnswer {
  int status = 0;
  std::string body;
  core::HttpHeaders headers;
};

class DockerEngine {
 public:
  // Prepares the client for `socket_path`; connects nothing.
  explicit DockerEngine(std::string socket_path);

  // Pings the daemon (GET /_ping, unversioned) and agrees on the API version
  // from the answer's "Api-Version" header, or from GET /version when the
  // header is missing. Call once, before any `send`.
  core::Task<core::Status> connect();

  // Sends one request under the agreed version prefix. Fails on a transport
  // fault and on any status other than 2xx, 101 (for an upgrade) and 304, with
  // a text that names the status and carries the daemon's message.
  core::Task<core::Result<DockerAnswer>> send(DockerRequest req) const;

  const std::string& socket_path() const { return socket_path_; }
  DockerApiVersion api_version() const { return version_; }

 private:
  core::Task<core::Result<DockerAnswer>> send_raw(DockerRequest req, std::string prefix) const;

  std::string socket_path_;
  DockerApiVersion version_ = kDockerApiVersion;
  core::HttpClientPtr http_;
};

// `text` escaped as one path segment (every byte but letters, digits and
// "-._~" percent-encoded).
std::string docker_path_segment(std::string_view text);

}  // namespace korvan::agent
