#include "registry/src/wasm_push.hpp"

#include <map>

#include "core/src/base64.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/s3_sigv4.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kLog = "korvan_registry::wasm_push";

using core::HttpRequest;
using core::HttpResponse;
using core::Result;
using core::Task;

// Parameters of a "Bearer realm=...,service=...,scope=..." challenge.
std::map<std::string, std::string> bearer_params(std::string_view header) {
  std::map<std::string, std::string> out;
  if (header.size() < 7 || header.substr(0, 7) != "Bearer ") return out;
  std::string_view rest = header.substr(7);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      auto end = rest.find('"');
      value = std::string(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    } else {
      auto end = rest.find(',');
      value = std::string(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    out[key] = value;
  }
  return out;
}

struct Session {
  core::HttpClientPtr http;
  ImageReference ref;
  RegistryCredentials creds;
  std::string scheme = "https";
  bool scheme_known = false;
  std::optional<std::string> authorization;

  std::string origin() const { return scheme + "://" + ref.api_host(); }

  Task<Result<void>> fetch_token(const std::string& challenge) {
    auto params = bearer_params(challenge);
    auto realm = params.find("realm");
    if (realm == params.end()) {
      co_return WasmPushError::authentication_failed(ref.registry, "the registry's challenge names no token realm");
    }
    HttpRequest req;
    std::string url = realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&");
    if (auto svc = params.find("service"); svc != params.end()) url += "service=" + core::uri_encode(svc->second, true) + "&";
    url += "scope=" + core::uri_encode("repository:" + ref.repository + ":pull,push", true);
    req.url = url;
    // Credentials go to the token service only over HTTPS, or in plain text
    // only to the host already reached in plain text (a loopback registry).
    auto host_of = [](const std::optional<std::string>& o) -> std::string {
      if (!o) return "";
      auto start = o->find("://");
      std::string rest = start == std::string::npos ? *o : o->substr(start + 3);
      return rest.substr(0, rest.rfind(':'));
    };
    auto realm_origin = core::url_origin(realm->second);
    bool safe = realm->second.rfind("https://", 0) == 0 ||
                (scheme == "http" && realm_origin && host_of(realm_origin) == host_of(core::url_origin(origin())));
    if (creds.kind == RegistryCredentials::Kind::Basic && safe) {
      req.headers.set("Authorization", "Basic " + core::base64_encode(creds.username + ":" + creds.password.expose()));
    }
    req.max_body_size = 1 << 20;
    auto resp = co_await http->request(std::move(req));
    if (!resp) co_return WasmPushError::network_error(resp.error().message());
    if (resp->status != 200) {
      co_return WasmPushError::authentication_failed(ref.registry, "token request answered " + std::to_string(resp->status));
    }
    auto doc = core::json_parse(resp->body);
    const core::JsonValue* token = nullptr;
    if (doc && doc->kind() == core::JsonValue::Kind::Object) {
      token = doc->find("token");
      if (!token || token->kind() != core::JsonValue::Kind::String) token = doc->find("access_token");
    }
    if (!token || token->kind() != core::JsonValue::Kind::String) {
      co_return WasmPushError::authentication_failed(ref.registry, "the token service sent no token");
    }
    authorization = "Bearer " + token->as_string();
    co_return Result<void>();
  }

  // Sends `req` to `path` (or an absolute URL), answering one auth challenge.
  Task<Result<HttpResponse>> send(HttpRequest req, const std::string& path_or_url) {
    bool challenged = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      HttpRequest r = req;
      r.url = path_or_url.rfind("http", 0) == 0 ? path_or_url : origin() + path_or_url;
      if (authorization) {
        r.headers.set("Authorization", *authorization);
      }
      auto resp = co_await http->request(std::move(r));
      if (!resp) {
        if (!scheme_known && scheme == "https" && resp.error().code() == core::make_error_code(core::HttpErrc::NotTls) &&
            core::is_loopback_host(ref.registry.substr(0, ref.registry.rfind(':')))) {
          scheme = "http";
          scheme_known = true;
          continue;
        }
        co_return WasmPushError::network_error(resp.error().message());
      }
      scheme_known = true;
      if (resp->status != 401 || challenged) co_return std::move(resp).value();
      challenged = true;
      auto challenge = resp->headers.get("WWW-Authenticate").value_or("");
      if (challenge.rfind("Basic", 0) == 0 && creds.kind == RegistryCredentials::Kind::Basic) {
        authorization = "Basic " + core::base64_encode(creds.username + ":" + creds.password.expose());
      } else if (challenge.rfind("Bearer ", 0) == 0) {
        auto got = co_await fetch_token(challenge);
        if (!got) co_return std::move(got).error();
      } else {
        co_return std::move(resp).value();
      }
    }
    co_return WasmPushError::network_error("too many retries talking to " + ref.registry);
  }

  Task<Result<void>> push_blob(const std::string& digest, std::string body) {
    std::string base = "/v2/" + ref.repository + "/blobs/";
    HttpRequest head;
    head.method = "HEAD";
    auto exists = co_await send(head, base + digest);
    if (!exists) co_return std::move(exists).error();
    if (exists->status == 200) co_return Result<void>();
    if (exists->status == 401 || exists->status == 403) {
      co_return WasmPushError::authentication_failed(ref.registry, "status " + std::to_string(exists->status));
    }
    HttpRequest start;
    start.method = "POST";
    auto started = co_await send(start, base + "uploads/");
    if (!started) co_return std::move(started).error();
    if (started->status == 401 || started->status == 403) {
      co_return WasmPushError::authentication_failed(ref.registry, "status " + std::to_string(started->status));
    }
    auto location = started->headers.get("Location");
    if (started->status != 202 || !location) {
      co_return WasmPushError::blob_upload_failed(digest, "upload start answered " + std::to_string(started->status));
    }
    std::string url = *location;
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "digest=" + core::uri_encode(digest, true);
    if (url.rfind("http", 0) == 0 && core::url_origin(url) != core::url_origin(origin())) {
      co_return WasmPushError::blob_upload_failed(digest, "the registry sent the upload to another origin");
    }
    HttpRequest put;
    put.method = "PUT";
    put.headers.set("Content-Type", "application/octet-stream");
    put.body = std::move(body);
    auto done = co_await send(put, url);
    if (!done) co_return std::move(done).error();
    if (done->status != 201) {
      co_return WasmPushError::blob_upload_failed(digest, "upload answered " + std::to_string(done->status));
    }
    co_return Result<void>();
  }
};

}  // namespace

Task<Result<WasmPushResult>> push_wasm(std::string reference, const WasmExportResult& artifact,
                                       RegistryCredentials credentials, core::HttpClientPtr http) {
  auto ref = parse_registry_reference(reference);
  if (!ref) co_return WasmPushError::invalid_reference(reference);
  Session s;
  s.http = http ? http : core::make_http_client();
  s.ref = *ref;
  s.creds = std::move(credentials);
  WasmPushResult result;
  auto config = co_await s.push_blob(artifact.config_digest, artifact.config_json);
  if (!config) co_return std::move(config).error();
  result.blobs_pushed.push_back(artifact.config_digest);
  auto layer = co_await s.push_blob(
      artifact.wasm_layer_digest, std::string(artifact.wasm_bytes.begin(), artifact.wasm_bytes.end()));
  if (!layer) co_return std::move(layer).error();
  result.blobs_pushed.push_back(artifact.wasm_layer_digest);

  HttpRequest put;
  put.method = "PUT";
  put.headers.set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
  put.body = artifact.manifest_json;
  auto done = co_await s.send(put, "/v2/" + s.ref.repository + "/manifests/" + s.ref.reference());
  if (!done) co_return std::move(done).error();
  if (done->status != 201) {
    co_return WasmPushError::manifest_upload_failed("registry answered " + std::to_string(done->status) + ": " +
                                                    done->body.substr(0, 200));
  }
  result.manifest_digest = artifact.manifest_digest;
  result.reference = s.ref.registry + "/" + s.ref.repository + (s.ref.digest ? "@" + *s.ref.digest : ":" + s.ref.tag);
  KORVAN_INFO(kLog, "pushed WASM artifact",
              {{"reference", result.reference}, {"manifest_digest", result.manifest_digest}});
  co_return result;
}

}  // namespace korvan::registry
