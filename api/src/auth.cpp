#include "api/src/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/src/base64.hpp"
#include "api/src/ratelimit.hpp"
#include "core/src/report_throttle.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"

namespace korvan::api {

namespace {

constexpr auto kTarget = "korvan_api::auth";

std::string b64url(std::string_view bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

core::Result<std::string> b64url_decode(std::string_view text) {
  return core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

// HMAC-SHA256 for one thread: SHA-256 states that have absorbed the key's
// inner and outer pads are made once per key, so a MAC costs two copies of a
// plain state and the hashing of the message itself. The EVP interfaces take
// the same steps, but each copy of a state there allocates and frees a
// provider context and passes through several dispatch layers, which together
// cost about a fifth of the MAC of a token.
//
// The low-level SHA-256 calls are deprecated by OpenSSL 3 in favour of EVP;
// they remain part of its API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class ThreadMac {
 public:
  ThreadMac() = default;
  ~ThreadMac() { forget(); }
  ThreadMac(const ThreadMac&) = delete;
  ThreadMac& operator=(const ThreadMac&) = delete;

  // Writes the 32-byte MAC of `message` under `key` to `out`.
  void sign(const std::string& key, std::string_view message, unsigned char* out) {
    if (!keyed_ || key != key_) rekey(key);
    SHA256_CTX ctx = inner_;
    unsigned char inner_hash[SHA256_DIGEST_LENGTH];
    SHA256_Update(&ctx, message.data(), message.size());
    SHA256_Final(inner_hash, &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner_hash, sizeof inner_hash);
    SHA256_Final(out, &ctx);
    // The copies hold what the key leads to; nothing of it stays on the stack.
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }

 private:
  static constexpr std::size_t kBlock = 64;  // SHA-256's block size

  void rekey(const std::string& key) {
    forget();
    unsigned char block[kBlock] = {};
    // A key longer than a block is replaced by its hash (RFC 2104).
    if (key.size() > kBlock)
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    else
      std::memcpy(block, key.data(), key.size());
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, kBlock);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    key_ = key;
    keyed_ = true;
  }

  void forget() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    keyed_ = false;
  }

  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
  std::string key_;
  bool keyed_ = false;
};
#pragma GCC diagnostic pop

std::string hmac_sha256_b64(const core::Secret& secret, std::string_view message) {
  unsigned char mac[SHA256_DIGEST_LENGTH];
  thread_local ThreadMac thread_mac;
  thread_mac.sign(secret.expose(), message, mac);
  return b64url(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// The header as verification reads it: only `alg` matters, but the header
// must be a JSON object that names one.
struct Header {
  std::string alg;
};

const core::JsonRecord<Header>& header_record() {
  static const core::JsonRecord<Header> r("struct Header", {core::json_required("alg", &Header::alg)},
                                          core::JsonUnknownKeys::Skip);
  return r;
}

// The payload with what the claim checks need beyond Claims itself.
struct Payload {
  Claims claims;
  bool has_aud = false;
};

const core::JsonRecord<Payload>& payload_record() {
  using core::JsonField;
  using core::JsonSource;
  using core::JsonStatus;
  auto str = [](std::string Claims::*m) {
    return [m](JsonSource& s, Payload& p) -> JsonStatus {
      p.claims.*m = KORVAN_TRY(s.read_string("a string"));
      return {};
    };
  };
  auto u64 = [](std::uint64_t Claims::*m) {
    return [m](JsonSource& s, Payload& p) -> JsonStatus {
      p.claims.*m = KORVAN_TRY(s.read_unsigned(UINT64_MAX, "u64"));
      return {};
    };
  };
  using Absent = JsonField<Payload>::Absent;
  static const core::JsonRecord<Payload> r(
      "struct Claims",
      {
          {"sub", str(&Claims::sub), Absent::Required, nullptr},
          {"exp", u64(&Claims::exp), Absent::Required, nullptr},
          {"iat", u64(&Claims::iat), Absent::Required, nullptr},
          {"iss", str(&Claims::iss), Absent::Required, nullptr},
          {"roles",
           [](JsonSource& s, Payload& p) -> JsonStatus {
             p.claims.roles = KORVAN_TRY(core::json_read<std::vector<std::string>>(s));
             return {};
           },
           Absent::Default, [](Payload& p) { p.claims.roles.clear(); }},
          // Any audience is refused later; the value itself is not read.
          {"aud",
           [](JsonSource& s, Payload& p) -> JsonStatus {
             p.has_aud = true;
             return s.skip_value();
           },
           Absent::Default, [](Payload&) {}},
      },
      core::JsonUnknownKeys::Skip);
  return r;
}

// What this thread last decoded of a token's header and payload. Both are
// pure functions of their bytes, so a client that sends the same token again
// (a keep-alive connection does, request after request) skips the base64, the
// UTF-8 check and the JSON of both; the signature, the algorithm's presence
// in the header, the expiry, the issuer and the audience are still checked on
// every request against the bytes it carries. Only texts that passed are kept,
// and the payload only after its signature matched: what a failure says is
// always worked out afresh. The signature itself is never kept.
struct DecodedParts {
  std::string header_part;  // empty: nothing kept
  std::string payload_part;
  Payload payload;
};

DecodedParts& decoded_parts() {
  thread_local DecodedParts parts;
  return parts;
}

// Whether `part` is the text kept in `known` (never the empty text). All the
// bytes are compared whatever they hold: how long the comparison takes must
// not tell a client how much of another client's claims its guess got right.
bool is_known(const std::string& known, std::string_view part) {
  return !known.empty() && known.size() == part.size() &&
         CRYPTO_memcmp(known.data(), part.data(), part.size()) == 0;
}

// True when every byte is visible ASCII or a tab. The header carries a whole
// token, so this looks at eight bytes at a time and byte by byte only where a
// word holds a byte below 0x20 or above 0x7E.
bool is_visible_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // A high bit left in `below` marks a byte under 0x20, in `above` one of
    // 0x7F or more; a carry between bytes can only mark too much, never too
    // little, and whatever is marked is looked at again byte by byte.
    const std::uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
    const std::uint64_t above = (w | (w + kOnes)) & kHigh;
    if ((below | above) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (!visible(static_cast<unsigned char>(text[j]))) return false;
  }
  for (; i < text.size(); ++i)
    if (!visible(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

ApiError verification_failed(std::string reason) {
  // A client trying tokens makes one warning per second, with the count of
  // failures it stands for and the reason of the latest.
  static core::ReportThrottle failures;
  if (std::uint64_t n = failures.record())
    KORVAN_WARN(kTarget, "Token verification failed", {{"error", reason}, {"failures", n}});
  return ApiError::unauthorized("Invalid token: " + reason);
}

}  // namespace

std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool Claims::is_expired() const { return is_expired_at(unix_now()); }

core::Result<std::string> create_token(std::string_view subject,
                                       const std::vector<std::string>& roles,
                                       std::uint64_t lifetime_secs, const core::Secret& secret) {
  return create_token_at(subject, roles, lifetime_secs, secret, unix_now());
}

core::Result<std::string> create_token_at(std::string_view subject,
                                          const std::vector<std::string>& roles,
                                          std::uint64_t lifetime_secs, const core::Secret& secret,
                                          std::uint64_t now) {
  nlohmann::ordered_json payload;
  payload["sub"] = subject;
  // Unsigned arithmetic wraps for absurd lifetimes, as the token tool allows.
  payload["exp"] = now + lifetime_secs;
  payload["iat"] = now;
  payload["iss"] = kTokenIssuer;
  payload["roles"] = nlohmann::ordered_json::array();
  for (const auto& r : roles) payload["roles"].push_back(r);
  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    // Texts that are not UTF-8 cannot be written as JSON strings.
    return core::Error::make(e.what(), Errc::TokenCreate);
  }
  static const std::string header = b64url(R"({"typ":"JWT","alg":"HS256"})");
  std::string token = header;
  token += '.';
  token += b64url(payload_text);
  std::string signature = hmac_sha256_b64(secret, token);
  token += '.';
  token += signature;
  return token;
}

ApiResult<Claims> verify_token(const core::Secret& secret, std::string_view token) {
  return verify_token_at(secret, token, unix_now());
}

ApiResult<Claims> verify_token_at(const core::Secret& secret, std::string_view token,
                                  std::uint64_t now) {
  auto first = token.find('.');
  auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last ||
      token.find('.', first + 1) != last)
    return verification_failed("InvalidToken");
  std::string_view header_part = token.substr(0, first);
  std::string_view payload_part = token.substr(first + 1, last - first - 1);
  std::string_view signature_part = token.substr(last + 1);

  DecodedParts& known = decoded_parts();
  // Header and signature come first: nothing of an unsigned payload is read.
  if (!is_known(known.header_part, header_part)) {
    auto header_bytes = b64url_decode(header_part);
    if (!header_bytes) return verification_failed("Base64 error: " + header_bytes.error().message());
    auto header = core::json_read_text(*header_bytes, header_record().reader());
    if (!header) return verification_failed("JSON error: " + header.error().display());
    if (header->alg != "HS256") return verification_failed("InvalidAlgorithm");
    known.header_part.assign(header_part);
  }

  std::string expected = hmac_sha256_b64(secret, token.substr(0, last));
  if (expected.size() != signature_part.size() ||
      CRYPTO_memcmp(expected.data(), signature_part.data(), expected.size()) != 0)
    return verification_failed("InvalidSignature");

  if (!is_known(known.payload_part, payload_part)) {
    known.payload_part.clear();
    auto payload_bytes = b64url_decode(payload_part);
    if (!payload_bytes) return verification_failed("Base64 error: " + payload_bytes.error().message());
    if (!is_valid_utf8(*payload_bytes))
      return verification_failed("UTF-8 error: invalid utf-8 sequence in the token payload");
    auto payload = core::json_read_text(*payload_bytes, payload_record().reader());
    if (!payload) return verification_failed("JSON error: " + payload.error().display());
    known.payload = std::move(*payload);
    known.payload_part.assign(payload_part);
  }
  const Claims& claims = known.payload.claims;
  std::uint64_t earliest = now > kExpiryLeewaySecs ? now - kExpiryLeewaySecs : 0;
  if (claims.exp < earliest) return verification_failed("ExpiredSignature");
  if (claims.iss != kTokenIssuer) return verification_failed("InvalidIssuer");
  if (known.payload.has_aud) return verification_failed("InvalidAudience");
  return claims;
}

ApiResult<bool> AuthUser::require_role(std::string_view role) const {
  for (const auto& r : claims.roles)
    if (r == role || r == "admin") return true;
  return ApiError::forbidden("Role '" + std::string(role) + "' required");
}

ApiResult<bool> AuthUser::require_any_role(std::initializer_list<std::string_view> roles,
                                           std::string_view named) const {
  for (const auto& r : claims.roles) {
    if (r == "admin") return true;
    for (auto want : roles)
      if (r == want) return true;
  }
  return ApiError::forbidden("Role '" + std::string(named) + "' required");
}

ApiResult<AuthUser> authenticate(const HttpRequest& request, const AuthState* state) {
  if (!state) return ApiError::internal("Auth state not configured");
  const std::string* value = request.header("authorization");
  if (value == nullptr || !is_visible_text(*value)) return ApiError::unauthorized("Missing Authorization header");
  constexpr std::string_view kScheme = "Bearer ";
  if (value->size() < kScheme.size() || std::string_view(*value).substr(0, kScheme.size()) != kScheme)
    return ApiError::unauthorized("Invalid Authorization header format");
  auto claims = verify_token(state->jwt_secret, std::string_view(*value).substr(kScheme.size()));
  if (!claims.ok()) return std::move(claims.error());
  if (claims.value().is_expired()) return ApiError::unauthorized("Token expired");
  return AuthUser{std::move(claims.value())};
}

}  // namespace korvan::api
