#pragma once
// AWS Signature Version 4 for S3-compatible object storage: the canonical
// request, the string to sign, the derived signing key and the Authorization
// header, on OpenSSL's HMAC-SHA256. Used by the S3 blob cache and the S3 init
// actions through sign_s3_request().

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "core/src/secret.hpp"

namespace korvan::core {

struct AwsCredentials {
  std::string access_key_id;
  Secret secret_access_key;
  // Present for temporary credentials; sent as X-Amz-Security-Token.
  std::optional<Secret> session_token;
};

// One request as the signer sees it.
struct SigV4Input {
  std::string method;
  // The path exactly as it goes on the wire, already percent-encoded by
  // uri_encode(segment, false) per segment ("/" for the root).
  std::string canonical_uri;
  // Query parameters, not encoded; the signer encodes and sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, "host" and "x-amz-date" included; names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Lowercase hex SHA-256 of the payload, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // 64 lowercase hex digits
  std::string authorization;  // the whole Authorization header value
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string sigv4_timestamp(std::chrono::system_clock::time_point when);

// Percent-encodes everything except A-Z a-z 0-9 - . _ ~ (and '/' unless
// `encode_slash`), with uppercase hex digits.
std::string uri_encode(std::string_view text, bool encode_slash);

// The signing key HMAC(HMAC(HMAC(HMAC("AWS4"+secret, date), region), service),
// "aws4_request"), raw 32 bytes.
std::string sigv4_signing_key(const Secret& secret, std::string_view date8, std::string_view region,
                              std::string_view service);

// Signs `input` for `amz_date` (the value of its x-amz-date header).
SigV4Result sigv4_sign(const SigV4Input& input, const AwsCredentials& credentials,
                       std::string_view region, std::string_view service,
                       std::string_view amz_date);

// Signs an S3 request in place: sets Host, X-Amz-Date, X-Amz-Content-Sha256
// (the SHA-256 of the body), X-Amz-Security-Token when the credentials carry
// one, and Authorization. The URL's path must already be encoded with
// uri_encode; its query may be encoded any way (it is decoded and re-encoded
// for signing). Fails only on a URL that does not parse.
Status sign_s3_request(HttpRequest& request, const AwsCredentials& credentials,
                       std::string_view region, std::chrono::system_clock::time_point when);

}  // namespace korvan::core
