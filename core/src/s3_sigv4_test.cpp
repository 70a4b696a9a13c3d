#include "core/src/s3_sigv4.hpp"

#include <gtest/gtest.h>

#include "core/src/sha256.hpp"

namespace korvan::core {
namespace {

const AwsCredentials kExampleCredentials{
    "AKIDEXAMPLE", Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), std::nullopt};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hex(const std::string& raw) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

TEST(SigV4, DerivesTheDocumentedExampleSigningKey) {
  EXPECT_EQ(hex(sigv4_signing_key(Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), "20120215",
                                  "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// Cases from the public SigV4 test suite (service "service", region
// us-east-1, 2015-08-30T12:36:00Z, the example credentials).
TEST(SigV4, MatchesTheTestSuiteVectors) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> query;
    std::string signature;
  };
  std::vector<Case> cases = {
      {"get-vanilla", "GET", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key",
       "GET",
       {{"Param1", "value1"}},
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigV4Input in;
    in.method = c.method;
    in.canonical_uri = "/";
    in.query = c.query;
    in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    in.payload_hash = kEmptyHash;
    auto out = sigv4_sign(in, kExampleCredentials, "us-east-1", "service", "20150830T123600Z");
    EXPECT_EQ(out.signature, c.signature) << out.canonical_request;
    EXPECT_EQ(out.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=" + c.signature);
  }
}

TEST(SigV4, CanonicalRequestOfGetVanilla) {
  SigV4Input in;
  in.method = "GET";
  in.canonical_uri = "/";
  in.headers = {{"X-Amz-Date", "20150830T123600Z"}, {"host", "example.amazonaws.com"}};
  in.payload_hash = kEmptyHash;
  auto out = sigv4_sign(in, kExampleCredentials, "us-east-1", "service", "20150830T123600Z");
  EXPECT_EQ(out.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n" + kEmptyHash);
  EXPECT_EQ(out.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The GET Object example of the S3 documentation (examplebucket, test.txt,
// a Range header, 2013-05-24).
TEST(SigV4, SignsTheS3GetObjectExample) {
  const AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE",
                             Secret("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), std::nullopt};
  SigV4Input in;
  in.method = "GET";
  in.canonical_uri = "/test.txt";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", kEmptyHash},
                {"x-amz-date", "20130524T000000Z"}};
  in.payload_hash = kEmptyHash;
  auto out = sigv4_sign(in, creds, "us-east-1", "s3", "20130524T000000Z");
  EXPECT_EQ(out.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, HeaderValuesAreTrimmedAndRepeatedNamesJoined) {
  SigV4Input a;
  a.method = "GET";
  a.canonical_uri = "/";
  a.headers = {{"Host", "h"}, {"My-Header", "  a   b  "}, {"my-header", "c"}};
  a.payload_hash = kEmptyHash;
  auto out = sigv4_sign(a, kExampleCredentials, "r", "s3", "20200101T000000Z");
  EXPECT_NE(out.canonical_request.find("\nmy-header:a b,c\n"), std::string::npos)
      << out.canonical_request;
}

TEST(SigV4, UriEncodingKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in;
    bool slash;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"korvan/blobs/sha256/ab", false, "korvan/blobs/sha256/ab"},
           {"a b+c=d&e", true, "a%20b%2Bc%3Dd%26e"},
           {"x/y", true, "x%2Fy"},
           {"~._-AZaz09", true, "~._-AZaz09"},
           {"\xc3\xa9", false, "%C3%A9"},
           {"manifest/app:1.0", false, "manifest/app%3A1.0"},
       }) {
    EXPECT_EQ(uri_encode(c.in, !c.slash ? false : true), c.out) << c.in;
  }
}

TEST(SigV4, SignsAnHttpRequestInPlace) {
  HttpRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:9000/bucket/korvan/blobs/sha256/abc?x-id=PutObject";
  req.body = "data";
  req.headers.add("Content-Type", "application/octet-stream");
  req.headers.add("Authorization", "stale");
  AwsCredentials creds = kExampleCredentials;
  creds.session_token = Secret("token-value");
  auto when = std::chrono::system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z
  ASSERT_TRUE(sign_s3_request(req, creds, "us-east-1", when).has_value());
  EXPECT_EQ(req.headers.get("Host"), "127.0.0.1:9000");
  EXPECT_EQ(req.headers.get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(req.headers.get("X-Amz-Content-Sha256"), sha256_hex("data"));
  EXPECT_EQ(req.headers.get("X-Amz-Security-Token"), "token-value");
  EXPECT_EQ(req.headers.get_all("Authorization").size(), 1u);
  auto auth = req.headers.get("Authorization").value();
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
                       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                       "x-amz-security-token, Signature=", 0),
            0u)
      << auth;
  EXPECT_EQ(auth.find("wJalr"), std::string::npos);

  HttpRequest bad;
  bad.url = "::not a url";
  EXPECT_FALSE(sign_s3_request(bad, creds, "us-east-1", when).has_value());
}

}  // namespace
}  // namespace korvan::core
