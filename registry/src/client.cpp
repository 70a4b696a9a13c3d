#include "registry/src/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "core/src/async_semaphore.hpp"
#include "core/src/base64.hpp"
#include "core/src/duration.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/s3_sigv4.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kLog = "korvan_registry::client";
constexpr int kMaxRedirects = 5;

using core::Error;
using core::HttpErrc;
using core::HttpRequest;
using core::HttpResponse;
using core::Result;
using core::Task;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+((\.|_|__|-+)[a-z0-9]+)*
bool valid_path_component(std::string_view c) {
  if (c.empty() || !is_lower_alnum(c.front()) || !is_lower_alnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (is_lower_alnum(c[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < c.size() && !is_lower_alnum(c[i])) ++i;
    std::string_view sep = c.substr(start, i - start);
    bool dashes = std::all_of(sep.begin(), sep.end(), [](char x) { return x == '-'; });
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
  }
  return true;
}

// [\w][\w.-]{0,127}
bool valid_tag(std::string_view t) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (t.empty() || t.size() > 128 || !word(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

bool valid_registry_host(std::string_view h) {
  if (h.empty()) return false;
  std::string_view host = h;
  std::string_view port;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return false;
  } else {
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        }))
      return false;
  }
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) && port.size() <= 5;
}

Error invalid_reference(std::string_view text, std::string_view why) {
  return Error::make("invalid reference '" + std::string(text) + "': " + std::string(why));
}

// "<status> <reason>: CODE: message" from a registry's error document, or the
// status line alone when the body is something else.
std::string describe_status(const HttpResponse& resp) {
  std::string out = std::to_string(resp.status) + (resp.reason.empty() ? "" : " " + resp.reason);
  auto doc = core::json_parse(resp.body);
  if (!doc || doc->kind() != core::JsonValue::Kind::Object) return out;
  const auto* errors = doc->find("errors");
  if (!errors || errors->kind() != core::JsonValue::Kind::Array) return out;
  for (const auto& e : errors->as_array()) {
    if (e.kind() != core::JsonValue::Kind::Object) continue;
    const auto* code = e.find("code");
    const auto* message = e.find("message");
    if (code && code->kind() == core::JsonValue::Kind::String) out += ": " + code->as_string();
    if (message && message->kind() == core::JsonValue::Kind::String) out += ": " + message->as_string();
    break;
  }
  return out;
}

// One challenge of a WWW-Authenticate field: the scheme and its parameters.
struct Challenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;
};

Challenge parse_challenge(std::string_view header) {
  Challenge c;
  size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  size_t start = i;
  while (i < header.size() && header[i] != ' ') ++i;
  c.scheme = std::string(header.substr(start, i - start));
  std::transform(c.scheme.begin(), c.scheme.end(), c.scheme.begin(), ::tolower);
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t key_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ',') ++i;
    std::string key(header.substr(key_start, i - key_start));
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (i >= header.size() || header[i] != '=') continue;
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') value += header[i++];
    }
    if (!key.empty()) c.params[key] = value;
  }
  return c;
}

std::string strip_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

core::auth::AuthResolver make_auth_resolver(core::auth::AuthConfig config) {
  core::auth::AuthResolver resolver(std::move(config));
  if (resolver.load_error())
    KORVAN_DEBUG("korvan_core::auth::resolver", "Failed to load Docker config, using anonymous auth as fallback");
  return resolver;
}

RegistryCredentials RegistryCredentials::from(
    const std::optional<core::auth::BasicCredentials>& found) {
  if (!found) return anonymous();
  return basic(found->username, found->password);
}

std::string ImageReference::api_host() const {
  if (registry == core::auth::kDefaultRegistry) return std::string(core::auth::kDefaultRegistryApiHost);
  return registry;
}

Result<ImageReference> parse_registry_reference(std::string_view text) {
  if (text.empty()) return invalid_reference(text, "empty reference");
  ImageReference ref;
  std::string_view name = text;
  auto at = text.find('@');
  if (at != std::string_view::npos) {
    std::string digest(text.substr(at + 1));
    if (!is_valid_digest(digest)) return invalid_reference(text, "invalid digest");
    ref.digest = digest;
    name = text.substr(0, at);
  }
  auto last_slash = name.rfind('/');
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    std::string_view tag = name.substr(colon + 1);
    if (!valid_tag(tag)) return invalid_reference(text, "invalid tag");
    ref.tag = std::string(tag);
    name = name.substr(0, colon);
  } else {
    ref.tag = "latest";
  }
  if (name.empty()) return invalid_reference(text, "empty name");

  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    auto slash = name.find('/', pos);
    parts.push_back(name.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                     : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  size_t first_repo = 0;
  if (parts.size() > 1 && (parts[0].find('.') != std::string_view::npos ||
                           parts[0].find(':') != std::string_view::npos || parts[0] == "localhost")) {
    if (!valid_registry_host(parts[0])) return invalid_reference(text, "invalid registry host");
    ref.registry = std::string(parts[0]);
    first_repo = 1;
  } else {
    ref.registry = std::string(core::auth::kDefaultRegistry);
  }
  for (size_t i = first_repo; i < parts.size(); ++i) {
    if (!valid_path_component(parts[i])) return invalid_reference(text, "invalid repository name");
    if (!ref.repository.empty()) ref.repository += '/';
    ref.repository += parts[i];
  }
  if (ref.registry == core::auth::kDefaultRegistry && parts.size() - first_repo == 1) {
    ref.repository = "library/" + ref.repository;
  }
  if (ref.repository.size() > 255) return invalid_reference(text, "repository name too long");
  return ref;
}

struct RegistryClient::State {
  State(BlobCacheSharedPtr c, RegistryClientOptions o)
      : cache(std::move(c)), options(std::move(o)), http(options.http ? options.http
                                                                     : core::make_http_client()) {}

  BlobCacheSharedPtr cache;
  RegistryClientOptions options;
  core::HttpClientPtr http;
  core::AsyncSemaphore permits{3};

  struct Token {
    std::string authorization;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu;  // guards the maps below; never held across I/O
  std::map<std::string, RegistryCredentials> credentials;  // by registry host
  std::map<std::string, std::string> scheme;               // by registry host
  std::map<std::string, Token> tokens;                     // by host + " " + scope
  std::set<std::string> basic_hosts;                       // hosts that asked for Basic

  void record_credentials(const std::string& host, const RegistryCredentials& c) {
    std::lock_guard lock(mu);
    credentials.emplace(host, c);  // the first credentials for a host stay
  }
  RegistryCredentials credentials_for(const std::string& host) {
    std::lock_guard lock(mu);
    auto it = credentials.find(host);
    return it == credentials.end() ? RegistryCredentials::anonymous() : it->second;
  }
  bool may_use_plain_http(const ImageReference& ref) const {
    if (core::is_loopback_host(strip_port(ref.registry))) return true;
    return std::find(options.insecure_registries.begin(), options.insecure_registries.end(),
                     ref.registry) != options.insecure_registries.end();
  }
};

std::chrono::milliseconds default_registry_read_timeout() {
  constexpr std::chrono::milliseconds kDefault{300'000};
  const char* text = std::getenv("KORVAN_REGISTRY_READ_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefault;
  auto parsed = core::parse_duration(text);
  if (!parsed || parsed->is_zero()) {
    // Every client's settings ask: said once.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      KORVAN_WARN(kLog, "Ignoring KORVAN_REGISTRY_READ_TIMEOUT: not a duration above zero",
                {{"value", std::string_view(text)}});
    return kDefault;
  }
  return std::max(parsed->to_millis(), std::chrono::milliseconds(1));
}

namespace {

using StatePtr = std::shared_ptr<RegistryClient::State>;

// How long a transfer of `size` bytes may take in all: the base allowance
// plus the size at the slowest rate still worth waiting for.
std::chrono::milliseconds transfer_deadline(const RegistryClientOptions& options, std::uint64_t size) {
  const std::uint64_t rate = std::max<std::uint64_t>(options.min_blob_rate, 1);
  const std::uint64_t size_ms = size / rate * 1000 + (size % rate) * 1000 / rate;
  return options.blob_deadline_base +
         std::chrono::milliseconds(std::min<std::uint64_t>(size_ms, 365ull * 24 * 3600 * 1000));
}

std::string basic_header(const RegistryCredentials& c) {
  return "Basic " + core::base64_encode(c.username + ":" + c.password.expose());
}

// Fetches a token for `scope` from the challenge's realm. Credentials go
// along only when the realm is HTTPS, or is the registry's own host reached
// over plain HTTP (a loopback test registry).
Task<Result<std::string>> fetch_token(StatePtr st, ImageReference ref, std::string registry_origin,
                                      Challenge challenge, std::string scope) {
  auto realm_it = challenge.params.find("realm");
  if (realm_it == challenge.params.end() || realm_it->second.empty()) {
    co_return Error::make("registry " + ref.registry + " asked for a bearer token without a realm");
  }
  const std::string& realm = realm_it->second;
  auto realm_origin = core::url_origin(realm);
  if (!realm_origin) co_return Error::make("registry " + ref.registry + " named an invalid token realm");

  HttpRequest req;
  req.url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
  std::string query;
  if (auto svc = challenge.params.find("service"); svc != challenge.params.end()) {
    query += "service=" + core::uri_encode(svc->second, true);
  }
  std::string want_scope = scope;
  if (auto sc = challenge.params.find("scope"); sc != challenge.params.end() && !sc->second.empty()) {
    want_scope = sc->second;
  }
  if (!want_scope.empty()) query += (query.empty() ? "" : "&") + ("scope=" + core::uri_encode(want_scope, true));
  req.url += query;
  req.connect_timeout = st->options.connect_timeout;
  req.read_timeout = st->options.read_timeout;
  req.max_body_size = 1 << 20;
  req.total_timeout = transfer_deadline(st->options, req.max_body_size);
  req.max_redirects = kMaxRedirects;

  RegistryCredentials creds = st->credentials_for(ref.registry);
  // A plain-HTTP realm sees the password in clear, so it gets it only when it
  // is the registry itself: same scheme, host and port. Another port on the
  // same host may be anyone's listener.
  bool realm_https = realm_origin->rfind("https://", 0) == 0;
  auto own_origin = core::url_origin(registry_origin + "/");
  bool same_origin = own_origin && *own_origin == *realm_origin;
  if (creds.kind == RegistryCredentials::Kind::Basic && (realm_https || same_origin)) {
    req.headers.add("Authorization", basic_header(creds));
  }
  auto resp = co_await st->http->request(std::move(req));
  if (!resp) {
    co_return std::move(resp).error().with_context("Failed to fetch a token from " + *realm_origin);
  }
  if (resp->status != 200) {
    co_return Error::make("token service " + *realm_origin + " answered " + describe_status(*resp));
  }
  auto doc = core::json_parse(resp->body);
  if (!doc || doc->kind() != core::JsonValue::Kind::Object) {
    co_return Error::make("token service " + *realm_origin + " sent an unreadable answer");
  }
  std::string token;
  for (const char* key : {"token", "access_token"}) {
    const auto* v = doc->find(key);
    if (v && v->kind() == core::JsonValue::Kind::String && !v->as_string().empty()) {
      token = v->as_string();
      break;
    }
  }
  if (token.empty()) co_return Error::make("token service " + *realm_origin + " sent no token");
  auto lifetime = st->options.default_token_lifetime;
  if (const auto* exp = doc->find("expires_in");
      exp && exp->kind() == core::JsonValue::Kind::Unsigned && exp->as_unsigned() > 0) {
    lifetime = std::chrono::seconds(std::min<uint64_t>(exp->as_unsigned(), 24 * 3600));
  }
  std::string authorization = "Bearer " + token;
  {
    std::lock_guard lock(st->mu);
    // Renew a little early so a token never expires between check and use.
    st->tokens[ref.registry + " " + scope] =
        RegistryClient::State::Token{authorization, std::chrono::steady_clock::now() + lifetime - std::chrono::seconds(5)};
  }
  co_return authorization;
}

// Sends `req` (a GET unless it says otherwise) for `path` on the reference's
// registry with whatever authentication it demands: a cached token or known
// Basic scheme first; on a 401 one token exchange (or Basic) and one retry,
// never more. `path` may also be an absolute URL on the registry's own origin
// (an upload location the registry handed out). Tokens are asked for and
// kept by `scope`, the repository's pull scope unless given.
Task<Result<HttpResponse>> registry_get(StatePtr st, ImageReference ref, std::string path,
                                        HttpRequest req, std::string scope = {}) {
  const std::string host = ref.registry;
  if (scope.empty()) scope = "repository:" + ref.repository + ":pull";
  const bool absolute = path.starts_with("http://") || path.starts_with("https://");
  std::string scheme;
  {
    std::lock_guard lock(st->mu);
    if (auto it = st->scheme.find(host); it != st->scheme.end()) scheme = it->second;
  }
  bool probing = scheme.empty();
  req.connect_timeout = st->options.connect_timeout;
  req.read_timeout = st->options.read_timeout;
  req.max_redirects = kMaxRedirects;
  if (probing && st->may_use_plain_http(ref)) {
    // A registry that may speak plain HTTP is asked in plain HTTP first, at
    // its version endpoint, with no credentials: a TLS attempt costs loading
    // the system's trust store (tens of milliseconds) before the server can
    // say it does not speak TLS. Any answer but 400 is a plain HTTP server;
    // a TLS server answers plain HTTP with 400 or not at all, and then TLS is
    // tried as usual. The answer is remembered for the client's life.
    HttpRequest probe;
    probe.url = "http://" + ref.api_host() + "/v2/";
    probe.connect_timeout = st->options.connect_timeout;
    probe.read_timeout = st->options.read_timeout;
    probe.max_body_size = 64 * 1024;
    probe.total_timeout = transfer_deadline(st->options, probe.max_body_size);
    auto answer = co_await st->http->request(std::move(probe));
    if (answer && answer->status != 400) {
      std::lock_guard lock(st->mu);
      st->scheme[host] = "http";
      scheme = "http";
      probing = false;
    }
  }
  if (probing) scheme = "https";

  bool answered_challenge = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string origin = scheme + "://" + ref.api_host();
    HttpRequest send = req;
    if (absolute) {
      // Credentials and tokens go only to the registry they belong to.
      if (core::url_origin(path) != core::url_origin(origin + "/")) {
        co_return Error::make("registry " + host + " sent a location on another origin: " +
                              core::url_origin(path).value_or(path));
      }
      send.url = path;
    } else {
      send.url = origin + path;
    }
    {
      std::lock_guard lock(st->mu);
      auto tok = st->tokens.find(host + " " + scope);
      if (tok != st->tokens.end() && tok->second.expires > std::chrono::steady_clock::now()) {
        send.headers.set("Authorization", tok->second.authorization);
      } else if (st->basic_hosts.count(host)) {
        auto cred = st->credentials.find(host);
        if (cred != st->credentials.end() && cred->second.kind == RegistryCredentials::Kind::Basic) {
          send.headers.set("Authorization", basic_header(cred->second));
        }
      }
    }
    auto resp = co_await st->http->request(std::move(send));
    if (!resp) {
      if (probing && scheme == "https" && resp.error().code() == core::make_error_code(HttpErrc::NotTls) &&
          st->may_use_plain_http(ref)) {
        scheme = "http";
        continue;
      }
      co_return std::move(resp).error();
    }
    if (probing) {
      std::lock_guard lock(st->mu);
      st->scheme[host] = scheme;
      probing = false;
    }
    if (resp->status != 401) co_return std::move(*resp);
    if (answered_challenge) {
      co_return Error::make("authentication failed for registry " + host + ": " +
                            describe_status(*resp));
    }
    answered_challenge = true;
    auto header = resp->headers.get("WWW-Authenticate");
    Challenge challenge = parse_challenge(header.value_or(""));
    if (challenge.scheme == "bearer") {
      auto token = co_await fetch_token(st, ref, origin, challenge, scope);
      if (!token) {
        co_return std::move(token).error().with_context("authentication failed for registry " + host);
      }
      continue;
    }
    if (challenge.scheme == "basic") {
      if (st->credentials_for(host).kind != RegistryCredentials::Kind::Basic) {
        co_return Error::make("registry " + host + " requires credentials");
      }
      std::lock_guard lock(st->mu);
      st->basic_hosts.insert(host);
      continue;
    }
    co_return Error::make("registry " + host + " refused the request: " + describe_status(*resp));
  }
  co_return Error::make("authentication failed for registry " + host + ": too many attempts");
}

struct ManifestDoc {
  std::string bytes;
  std::string digest;
  std::string content_type;
};

// One manifest document by tag or digest, checked against `expected` (the
// digest it is asked by) or against the digest the registry reports.
Task<Result<ManifestDoc>> fetch_manifest_doc(StatePtr st, ImageReference ref, std::string reference,
                                             std::uint64_t limit, std::optional<std::string> expected) {
  HttpRequest req;
  req.headers.add("Accept", std::string(kManifestAccept));
  req.max_body_size = limit;
  // A trickling registry is bounded here as for blobs.
  req.total_timeout = transfer_deadline(st->options, limit);
  std::string where = ref.registry + "/" + ref.repository + ":" + reference;
  auto resp = co_await registry_get(st, ref, "/v2/" + ref.repository + "/manifests/" + reference, req);
  if (!resp) {
    if (resp.error().code() == core::make_error_code(HttpErrc::BodyTooLarge)) {
      co_return Error::make("manifest " + where + " is larger than " + std::to_string(limit) + " bytes");
    }
    co_return std::move(resp).error().with_context("Failed to fetch manifest " + where);
  }
  if (resp->status != 200) {
    co_return Error::make("Failed to fetch manifest " + where + ": " + describe_status(*resp));
  }
  ManifestDoc doc;
  doc.content_type = resp->headers.get("Content-Type").value_or("");
  doc.bytes = std::move(resp->body);
  if (expected) {
    auto got = digest_like(*expected, doc.bytes);
    if (!got || *got != *expected) {
      co_return Error::make("manifest digest mismatch for " + where + ": expected " + *expected +
                            ", got " + got.value_or("an unsupported digest"));
    }
    doc.digest = *expected;
  } else {
    doc.digest = core::sha256_digest(doc.bytes);
    auto reported = resp->headers.get("Docker-Content-Digest");
    if (reported && reported->starts_with("sha256:") && *reported != doc.digest) {
      co_return Error::make("manifest digest mismatch for " + where + ": registry reported " +
                            *reported + ", content is " + doc.digest);
    }
  }
  co_return doc;
}

// The image manifest the reference stands for, resolving an index to its
// linux/amd64 entry.
Task<Result<PulledManifest>> fetch_platform_manifest(StatePtr st, ImageReference ref) {
  auto doc_r = co_await fetch_manifest_doc(st, ref, ref.reference(), kMaxManifestSize, ref.digest);
  if (!doc_r) co_return std::move(doc_r).error();
  auto doc = std::move(*doc_r);
  auto kind_r = classify_manifest(doc.bytes, doc.content_type);
  if (!kind_r) co_return std::move(kind_r).error();
  auto kind = std::move(*kind_r);
  if (kind == ManifestKind::Index) {
    KORVAN_DEBUG(kLog, "Inspecting Image Index Manifest", {{"digest", doc.digest}});
    auto entries_r = parse_index(doc.bytes);
    if (!entries_r) co_return std::move(entries_r).error();
    auto entries = std::move(*entries_r);
    const IndexEntry* chosen = nullptr;
    for (const auto& e : entries) {
      if (e.platform && e.platform->os == "linux" && e.platform->architecture == "amd64") {
        chosen = &e;
        break;
      }
    }
    if (!chosen) co_return Error::make("no entry found in image index manifest matching client's default platform");
    KORVAN_DEBUG(kLog, "Selected manifest entry with digest: " + chosen->descriptor.digest);
    std::uint64_t limit = chosen->descriptor.size > 0
                              ? std::min<std::uint64_t>(chosen->descriptor.size, kMaxManifestSize)
                              : kMaxManifestSize;
    auto entry_doc_r = co_await fetch_manifest_doc(
        st, ref, chosen->descriptor.digest, limit, chosen->descriptor.digest);
    if (!entry_doc_r) co_return std::move(entry_doc_r).error();
    auto entry_doc = std::move(*entry_doc_r);
    auto entry_kind_r = classify_manifest(entry_doc.bytes, entry_doc.content_type);
    if (!entry_kind_r) co_return std::move(entry_kind_r).error();
    auto entry_kind = std::move(*entry_kind_r);
    if (entry_kind == ManifestKind::Index) co_return Error::make("received Image Index manifest instead");
    doc = std::move(entry_doc);
  }
  auto record_r = parse_manifest(doc.bytes);
  if (!record_r) co_return std::move(record_r).error();
  auto record = std::move(*record_r);
  co_return PulledManifest{std::move(record), std::move(doc.digest), std::move(doc.bytes)};
}

// Set when the pull a download belongs to has already failed; the download
// then stops at its next chunk, or before it starts.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// The most memory reserved up front for a blob. The peer's number only ever
// lowers it: a declared size is a claim, not a reason to allocate.
constexpr std::uint64_t kMaxBlobReserve = 64ull << 20;

// Where a blob's bytes go as they arrive; an error stops the transfer.
using BlobSink = std::function<core::Status(std::string_view)>;

// Downloads one blob into `sink`, checks its size against the declared one
// and its content against `digest`, and returns nothing else: whatever was
// sunk is the blob. A "sha256:" digest is hashed as the bytes pass, once; the
// rarer sha384/sha512 digests are checked over `whole`, the buffer the sink
// fills, so only buffered callers may ask for them.
Task<Result<void>> fetch_blob(StatePtr st, ImageReference ref, std::string digest,
                              std::optional<std::int64_t> declared_size, CancelFlag cancel, BlobSink sink,
                              const Bytes* whole) {
  const std::uint64_t max = st->options.max_blob_size;
  if (declared_size && *declared_size >= 0 && static_cast<std::uint64_t>(*declared_size) > max) {
    co_return Error::make("blob " + digest + " declares " + std::to_string(*declared_size) +
                          " bytes, more than the limit of " + std::to_string(max) + " bytes");
  }
  const bool streamed_hash = digest.starts_with("sha256:");
  if (!streamed_hash && whole == nullptr) {
    co_return Error::make("blob " + digest + " cannot be streamed: only sha256 digests are checked on the way");
  }
  const std::uint64_t limit = declared_size && *declared_size >= 0
                                  ? static_cast<std::uint64_t>(*declared_size)
                                  : max;
  // The blob streams into the sink and the hash as it arrives, and the
  // transfer stops the moment it would pass the declared size.
  std::uint64_t received = 0;
  core::Sha256 hasher;
  bool too_large = false;
  bool cancelled = false;
  HttpRequest req;
  // The sink enforces the exact size; the slack only lets a registry's error
  // document through whole.
  req.max_body_size = std::max<std::uint64_t>(limit, 64 * 1024);
  // A blob takes as long as the registry needs to send it: only silence
  // (no byte for the read time-out) ends a transfer, never its average
  // rate, so a layer on a slow link is pulled at last instead of started
  // again from its first byte on every try.
  req.body_sink = [&](std::string_view chunk) -> core::Status {
    if (is_cancelled(cancel)) {
      cancelled = true;
      return Error::make("download cancelled");
    }
    if (received + chunk.size() > limit) {
      too_large = true;
      return Error::make("blob exceeds its declared size");
    }
    received += chunk.size();
    if (streamed_hash) hasher.update(chunk);
    return sink(chunk);
  };
  auto resp = co_await registry_get(st, ref, "/v2/" + ref.repository + "/blobs/" + digest, req);
  if (too_large || (!resp && resp.error().code() == core::make_error_code(HttpErrc::BodyTooLarge))) {
    co_return Error::make("blob " + digest + " is larger than its declared size of " +
                          std::to_string(limit) + " bytes");
  }
  if (cancelled) co_return Error::make("download of blob " + digest + " cancelled: another download of the pull failed");
  if (!resp) co_return std::move(resp).error().with_context("Failed to fetch blob " + digest);
  if (resp->status != 200) {
    co_return Error::make("Failed to fetch blob " + digest + ": " + describe_status(*resp));
  }
  std::optional<std::string> got =
      streamed_hash ? std::optional<std::string>("sha256:" + hasher.finish_hex())
                    : digest_like(digest, std::string_view(reinterpret_cast<const char*>(whole->data()), whole->size()));
  if (!got || *got != digest) {
    co_return Error::make("digest mismatch for blob: expected " + digest + ", got " +
                          got.value_or("an unsupported digest"));
  }
  auto reported = resp->headers.get("Docker-Content-Digest");
  if (reported && reported->starts_with("sha256:") && digest.starts_with("sha256:") && *reported != digest) {
    co_return Error::make("digest mismatch for blob: registry reported " + *reported + " for " + digest);
  }
  co_return core::ok();
}

// A blob into memory, for the callers that need its bytes at hand.
Task<Result<Bytes>> fetch_blob_bytes(StatePtr st, ImageReference ref, std::string digest,
                                     std::optional<std::int64_t> declared_size, CancelFlag cancel) {
  Bytes data;
  if (declared_size && *declared_size > 0 && static_cast<std::uint64_t>(*declared_size) <= st->options.max_blob_size) {
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared_size, kMaxBlobReserve)));
  }
  auto fetched = co_await fetch_blob(
      st, std::move(ref), std::move(digest), declared_size, std::move(cancel),
      [&data](std::string_view chunk) -> core::Status {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
        data.insert(data.end(), bytes, bytes + chunk.size());
        return core::ok();
      },
      &data);
  if (!fetched) co_return std::move(fetched).error();
  co_return data;
}

}  // namespace

RegistryClient::RegistryClient(BlobCacheSharedPtr cache, RegistryClientOptions options)
    : state_(std::make_shared<State>(std::move(cache), std::move(options))) {}

const BlobCacheSharedPtr& RegistryClient::cache() const { return state_->cache; }

Task<Result<PulledManifest>> RegistryClient::pull_manifest(std::string image,
                                                           RegistryCredentials credentials,
                                                           ManifestPolicy policy) const {
  StatePtr st = state_;
  const std::string key = "manifest:" + image;
  // A digest reference names immutable content, so the cache may answer it
  // under either policy.
  if (policy == ManifestPolicy::CacheFirst || image.find('@') != std::string::npos) {
    auto cached = co_await st->cache->get(key);
    if (cached && *cached) {
      std::string bytes(reinterpret_cast<const char*>((*cached)->data()), (*cached)->size());
      auto record = parse_manifest(bytes);
      if (record) {
        KORVAN_DEBUG(kLog, "manifest cache hit", {{"image", image}});
        std::string digest = core::sha256_digest(bytes);
        co_return PulledManifest{std::move(*record), std::move(digest), std::move(bytes)};
      }
    }
  }
  auto ref = parse_registry_reference(image);
  if (!ref) co_return RegistryError::invalid_reference(ref.error());
  KORVAN_INFO(kLog, "pulling manifest from registry", {{"image", image}});
  st->record_credentials(ref->registry, credentials);
  auto pulled = co_await fetch_platform_manifest(st, *ref);
  if (!pulled) {
    KORVAN_ERROR(kLog, "failed to pull manifest", {{"error", pulled.error().flat()}, {"image", image}});
    co_return RegistryError::oci(std::move(pulled).error());
  }
  KORVAN_DEBUG(kLog, "manifest pulled successfully",
               {{"image", image}, {"digest", pulled->digest}, {"layers", pulled->manifest.layers.size()}});
  // A failed store only costs a later download.
  auto stored = co_await st->cache->put(key, as_bytes(pulled->bytes));
  (void)stored;
  co_return std::move(*pulled);
}

namespace {

Task<Result<Bytes>> pull_blob_until_cancelled(StatePtr st, std::string image, std::string digest,
                                              RegistryCredentials credentials,
                                              std::optional<std::int64_t> declared_size,
                                              CancelFlag cancel) {
  auto cached = co_await st->cache->get(digest);
  if (!cached) co_return RegistryError::cache(std::move(cached).error());
  if (*cached) {
    KORVAN_DEBUG(kLog, "blob found in cache", {{"digest", digest}});
    co_return std::move(**cached);
  }
  auto ref = parse_registry_reference(image);
  if (!ref) co_return RegistryError::invalid_reference(ref.error());
  st->record_credentials(ref->registry, credentials);

  auto permit = co_await st->permits.acquire();
  if (is_cancelled(cancel)) {
    co_return RegistryError::oci(
        Error::make("download of blob " + digest + " cancelled: another download of the pull failed"));
  }
  KORVAN_DEBUG(kLog, "pulling blob from registry", {{"digest", digest}, {"image", image}});
  auto data = co_await fetch_blob_bytes(st, *ref, digest, declared_size, cancel);
  if (!data) {
    if (!is_cancelled(cancel)) {
      KORVAN_ERROR(kLog, "failed to pull blob from registry",
                   {{"error", data.error().flat()}, {"digest", digest}, {"image", image}});
    }
    co_return RegistryError::oci(std::move(data).error());
  }
  if (data->empty()) {
    co_return RegistryError::cache(
        CacheError::corrupted("blob " + digest + " was empty after pulling from registry"));
  }
  auto stored = co_await st->cache->put(digest, ByteView(data->data(), data->size()));
  if (!stored) co_return RegistryError::cache(std::move(stored).error());
  KORVAN_DEBUG(kLog, "blob cached successfully", {{"digest", digest}, {"size", data->size()}});
  co_return std::move(*data);
}

}  // namespace

Task<Result<Bytes>> RegistryClient::pull_blob(std::string image, std::string digest,
                                              RegistryCredentials credentials,
                                              std::optional<std::int64_t> declared_size) const {
  co_return co_await pull_blob_until_cancelled(state_, std::move(image), std::move(digest),
                                               std::move(credentials), declared_size, nullptr);
}

namespace {
Task<Result<void>> stream_blob_in(StatePtr st, std::string image, ContentDescriptor blob,
                                  RegistryCredentials credentials, BlobWriter write, DownloadCancel cancel);
}  // namespace

Task<Result<void>> RegistryClient::stream_blob(std::string image, ContentDescriptor blob,
                                               RegistryCredentials credentials, BlobWriter write,
                                               DownloadCancel cancel) const {
  co_return co_await stream_blob_in(state_, std::move(image), std::move(blob), std::move(credentials),
                                    std::move(write), std::move(cancel));
}

namespace {

Task<Result<void>> stream_blob_in(StatePtr st, std::string image, ContentDescriptor blob,
                                  RegistryCredentials credentials, BlobWriter write, DownloadCancel cancel) {
  auto ref = parse_registry_reference(image);
  if (!ref) co_return RegistryError::invalid_reference(ref.error());
  if (!core::is_sha256_digest(blob.digest)) {
    co_return RegistryError::cache(
        CacheError::invalid_digest("blob " + blob.digest + " is not named by a sha256 digest"));
  }
  st->record_credentials(ref->registry, credentials);
  auto permit = co_await st->permits.acquire();
  if (is_cancelled(cancel)) {
    co_return RegistryError::oci(
        Error::make("download of blob " + blob.digest + " cancelled: another download of the pull failed"));
  }
  KORVAN_DEBUG(kLog, "pulling blob from registry", {{"digest", blob.digest}, {"image", image}});
  std::uint64_t written = 0;
  auto fetched = co_await fetch_blob(
      st, *ref, blob.digest, blob.size, cancel,
      [&write, &written](std::string_view chunk) -> core::Status {
        written += chunk.size();
        return write(chunk);
      },
      nullptr);
  if (!fetched) {
    if (!is_cancelled(cancel)) {
      KORVAN_ERROR(kLog, "failed to pull blob from registry",
                   {{"error", fetched.error().flat()}, {"digest", blob.digest}, {"image", image}});
    }
    co_return RegistryError::oci(std::move(fetched).error());
  }
  if (written == 0) {
    co_return RegistryError::cache(
        CacheError::corrupted("blob " + blob.digest + " was empty after pulling from registry"));
  }
  KORVAN_DEBUG(kLog, "blob streamed", {{"digest", blob.digest}, {"size", written}});
  co_return core::ok();
}

// One blob into the cache in pieces, unless the cache holds it already.
Task<Result<Bytes>> cache_blob_until_cancelled(StatePtr st, std::string image, ContentDescriptor blob,
                                               RegistryCredentials credentials, CancelFlag cancel) {
  auto present = co_await st->cache->contains(blob.digest);
  if (!present) co_return RegistryError::cache(std::move(present).error());
  if (*present) {
    KORVAN_DEBUG(kLog, "blob found in cache", {{"digest", blob.digest}});
    co_return Bytes{};
  }
  auto put = co_await st->cache->begin_put(blob.digest);
  if (!put) co_return RegistryError::cache(std::move(put).error());
  BlobPut* sink = put->get();
  BlobWriter write = [sink](std::string_view piece) { return sink->write(piece); };
  auto streamed = co_await stream_blob_in(st, image, blob, credentials, write, cancel);
  if (!streamed) co_return std::move(streamed).error();
  auto stored = co_await sink->commit();
  if (!stored) co_return RegistryError::cache(std::move(stored).error());
  KORVAN_DEBUG(kLog, "blob cached successfully", {{"digest", blob.digest}, {"size", blob.size}});
  co_return Bytes{};
}

// The layer downloads of one pull. Each download reports here once, whatever
// happens to it; `settled` fires when all have succeeded or the first one has
// failed. Guarded by `mu`: the downloads finish on any thread of the pool.
struct LayerPull {
  explicit LayerPull(std::size_t count) : results(count), remaining(count) {}

  std::mutex mu;
  std::vector<std::optional<Result<Bytes>>> results;
  std::size_t remaining;
  std::optional<std::size_t> failed;  // the first download to fail
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::AsyncEvent settled;

  void finish(std::size_t index, Result<Bytes> result) {
    bool fire = false;
    {
      std::lock_guard lock(mu);
      if (!result && !failed) {
        failed = index;
        fire = true;
      }
      results[index].emplace(std::move(result));
      if (--remaining == 0) fire = true;
    }
    if (fire) settled.set();
  }
};

// Whether a layer pull returns the layers' bytes or leaves them in the cache.
enum class LayerDestination { Memory, CacheOnly };

Task<void> pull_layer_into(StatePtr st, std::string image, ContentDescriptor layer,
                           RegistryCredentials credentials, std::shared_ptr<LayerPull> pull,
                           std::size_t index, LayerDestination destination) {
  // Whatever ends this download, the pull hears of it: a download that died
  // without a word would leave the pull waiting forever.
  std::optional<Result<Bytes>> result;
  try {
    if (destination == LayerDestination::CacheOnly)
      result.emplace(co_await cache_blob_until_cancelled(st, image, layer, credentials, pull->cancel));
    else
      result.emplace(co_await pull_blob_until_cancelled(st, image, layer.digest, credentials, layer.size,
                                                        pull->cancel));
  } catch (const std::exception& e) {
    result.emplace(RegistryError::oci(Error::make("Failed to pull blob " + layer.digest + ": " + e.what())));
  }
  pull->finish(index, std::move(*result));
}

}  // namespace

namespace {

// Runs the downloads of `layers` side by side; the pull's results when all
// succeeded, else the first failure.
Task<Result<std::shared_ptr<LayerPull>>> pull_layers(StatePtr st, std::string image,
                                                     const std::vector<ContentDescriptor>& layers,
                                                     RegistryCredentials credentials,
                                                     LayerDestination destination) {
  // The layers download side by side, bounded by the client's download
  // permits. The first failure ends the pull at once and cancels the rest;
  // layers that were complete before it stay in the cache, so a repeated
  // pull resumes from there.
  auto ex = co_await boost::asio::this_coro::executor;
  auto pull = std::make_shared<LayerPull>(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    KORVAN_DEBUG(kLog, "pulling layer",
                 {{"layer", i}, {"digest", layer.digest}, {"media_type", layer.media_type}, {"size", layer.size}});
    core::spawn(ex, pull_layer_into(st, image, layer, credentials, pull, i, destination), "pull layer");
  }
  co_await pull->settled.wait();
  std::unique_lock lock(pull->mu);
  if (pull->failed) {
    pull->cancel->store(true);
    std::size_t i = *pull->failed;
    core::Error error = std::move(*pull->results[i]).error();
    // The outer frame keeps the cause's code, so callers that classify the
    // failure by its code still can.
    std::error_code code = error.code();
    co_return std::move(error).with_context(
        "Failed to pull layer " + std::to_string(i) + " (" + layers[i].digest + ") of " + image, code);
  }
  lock.unlock();
  co_return pull;
}

}  // namespace

Task<Result<std::vector<PulledLayer>>> RegistryClient::pull_image_layers(
    std::string image, RegistryCredentials credentials, ManifestPolicy policy) const {
  auto pulled_r = co_await pull_manifest(image, credentials, policy);
  if (!pulled_r) co_return std::move(pulled_r).error();
  auto pulled = std::move(*pulled_r);
  const auto& layers = pulled.manifest.layers;
  KORVAN_INFO(kLog, "pulling image layers", {{"image", image}, {"layer_count", layers.size()}});
  if (layers.empty()) co_return std::vector<PulledLayer>{};
  auto done = co_await pull_layers(state_, image, layers, credentials, LayerDestination::Memory);
  if (!done) co_return std::move(done).error();
  auto pull = std::move(*done);
  std::unique_lock lock(pull->mu);
  std::vector<PulledLayer> out;
  out.reserve(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    auto& data = *pull->results[i];
    if (data->empty()) {
      co_return RegistryError::cache(CacheError::corrupted(
          "layer " + std::to_string(i) + " (" + layers[i].digest + ") is empty after pull"));
    }
    out.push_back(PulledLayer{std::move(*data), layers[i].media_type, layers[i].digest});
  }
  KORVAN_INFO(kLog, "image pull complete", {{"image", image}, {"layers_pulled", out.size()}});
  co_return out;
}

Task<Result<std::vector<ContentDescriptor>>> RegistryClient::cache_image_layers(
    std::string image, RegistryCredentials credentials, ManifestPolicy policy) const {
  auto pulled_r = co_await pull_manifest(image, credentials, policy);
  if (!pulled_r) co_return std::move(pulled_r).error();
  std::vector<ContentDescriptor> layers = std::move(pulled_r->manifest.layers);
  KORVAN_INFO(kLog, "pulling image layers", {{"image", image}, {"layer_count", layers.size()}});
  if (layers.empty()) co_return layers;
  auto done = co_await pull_layers(state_, image, layers, credentials, LayerDestination::CacheOnly);
  if (!done) co_return std::move(done).error();
  KORVAN_INFO(kLog, "image pull complete", {{"image", image}, {"layers_pulled", layers.size()}});
  co_return layers;
}

Task<Result<ImageConfig>> RegistryClient::pull_image_config(std::string image,
                                                            RegistryCredentials credentials,
                                                            ManifestPolicy policy) const {
  auto pulled_r = co_await pull_manifest(image, credentials, policy);
  if (!pulled_r) co_return std::move(pulled_r).error();
  auto pulled = std::move(*pulled_r);
  const auto& config = pulled.manifest.config;
  KORVAN_DEBUG(kLog, "fetching image config blob",
               {{"image", image}, {"config_digest", config.digest}, {"config_media_type", config.media_type}});
  auto data_r = co_await pull_blob(image, config.digest, credentials, config.size);
  if (!data_r) co_return std::move(data_r).error();
  auto data = std::move(*data_r);
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto doc = parse_image_config_document(text);
  if (!doc) {
    std::string message = doc.error().message();
    KORVAN_ERROR(kLog, "failed to parse image config JSON",
                 {{"error", message}, {"image", image}, {"config_digest", config.digest}});
    co_return RegistryError::cache(
        CacheError::corrupted("failed to parse image config for " + image + ": " + message));
  }
  ImageConfig cfg = doc->config.value_or(ImageConfig{});
  KORVAN_INFO(kLog, "image config parsed successfully",
              {{"image", image},
               {"has_entrypoint", cfg.entrypoint.has_value()},
               {"has_cmd", cfg.cmd.has_value()},
               {"has_working_dir", cfg.working_dir.has_value()},
               {"has_user", cfg.user.has_value()},
               {"env_count", cfg.env ? cfg.env->size() : size_t{0}}});
  co_return cfg;
}

Task<Result<PulledWasm>> RegistryClient::pull_wasm(std::string image,
                                                   RegistryCredentials credentials) const {
  auto pulled_r = co_await pull_manifest(image, credentials);
  if (!pulled_r) co_return std::move(pulled_r).error();
  auto pulled = std::move(*pulled_r);
  auto info = wasm_layer_descriptor(pulled.manifest);
  if (!info) co_return RegistryError::not_found("unknown", image + " (not a WASM artifact)");
  if (!info->wasm_digest) co_return RegistryError::not_found("unknown", image + " (no WASM layer found)");
  KORVAN_INFO(kLog, "pulling WASM binary",
              {{"image", image},
               {"wasi_version", std::string(wasi_version_text(info->wasi_version))},
               {"wasm_digest", *info->wasm_digest}});
  auto data_r = co_await pull_blob(image, *info->wasm_digest, credentials, info->layer_size);
  if (!data_r) co_return std::move(data_r).error();
  auto data = std::move(*data_r);
  KORVAN_INFO(kLog, "WASM binary pulled successfully", {{"image", image}, {"wasm_size", data.size()}});
  co_return PulledWasm{std::move(data), std::move(*info)};
}


// --- push ---------------------------------------------------------------------

namespace {

std::string push_scope(const ImageReference& ref) { return "repository:" + ref.repository + ":pull,push"; }

// The message of a client error without the "authentication failed for
// registry {host}: " the request layer puts in front, for callers that name
// the registry themselves.
std::string auth_reason(const core::Error& e, const std::string& host) {
  std::string text = e.flat();
  const std::string prefix = "authentication failed for registry " + host + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

Task<Result<void>> RegistryClient::authenticate_push(const ImageReference& ref,
                                                     RegistryCredentials credentials) const {
  StatePtr st = state_;
  st->record_credentials(ref.registry, credentials);
  HttpRequest req;
  req.max_body_size = 64 * 1024;
  req.total_timeout = transfer_deadline(st->options, req.max_body_size);
  auto resp = co_await registry_get(st, ref, "/v2/", std::move(req), push_scope(ref));
  if (!resp) co_return Error::make(auth_reason(resp.error(), ref.registry));
  if (resp->status == 401 || resp->status == 403) {
    co_return Error::make("registry refused the credentials: " + describe_status(*resp));
  }
  if (resp->status / 100 != 2) {
    co_return Error::make("registry's API version check answered " + describe_status(*resp));
  }
  co_return core::ok();
}

Task<Result<std::string>> RegistryClient::push_blob(const ImageReference& ref, std::string_view bytes,
                                                    std::string digest) const {
  StatePtr st = state_;
  const std::string scope = push_scope(ref);
  const std::string blobs = "/v2/" + ref.repository + "/blobs/";
  auto location_of = [&](const HttpResponse& resp) -> std::optional<std::string> {
    auto location = resp.headers.get("Location");
    if (!location || location->empty()) return std::nullopt;
    return *location;
  };

  HttpRequest start;
  start.method = "POST";
  start.max_body_size = 64 * 1024;
  start.total_timeout = transfer_deadline(st->options, start.max_body_size);
  auto started = co_await registry_get(st, ref, blobs + "uploads/", std::move(start), scope);
  if (!started) co_return std::move(started).error();
  if (started->status != 202) co_return Error::make("upload start answered " + describe_status(*started));
  auto location = location_of(*started);
  if (!location) co_return Error::make("the registry named no upload location");

  // The data goes up in chunks, each to the location the previous answer
  // named; a registry that asks for a minimum chunk size gets at least that.
  std::size_t chunk = std::max<std::size_t>(st->options.upload_chunk_size, 1);
  if (auto min = started->headers.get("OCI-Chunk-Min-Length")) {
    std::size_t wanted = 0;
    auto [p, ec] = std::from_chars(min->data(), min->data() + min->size(), wanted);
    if (ec == std::errc() && p == min->data() + min->size() && wanted > chunk) chunk = wanted;
  }
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t n = std::min(chunk, bytes.size() - offset);
    HttpRequest patch;
    patch.method = "PATCH";
    patch.headers.set("Content-Type", "application/octet-stream");
    patch.headers.set("Content-Range", std::to_string(offset) + "-" + std::to_string(offset + n - 1));
    patch.body = std::string(bytes.substr(offset, n));
    patch.max_body_size = 64 * 1024;
    patch.total_timeout = transfer_deadline(st->options, n);
    auto sent = co_await registry_get(st, ref, *location, std::move(patch), scope);
    if (!sent) co_return std::move(sent).error();
    if (sent->status != 202) co_return Error::make("chunk upload answered " + describe_status(*sent));
    if (auto next = location_of(*sent)) location = std::move(next);
    offset += n;
  }

  std::string url = *location + (location->find('?') == std::string::npos ? "?" : "&") +
                    "digest=" + core::uri_encode(digest, true);
  HttpRequest close;
  close.method = "PUT";
  close.headers.set("Content-Type", "application/octet-stream");
  close.max_body_size = 64 * 1024;
  close.total_timeout = transfer_deadline(st->options, close.max_body_size);
  auto closed = co_await registry_get(st, ref, url, std::move(close), scope);
  if (!closed) co_return std::move(closed).error();
  if (closed->status != 201) co_return Error::make("upload completion answered " + describe_status(*closed));
  if (auto blob_url = location_of(*closed)) co_return *blob_url;
  co_return blobs + digest;
}

Task<Result<std::string>> RegistryClient::push_manifest(const ImageReference& ref, std::string_view document,
                                                        std::string media_type) const {
  StatePtr st = state_;
  const std::string path = "/v2/" + ref.repository + "/manifests/" + ref.reference();
  HttpRequest put;
  put.method = "PUT";
  put.headers.set("Content-Type", media_type);
  put.body = std::string(document);
  put.max_body_size = 64 * 1024;
  put.total_timeout = transfer_deadline(st->options, document.size());
  auto resp = co_await registry_get(st, ref, path, std::move(put), push_scope(ref));
  if (!resp) co_return std::move(resp).error();
  if (resp->status != 201) co_return Error::make("registry answered " + describe_status(*resp));
  if (auto location = resp->headers.get("Location"); location && !location->empty()) co_return *location;
  co_return path;
}

}  // namespace korvan::registry
