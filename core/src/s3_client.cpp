#include "core/src/s3_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <map>

namespace korvan::core {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

using IniSection = std::map<std::string, std::string>;

// The keys of section `wanted` of an AWS INI file; nothing when the file or
// the section is missing. Comments start with '#' or ';'.
std::optional<IniSection> read_ini_section(const std::filesystem::path& file, const std::string& wanted) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<IniSection> found;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inside = trim(std::string_view(t).substr(1, t.size() - 2)) == wanted;
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*found)[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return found;
}

std::optional<AwsCredentials> credentials_from(const std::optional<std::string>& id,
                                               const std::optional<std::string>& secret,
                                               const std::optional<std::string>& token) {
  if (!id || !secret || id->empty() || secret->empty()) return std::nullopt;
  AwsCredentials creds{*id, Secret(*secret), std::nullopt};
  if (token && !token->empty()) creds.session_token = Secret(*token);
  return creds;
}

std::optional<std::string> lookup(const std::optional<IniSection>& section, const char* key) {
  if (!section) return std::nullopt;
  auto it = section->find(key);
  if (it == section->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

bool is_transient_s3_failure(const Result<HttpResponse>& resp) {
  if (!resp) {
    auto code = resp.error().code();
    return code == make_error_code(HttpErrc::Io) || code == make_error_code(HttpErrc::Timeout);
  }
  return resp->status == 500 || resp->status == 502 || resp->status == 503 || resp->status == 504;
}

namespace {

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto start = text.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string::npos) return {};
  return text.substr(start, end - start);
}

}  // namespace

S3Settings s3_settings_from_environment(const std::optional<std::string>& endpoint,
                                        const std::optional<std::string>& region,
                                        const AwsConfigSources& sources) {
  auto env = [&](const char* name) { return sources.getenv ? sources.getenv(name) : process_env(name); };
  std::filesystem::path home = sources.home;
  if (home.empty()) home = env("HOME").value_or("");

  const std::string profile = env("AWS_PROFILE").value_or("default");
  std::optional<IniSection> cred_file, config_file;
  if (auto f = env("AWS_SHARED_CREDENTIALS_FILE")) cred_file = read_ini_section(*f, profile);
  else if (!home.empty()) cred_file = read_ini_section(home / ".aws" / "credentials", profile);
  const std::string config_section = profile == "default" ? "default" : "profile " + profile;
  if (auto f = env("AWS_CONFIG_FILE")) config_file = read_ini_section(*f, config_section);
  else if (!home.empty()) config_file = read_ini_section(home / ".aws" / "config", config_section);

  S3Settings s;
  s.credentials = credentials_from(env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN"));
  for (const auto& file : {cred_file, config_file}) {
    if (s.credentials) break;
    s.credentials = credentials_from(lookup(file, "aws_access_key_id"), lookup(file, "aws_secret_access_key"),
                                     lookup(file, "aws_session_token"));
  }

  if (region && !region->empty()) s.region = *region;
  else if (auto r = env("AWS_REGION")) s.region = *r;
  else if (auto r2 = env("AWS_DEFAULT_REGION")) s.region = *r2;
  else if (auto r3 = lookup(config_file, "region")) s.region = *r3;
  else s.region = "us-east-1";

  if (endpoint) {
    s.endpoint = *endpoint;
    s.path_style = true;
  } else {
    s.endpoint = "https://s3." + s.region + ".amazonaws.com";
    s.path_style = false;
  }
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  return s;
}

std::string describe_s3_answer(const HttpResponse& resp) {
  std::string out = std::to_string(resp.status) + (resp.reason.empty() ? "" : " " + resp.reason);
  std::string code = between(resp.body, "<Code>", "</Code>");
  std::string message = between(resp.body, "<Message>", "</Message>");
  if (!code.empty()) out += ": " + code;
  if (!message.empty()) out += ": " + message;
  return out;
}

S3Client::S3Client(S3Settings settings, HttpClientPtr http)
    : settings_(std::move(settings)), http_(std::move(http)) {
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

std::string S3Client::object_url(std::string_view bucket, std::string_view key) const {
  std::string path = "/" + uri_encode(key, false);
  if (settings_.path_style) return settings_.endpoint + "/" + uri_encode(bucket, true) + path;
  auto sep = settings_.endpoint.find("://");
  if (sep == std::string::npos) return settings_.endpoint + path;
  return settings_.endpoint.substr(0, sep + 3) + std::string(bucket) + "." + settings_.endpoint.substr(sep + 3) +
         path;
}

Result<HttpRequest> S3Client::object_request(std::string method, std::string_view bucket, std::string_view key,
                                             std::string body) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = object_url(bucket, key);
  req.body = std::move(body);
  if (req.method == "PUT") req.headers.add("Content-Type", "application/octet-stream");
  if (settings_.credentials) {
    KORVAN_TRY(sign_s3_request(req, *settings_.credentials, settings_.region, std::chrono::system_clock::now()));
  }
  return req;
}

Task<Result<HttpResponse>> S3Client::send(HttpRequest req, int attempts) const {
  // The client may be dropped while a request is in flight; keep the HTTP
  // client alive for the whole series.
  HttpClientPtr http = http_;
  for (int attempt = 1;; ++attempt) {
    auto resp = co_await http->request(req);
    if (attempt >= attempts || !is_transient_s3_failure(resp)) co_return resp;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(25 << attempt));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace korvan::core
