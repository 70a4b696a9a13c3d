#pragma once
// The one S3 object client of korvan: builds SigV4-signed object requests for
// S3-compatible storage and sends them with the shared HTTP client. The S3
// blob cache and the S3 init actions both use it.
//
// Addressing: with `path_style` the bucket is the first path segment of the
// request URL ("{endpoint}/{bucket}/{key}"), otherwise a part of the host name
// ("{scheme}://{bucket}.{host}/{key}"). Keys are sent as they are, each byte
// outside A-Z a-z 0-9 - . _ ~ / percent-encoded; a key may begin or end with
// "/".
//
// Secrets stay in core::Secret: neither requests' errors nor logs show them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "core/src/s3_sigv4.hpp"

namespace korvan::core {

struct S3Settings {
  // Without credentials requests go unsigned (public buckets).
  std::optional<AwsCredentials> credentials;
  std::string region = "us-east-1";
  // "scheme://host[:port]" without a trailing "/".
  std::string endpoint = "https://s3.us-east-1.amazonaws.com";
  bool path_style = false;
};

// Where the standard AWS configuration lives; the defaults read the process
// environment and the user's home directory. Tests point it elsewhere.
struct AwsConfigSources {
  // Name -> value, or nothing when unset or empty.
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::filesystem::path home;  // empty: $HOME
};

// Settings from the standard AWS sources, never from instance metadata:
//   credentials: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN),
//     else the profile (AWS_PROFILE, "default") of ~/.aws/credentials
//     (AWS_SHARED_CREDENTIALS_FILE), else the same keys in ~/.aws/config
//     (AWS_CONFIG_FILE; section "[default]" or "[profile NAME]");
//   region: `region`, else AWS_REGION, AWS_DEFAULT_REGION, the profile's
//     "region" in ~/.aws/config, else "us-east-1";
//   endpoint: `endpoint` with path-style addressing, else
//     "https://s3.{region}.amazonaws.com" with virtual-host addressing.
// Unreadable or malformed files count as absent.
S3Settings s3_settings_from_environment(const std::optional<std::string>& endpoint,
                                        const std::optional<std::string>& region,
                                        const AwsConfigSources& sources = {});

// "<status> <reason>: <Code>: <Message>" of an S3 error answer.
std::string describe_s3_answer(const HttpResponse& response);

// True for failures S3 clients should try again: I/O errors, time-outs and
// 500/502/503/504 answers.
bool is_transient_s3_failure(const Result<HttpResponse>& response);

class S3Client {
 public:
  explicit S3Client(S3Settings settings, HttpClientPtr http = make_http_client());

  const S3Settings& settings() const { return settings_; }
  std::string object_url(std::string_view bucket, std::string_view key) const;
  // A signed request for one object; PUT requests carry
  // Content-Type "application/octet-stream". Fails only on a URL that does
  // not parse (an endpoint that is no URL).
  Result<HttpRequest> object_request(std::string method, std::string_view bucket, std::string_view key,
                                     std::string body = {}) const;
  // Sends `request`, repeating it a few times with a short doubling pause
  // after I/O errors, time-outs and 500/502/503/504 answers, as S3 asks of
  // its clients. The last answer or error is the result. Requests are signed
  // once, so the whole series must fit in the signature's validity (minutes).
  // `attempts` 1 sends once (for requests whose body goes to a sink: a
  // repeated download would hand the sink the same bytes again).
  // The client must outlive the returned task.
  Task<Result<HttpResponse>> send(HttpRequest request, int attempts = kDefaultAttempts) const;

  static constexpr int kDefaultAttempts = 4;

 private:
  S3Settings settings_;
  HttpClientPtr http_;
};

}  // namespace korvan::core
