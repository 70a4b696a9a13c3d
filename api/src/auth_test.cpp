#include "api/src/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/src/base64.hpp"
#include "observability/testing/log_capture.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::api {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
const core::Secret kSecret("s3cret");

std::string base64url_encode(std::string_view bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

std::string hmac_b64(const EVP_MD* md, std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A token with the given header and payload texts, signed with HMAC-SHA256
// (or `md`) under `key`.
std::string forge(std::string_view header, std::string_view payload, std::string_view key = "s3cret",
                  const EVP_MD* md = EVP_sha256()) {
  std::string signing = base64url_encode(header) + "." + base64url_encode(payload);
  return signing + "." + hmac_b64(md, key, signing);
}

// The same with the two parts given already encoded.
std::string forge_raw(std::string_view header_b64, std::string_view payload_b64) {
  std::string signing = std::string(header_b64) + "." + std::string(payload_b64);
  return signing + "." + hmac_b64(EVP_sha256(), "s3cret", signing);
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

std::string payload(std::uint64_t exp, std::string extra = R"(,"roles":["admin"])") {
  return R"({"sub":"dev","exp":)" + std::to_string(exp) + R"(,"iat":)" +
         std::to_string(kNow - 10) + R"(,"iss":"korvan")" + extra + "}";
}

TEST(CreateTokenTest, WritesHeaderAndPayloadInFixedOrder) {
  auto token = create_token_at("dev", {"admin", "reader"}, 3600, kSecret, kNow);
  ASSERT_TRUE(token.has_value());
  auto first = token->find('.');
  auto last = token->rfind('.');
  EXPECT_EQ(token->substr(0, first), base64url_encode(kHeader));
  EXPECT_EQ(token->substr(first + 1, last - first - 1),
            base64url_encode(R"({"sub":"dev","exp":1700003600,"iat":1700000000,"iss":"korvan","roles":["admin","reader"]})"));
  EXPECT_EQ(token->substr(last + 1), hmac_b64(EVP_sha256(), "s3cret", token->substr(0, last)));
  EXPECT_EQ(token->find('='), std::string::npos);

  auto empty_roles = create_token_at("a\"b", {}, 0, kSecret, kNow);
  ASSERT_TRUE(empty_roles.has_value());
  auto claims = verify_token_at(kSecret, *empty_roles, kNow);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims.value(), (Claims{"a\"b", kNow, kNow, "korvan", {}}));
}

TEST(CreateTokenTest, SubjectThatIsNotUtf8CannotBeSigned) {
  auto token = create_token_at("\xff", {}, 60, kSecret, kNow);
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().has(Errc::TokenCreate));
  EXPECT_NE(token.error().message().find("UTF-8"), std::string::npos);
}

TEST(VerifyTokenTest, Corpus) {
  struct Case {
    std::string name;
    std::string token;
    std::string reason;  // empty: accepted; else the text after "Invalid token: " begins so
  };
  const std::string good = create_token_at("dev", {"admin"}, 3600, kSecret, kNow).value();
  const std::string big_subject(8 * 1024, 'x');
  const std::string big = create_token_at(big_subject, {"admin"}, 3600, kSecret, kNow).value();
  const std::string p_ok = payload(kNow + 100);
  const auto b64 = [](std::string_view s) { return base64url_encode(s); };
  const Case cases[] = {
      {"valid", good, ""},
      {"8 KB token", big, ""},
      {"exp equal to now", forge(kHeader, payload(kNow)), ""},
      {"exp 30 s ago is within the leeway", forge(kHeader, payload(kNow - 30)), ""},
      {"no roles", forge(kHeader, payload(kNow + 100, "")), ""},
      {"unknown claims are ignored", forge(kHeader, payload(kNow + 100, R"(,"nbf":99999999999,"x":[1])")), ""},
      {"empty", "", "InvalidToken"},
      {"one segment", "abc", "InvalidToken"},
      {"two segments", "abc.def", "InvalidToken"},
      {"four segments", good + ".x", "InvalidToken"},
      {"header not base64", "!!!." + b64(p_ok) + ".sig", "Base64 error: "},
      {"padded header", b64(kHeader) + "=." + b64(p_ok) + ".sig", "Base64 error: "},
      {"header not JSON", forge("not json", p_ok), "JSON error: "},
      {"header is an array", forge("[1]", p_ok), "JSON error: "},
      {"alg missing", forge(R"({"typ":"JWT"})", p_ok), "JSON error: missing field `alg`"},
      {"alg none", b64(R"({"alg":"none"})") + "." + b64(p_ok) + ".", "InvalidAlgorithm"},
      {"alg HS384 under the right secret",
       forge(R"({"typ":"JWT","alg":"HS384"})", p_ok, "s3cret", EVP_sha384()), "InvalidAlgorithm"},
      {"alg RS256", forge(R"({"typ":"JWT","alg":"RS256"})", p_ok), "InvalidAlgorithm"},
      {"alg in lower case", forge(R"({"alg":"hs256"})", p_ok), "InvalidAlgorithm"},
      {"wrong secret", forge(kHeader, p_ok, "other"), "InvalidSignature"},
      {"empty secret", forge(kHeader, p_ok, ""), "InvalidSignature"},
      {"signature of another payload",
       b64(kHeader) + "." + b64(payload(kNow + 999999)) + "." + good.substr(good.rfind('.') + 1),
       "InvalidSignature"},
      {"signature padded", good + "=", "InvalidSignature"},
      {"payload not base64", forge(kHeader, "x").substr(0, 37) + "*" + forge(kHeader, "x").substr(37),
       "InvalidSignature"},
      {"signed payload not base64", forge_raw(b64(kHeader), "e30="), "Base64 error: "},
      {"payload not UTF-8", forge(kHeader, "{\"sub\":\"\xff\"}"), "UTF-8 error: "},
      {"expired beyond the leeway", forge(kHeader, payload(kNow - 120)), "ExpiredSignature"},
      {"exp missing", forge(kHeader, R"({"sub":"a","iat":1,"iss":"korvan"})"),
       "JSON error: missing field `exp`"},
      {"exp not a number", forge(kHeader, R"({"sub":"a","exp":"1800000000","iat":1,"iss":"korvan"})"),
       "JSON error: "},
      {"exp negative", forge(kHeader, R"({"sub":"a","exp":-5,"iat":1,"iss":"korvan"})"),
       "JSON error: "},
      {"exp fractional", forge(kHeader, R"({"sub":"a","exp":1.8e9,"iat":1,"iss":"korvan"})"),
       "JSON error: "},
      {"iat missing", forge(kHeader, R"({"sub":"a","exp":1800000000,"iss":"korvan"})"),
       "JSON error: missing field `iat`"},
      {"sub missing", forge(kHeader, R"({"exp":1800000000,"iat":1,"iss":"korvan"})"),
       "JSON error: missing field `sub`"},
      {"duplicate sub",
       forge(kHeader, R"({"sub":"a","sub":"admin","exp":1800000000,"iat":1,"iss":"korvan"})"),
       "JSON error: duplicate field `sub`"},
      {"duplicate roles", forge(kHeader, payload(kNow + 100, R"(,"roles":[],"roles":["admin"])")),
       "JSON error: duplicate field `roles`"},
      {"roles not a list", forge(kHeader, payload(kNow + 100, R"(,"roles":"admin")")),
       "JSON error: "},
      {"payload is an array", forge(kHeader, "[]"), "JSON error: "},
      {"payload with trailing bytes", forge(kHeader, p_ok + "x"), "JSON error: "},
      {"other issuer", forge(kHeader, R"({"sub":"a","exp":1800000000,"iat":1,"iss":"korvan2"})"),
       "InvalidIssuer"},
      {"audience", forge(kHeader, payload(kNow + 100, R"(,"aud":"korvan")")), "InvalidAudience"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = verify_token_at(kSecret, c.token, kNow);
    if (c.reason.empty()) {
      EXPECT_TRUE(claims.ok()) << claims.error().display();
      continue;
    }
    ASSERT_FALSE(claims.ok());
    EXPECT_EQ(claims.error().kind(), ApiError::Kind::Unauthorized);
    const std::string prefix = "Invalid token: " + c.reason;
    EXPECT_EQ(claims.error().text().substr(0, prefix.size()), prefix) << claims.error().text();
    if (c.reason.back() != ' ' && c.reason.find('`') == std::string::npos)
      EXPECT_EQ(claims.error().text(), prefix);
  }
}

// Tokens repeat request after request, and what was decoded of one must not
// carry over to the next: each step below follows steps that share parts of
// its token, and each is judged on its own bytes, secret and time.
TEST(VerifyTokenTest, RepeatedPartsAreJudgedAfreshEachTime) {
  struct Step {
    std::string name;
    std::string token;
    std::uint64_t now = kNow;
    const core::Secret* secret = &kSecret;
    std::string reason;  // empty: accepted
    std::vector<std::string> roles = {"admin"};
  };
  const core::Secret other_secret("other");
  const std::string good = forge(kHeader, payload(kNow + 100));
  const std::string signed_part = good.substr(0, good.rfind('.'));
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string reader = forge(kHeader, payload(kNow + 100, R"(,"roles":["reader"])"));
  // As long as the first token's payload, and differing from it in one place.
  const std::string other = forge(kHeader, payload(kNow + 100, R"(,"roles":["admim"])"));
  const std::string hs384_same_payload =
      base64url_encode(R"({"typ":"JWT","alg":"HS384"})") + good.substr(good.find('.'));
  const std::string audience = forge(kHeader, payload(kNow + 100, R"(,"aud":"x")"));
  const Step steps[] = {
      {"first sight", good, kNow, &kSecret, ""},
      {"again", good, kNow, &kSecret, ""},
      {"same parts, another signature", flipped, kNow, &kSecret, "InvalidSignature"},
      {"same parts, no signature", signed_part + ".", kNow, &kSecret, "InvalidSignature"},
      {"same token, another secret", good, kNow, &other_secret, "InvalidSignature"},
      {"same token, past its expiry", good, kNow + 100 + kExpiryLeewaySecs + 1, &kSecret, "ExpiredSignature"},
      {"same token once more", good, kNow, &kSecret, ""},
      {"same header, other roles", reader, kNow, &kSecret, "", {"reader"}},
      {"payload of the same length", other, kNow, &kSecret, "", {"admim"}},
      {"back after the same length", good, kNow, &kSecret, ""},
      {"same payload, another algorithm", hs384_same_payload, kNow, &kSecret, "InvalidAlgorithm"},
      {"back to the first", good, kNow, &kSecret, ""},
      {"an audience", audience, kNow, &kSecret, "InvalidAudience"},
      {"the audience again", audience, kNow, &kSecret, "InvalidAudience"},
      {"payload not JSON after good ones", forge(kHeader, "{"), kNow, &kSecret, "JSON error: "},
      {"and the first once more", good, kNow, &kSecret, ""},
  };
  ASSERT_EQ(other.size(), good.size());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto claims = verify_token_at(*step.secret, step.token, step.now);
    if (step.reason.empty()) {
      ASSERT_TRUE(claims.ok()) << claims.error().display();
      EXPECT_EQ(claims.value().roles, step.roles);
      continue;
    }
    ASSERT_FALSE(claims.ok());
    const std::string prefix = "Invalid token: " + step.reason;
    EXPECT_EQ(claims.error().text().substr(0, prefix.size()), prefix) << claims.error().text();
  }
}

// A client trying tokens makes one warning per second, not one per try: the
// first failure is warned at once, the next ones within the second are only
// counted, and the next warning carries their number and the latest reason.
TEST(VerifyTokenTest, FailuresAreWarnedOncePerSecondWithTheirCount) {
  obs::testing::LogCapture capture;
  auto warnings = [&] {
    std::vector<obs::testing::CapturedEvent> out;
    for (auto& e : capture.events())
      if (e.target == "korvan_api::auth" && e.message == "Token verification failed") out.push_back(std::move(e));
    return out;
  };
  // The count is the process's: earlier tests may have warned a moment ago.
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] {
        (void)verify_token_at(kSecret, "abc", kNow);
        return !warnings().empty();
      },
      std::chrono::seconds(5)));
  const std::size_t before = warnings().size();
  EXPECT_EQ(warnings().back().level, obs::Level::Warn);
  EXPECT_EQ(warnings().back().field("error"), "InvalidToken");
  constexpr int kBurst = 50;
  for (int i = 0; i < kBurst; ++i) (void)verify_token_at(kSecret, "abc", kNow);
  EXPECT_EQ(warnings().size(), before) << "no warning within the second";
  const std::string other = forge(kHeader, payload(kNow + 100), "other");
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] {
        (void)verify_token_at(kSecret, other, kNow);
        return warnings().size() > before;
      },
      std::chrono::seconds(5)));
  const auto last = warnings().back();
  EXPECT_EQ(last.field("error"), "InvalidSignature");
  EXPECT_GT(std::stoull(last.field("failures").value_or("0")), static_cast<std::uint64_t>(kBurst));
}

TEST(VerifyTokenTest, ClaimsComeBackWhole) {
  auto claims = verify_token_at(kSecret, forge(kHeader, payload(kNow + 100, "")), kNow);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims.value(), (Claims{"dev", kNow + 100, kNow - 10, "korvan", {}}));
  EXPECT_FALSE(claims.value().is_expired_at(kNow + 100));
  EXPECT_TRUE(claims.value().is_expired_at(kNow + 101));
}

HttpRequest with_auth(std::vector<std::string> values) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/api/v1/deployments";
  for (auto& v : values) r.headers.emplace_back("Authorization", std::move(v));
  return r;
}

TEST(AuthenticateTest, HeaderChecksInOrder) {
  AuthState state{kSecret};
  const std::string token = create_token("dev", {"reader"}, 3600, kSecret).value();
  const std::string recent = forge(kHeader, payload(unix_now() - 30));
  const std::string old = forge(kHeader, payload(unix_now() - 120));
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string message;  // empty: authenticated
  };
  const Case cases[] = {
      {"valid", {"Bearer " + token}, ""},
      {"first header wins", {"Bearer " + token, "Basic x"}, ""},
      {"first header wins, bad first", {"Basic x", "Bearer " + token},
       "Invalid Authorization header format"},
      {"missing", {}, "Missing Authorization header"},
      {"byte above 0x7E", {"Bearer \xc3\xa9" + token}, "Missing Authorization header"},
      {"lower-case scheme", {"bearer " + token}, "Invalid Authorization header format"},
      {"no space", {"Bearer" + token}, "Invalid Authorization header format"},
      {"basic", {"Basic dXNlcjpwYXNz"}, "Invalid Authorization header format"},
      {"too short", {"Bear"}, "Invalid Authorization header format"},
      {"empty token", {"Bearer "}, "Invalid token: InvalidToken"},
      {"two spaces", {"Bearer  " + token}, "Invalid token: Base64 error: "},
      {"tab inside is visible text", {"Bearer\t" + token}, "Invalid Authorization header format"},
      {"expired within the leeway", {"Bearer " + recent}, "Token expired"},
      {"expired beyond the leeway", {"Bearer " + old}, "Invalid token: ExpiredSignature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = authenticate(with_auth(c.headers), &state);
    if (c.message.empty()) {
      ASSERT_TRUE(user.ok()) << user.error().display();
      EXPECT_EQ(user.value().claims.roles, std::vector<std::string>{"reader"});
      continue;
    }
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().kind(), ApiError::Kind::Unauthorized);
    EXPECT_EQ(user.error().text().substr(0, c.message.size()), c.message);
  }
}

// The header is read eight bytes at a time: a byte outside visible ASCII
// (a tab aside) must be found at any place of a word and in the tail, and the
// bytes at the edges of the range must pass.
TEST(AuthenticateTest, InvisibleByteAnywhereMakesTheHeaderMissing) {
  AuthState state{kSecret};
  const unsigned char bytes[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x1F, 0x20, 0x21,
                                 0x7E, 0x7F, 0x80, 0x81, 0xC3, 0xFE, 0xFF};
  for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{23}}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned char b : bytes) {
        std::string value(length, 'x');
        value[at] = static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at) + " of " + std::to_string(length));
        auto user = authenticate(with_auth({value}), &state);
        ASSERT_FALSE(user.ok());
        const bool visible = b == 0x09 || (b >= 0x20 && b <= 0x7E);
        EXPECT_EQ(user.error().text() == "Missing Authorization header", !visible) << user.error().text();
      }
    }
  }
}

TEST(AuthenticateTest, WithoutAuthStateIsAnInternalError) {
  auto user = authenticate(with_auth({"Bearer x"}), nullptr);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().display(), "Internal error: Auth state not configured");
  EXPECT_EQ(user.error().status(), 500u);
}

TEST(AuthenticateTest, ChangedSecretInvalidatesEarlierTokens) {
  const std::string token = create_token("dev", {"admin"}, 3600, kSecret).value();
  AuthState rotated{core::Secret("new-secret")};
  auto user = authenticate(with_auth({"Bearer " + token}), &rotated);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().text(), "Invalid token: InvalidSignature");
}

TEST(CreateTokenTest, SignaturesMatchHmacWhateverOrderKeysComeIn) {
  // The signer keeps a keyed context per thread; switching keys back and
  // forth, to an empty key or to one longer than a hash block, must sign
  // exactly as a fresh HMAC would, on any thread.
  // Keys around the block size (64 bytes), and subjects whose lengths move the
  // signed text across block boundaries.
  const std::string keys[] = {"s3cret", "other", "s3cret", "", std::string(100, 'k'), "s3cret",
                              std::string(64, 'b'), std::string(65, 'b'), std::string(63, 'b')};
  auto check_all = [&] {
    for (const auto& key : keys) {
      for (std::size_t subject = 0; subject < 140; subject += key.size() == 6 ? 1 : 13) {
        SCOPED_TRACE("key of " + std::to_string(key.size()) + " bytes, subject of " + std::to_string(subject));
        std::string token =
            create_token_at(std::string(subject, 's'), {"admin"}, 60, core::Secret(key), kNow).value();
        auto last = token.rfind('.');
        EXPECT_EQ(token.substr(last + 1), hmac_b64(EVP_sha256(), key, token.substr(0, last)));
        EXPECT_TRUE(verify_token_at(core::Secret(key), token, kNow).ok());
      }
    }
  };
  check_all();
  std::thread other(check_all);
  other.join();
}

TEST(RequireRoleTest, AdminPassesEverythingAndNamesAreExact) {
  struct Case {
    std::vector<std::string> roles;
    bool passes;
  };
  const Case cases[] = {
      {{"admin"}, true},    {{"operator"}, true}, {{"reader", "operator"}, true},
      {{"reader"}, false},  {{}, false},          {{"Admin"}, false},
      {{"Operator"}, false}, {{"operator "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.roles));
    AuthUser user{Claims{"u", 0, 0, "korvan", c.roles}};
    auto ok = user.require_role("operator");
    EXPECT_EQ(ok.ok(), c.passes);
    if (!ok.ok()) {
      EXPECT_EQ(ok.error().display(), "Forbidden: Role 'operator' required");
      EXPECT_EQ(ok.error().status(), 403u);
    }
  }
}

}  // namespace
}  // namespace korvan::api
