#include "core/src/s3_sigv4.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/src/sha256.hpp"

namespace korvan::core {

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex_bytes(std::string_view raw) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header values are trimmed and inner runs of spaces collapse to one.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sigv4_timestamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string uri_encode(std::string_view text, bool encode_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string sigv4_signing_key(const Secret& secret, std::string_view date8, std::string_view region,
                              std::string_view service) {
  std::string k_date = hmac_sha256("AWS4" + secret.expose(), date8);
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

SigV4Result sigv4_sign(const SigV4Input& input, const AwsCredentials& credentials,
                       std::string_view region, std::string_view service,
                       std::string_view amz_date) {
  SigV4Result out;

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : input.query) query.emplace_back(uri_encode(k, true), uri_encode(v, true));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }

  // Same-name headers join their values with ',' in the order given.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : input.headers) {
    std::string key = lower(name);
    std::string val = canonical_value(value);
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == key; });
    if (it != headers.end()) it->second += "," + val;
    else headers.emplace_back(std::move(key), std::move(val));
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }

  out.canonical_request = input.method + "\n" + input.canonical_uri + "\n" + canonical_query +
                          "\n" + canonical_headers + "\n" + signed_headers + "\n" +
                          input.payload_hash;

  std::string date8(amz_date.substr(0, 8));
  std::string scope = date8 + "/" + std::string(region) + "/" + std::string(service) +
                      "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                       sha256_hex(out.canonical_request);

  std::string key = sigv4_signing_key(credentials.secret_access_key, date8, region, service);
  out.signature = hex_bytes(hmac_sha256(key, out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
  return out;
}

Status sign_s3_request(HttpRequest& request, const AwsCredentials& credentials,
                       std::string_view region, std::chrono::system_clock::time_point when) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    return Error::make("Failed to sign S3 request: invalid URL: " + parsed.error().message(),
                       HttpErrc::InvalidUrl);
  }
  boost::urls::url_view url = *parsed;

  std::string host(url.encoded_host());
  std::string scheme = lower(url.scheme());
  if (url.has_port() && !url.port().empty()) {
    bool default_port = (scheme == "https" && url.port() == "443") ||
                        (scheme == "http" && url.port() == "80");
    if (!default_port) host += ":" + std::string(url.port());
  }
  std::string amz_date = sigv4_timestamp(when);
  std::string payload_hash = sha256_hex(request.body);

  request.headers.set("Host", host);
  request.headers.set("X-Amz-Date", amz_date);
  request.headers.set("X-Amz-Content-Sha256", payload_hash);
  if (credentials.session_token) {
    request.headers.set("X-Amz-Security-Token", credentials.session_token->expose());
  }
  request.headers.remove("Authorization");

  SigV4Input input;
  input.method = request.method;
  input.canonical_uri = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  for (auto param : url.params()) {
    input.query.emplace_back(std::string(param.key), param.has_value ? std::string(param.value) : "");
  }
  for (const auto& [name, value] : request.headers.entries()) {
    std::string key = lower(name);
    // Only what S3 needs to trust is signed; hop-by-hop fields may change.
    if (key == "host" || key.rfind("x-amz-", 0) == 0 || key == "content-type" ||
        key == "content-md5") {
      input.headers.emplace_back(name, value);
    }
  }
  input.payload_hash = payload_hash;
  auto signed_req = sigv4_sign(input, credentials, region, "s3", amz_date);
  request.headers.set("Authorization", signed_req.authorization);
  return ok();
}

}  // namespace korvan::core
