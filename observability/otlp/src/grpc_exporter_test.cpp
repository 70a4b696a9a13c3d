#include "observability/otlp/src/grpc_exporter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/src/support.hpp"

namespace korvan::obs::otlp {
namespace {

TEST(CollectorEndpoint, UrlsChooseTheChannelAndTheAddress) {
  struct Case {
    const char* url;
    const char* authority;
    bool tls;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", "127.0.0.1:4317", false},
      {"https://collector.example:4317", "collector.example:4317", true},
      {"127.0.0.1:4317", "127.0.0.1:4317", false},  // bare host:port is plain text
      {"HTTPS://otel-collector:55680", "otel-collector:55680", true},
      {"http://localhost:4317/", "localhost:4317", false},  // the path is ignored
      {"http://collector", "collector:80", false},
      {"https://collector", "collector:443", true},
      {"http://[::1]:4317", "[::1]:4317", false},
      {"[fe80::1]:4317", "[fe80::1]:4317", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_collector_endpoint(c.url);
    ASSERT_TRUE(ep) << ep.error().flat();
    EXPECT_EQ(ep->authority(), c.authority);
    EXPECT_EQ(ep->tls, c.tls);
  }
}

TEST(CollectorEndpoint, MalformedUrlsAreRefusedWithTheReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"", "no host"},
      {"collector", "no port"},
      {"grpc://collector:4317", "unsupported scheme \"grpc\""},
      {"http://:4317", "no host"},
      {"http://collector:", "invalid port"},
      {"http://collector:0", "invalid port"},
      {"http://collector:65536", "invalid port"},
      {"http://collector:43x7", "invalid port"},
      {"::1:4317", "must be in brackets"},
      {"http://[::1:4317", "unterminated IPv6"},
      {"http://[::1]x", "unexpected text"},
      {"http://[zz::1]:4317", "malformed IPv6"},
      {"http://coll ector:4317", "invalid character"},
      {"http://collector;rm:4317", "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_collector_endpoint(c.url);
    ASSERT_FALSE(ep);
    EXPECT_NE(ep.error().message().find(c.reason), std::string::npos) << ep.error().message();
  }
}

TEST(CollectorEndpoint, CredentialsInTheUrlAreRefusedWithoutEchoingThem) {
  auto ep = parse_collector_endpoint("https://admin:hunter2@collector:4317");
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().flat(), "invalid OTLP endpoint: user information is not supported");
}

TEST(GrpcExporter, HttpsNeedsReadableSystemCertificates) {
  testing::TempDir dir;
  ::setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
  auto exporter = make_grpc_exporter({"https://127.0.0.1:4317", {}});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(exporter);
  EXPECT_EQ(exporter.error().message(), "Failed to read the system CA certificates from " +
                                            (dir / "missing.pem").string());
  // Plain text needs none, and an unreachable collector is no error yet.
  EXPECT_TRUE(make_grpc_exporter({"http://127.0.0.1:1", {}}));
}

}  // namespace
}  // namespace korvan::obs::otlp
