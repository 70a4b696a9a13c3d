#include "core/src/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestHttpServer;

Result<HttpResponse> send(HttpRequest req) {
  auto client = make_http_client();
  return block_on(client->request(std::move(req)));
}

HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

TEST(HttpClient, SendsRequestAndReturnsWholeAnswer) {
  TestHttpServer server([](const TestHttpRequest& r) {
    auto resp = TestHttpResponse::text(201, "created " + r.body);
    resp.headers.emplace_back("X-Answer", "42");
    return resp;
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/v2/things?x=1";
  req.headers.add("X-Custom", "yes");
  req.body = "payload";
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->reason, "Created");
  EXPECT_EQ(resp->body, "created payload");
  EXPECT_EQ(resp->headers.get("x-answer"), "42");
  EXPECT_EQ(resp->url, req.url);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/things?x=1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("X-Custom"), "yes");
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_TRUE(seen[0].header("User-Agent").has_value());
}

TEST(HttpClient, HeadAnswerHasNoBodyDespiteContentLength) {
  TestHttpServer server([](const TestHttpRequest&) {
    TestHttpResponse r;
    r.headers.emplace_back("Content-Length", "1234");
    r.headers.emplace_back("Docker-Content-Digest", "sha256:abc");
    return r;
  });
  HttpRequest req = get(server.url() + "/blob");
  req.method = "HEAD";
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->headers.get("Content-Length"), "1234");
}

// Framing and limits: each row is one raw answer and what must come of it.
TEST(HttpClient, BodyFramingAndLimits) {
  struct Case {
    const char* name;
    std::string raw;
    std::uint64_t limit;
    std::optional<HttpErrc> error;  // nothing: success with `body`
    std::string body;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  std::vector<Case> cases = {
      {"content length at the limit", head + "Content-Length: 5\r\n\r\nhello", 5, {}, "hello"},
      {"chunked body decoded",
       head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 100, {},
       "hello"},
      {"announced length over the limit", head + "Content-Length: 6\r\n\r\nhello!", 5,
       HttpErrc::BodyTooLarge, ""},
      {"chunked body grows past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n4\r\nhell\r\n4\r\no wo\r\n0\r\n\r\n", 6,
       HttpErrc::BodyTooLarge, ""},
      {"unannounced body past the limit", head + "\r\n" + std::string(100, 'x'), 10,
       HttpErrc::BodyTooLarge, ""},
      {"body shorter than announced", head + "Content-Length: 100\r\n\r\nonly this", 1000,
       HttpErrc::Io, ""},
      {"chunked body cut off", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", 1000,
       HttpErrc::Io, ""},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 1000, HttpErrc::Protocol, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestHttpRequest&) {
      TestHttpResponse r;
      r.raw = c.raw;
      return r;
    });
    HttpRequest req = get(server.url() + "/");
    req.max_body_size = c.limit;
    auto resp = send(req);
    if (!c.error) {
      ASSERT_TRUE(resp.has_value()) << resp.error().flat();
      EXPECT_EQ(resp->body, c.body);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().code(), make_error_code(*c.error)) << resp.error().flat();
    }
  }
}

TEST(HttpClient, FollowsRedirectsWithinTheLimit) {
  TestHttpServer server([](const TestHttpRequest& r) {
    if (r.target == "/start") return TestHttpResponse::redirect(302, "/middle?q=1");
    if (r.target == "/middle?q=1") return TestHttpResponse::redirect(307, "end");
    if (r.target == "/end") return TestHttpResponse::text(200, "arrived");
    return TestHttpResponse::text(404, "no");
  });
  HttpRequest req = get(server.url() + "/start");
  req.max_redirects = 2;
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->body, "arrived");
  EXPECT_EQ(resp->url, server.url() + "/end");

  req.max_redirects = 1;
  auto short_of = send(req);
  ASSERT_FALSE(short_of.has_value());
  EXPECT_EQ(short_of.error().code(), make_error_code(HttpErrc::TooManyRedirects));

  req.max_redirects = 0;
  auto unfollowed = send(req);
  ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().flat();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->headers.get("Location"), "/middle?q=1");
}

TEST(HttpClient, RedirectLoopEndsWithTooManyRedirects) {
  TestHttpServer server([](const TestHttpRequest& r) {
    return TestHttpResponse::redirect(302, r.target == "/a" ? "/b" : "/a");
  });
  HttpRequest req = get(server.url() + "/a");
  req.max_redirects = 10;
  auto resp = send(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), make_error_code(HttpErrc::TooManyRedirects));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  TestHttpServer other([](const TestHttpRequest& r) {
    if (r.target == "/back") return TestHttpResponse::text(200, "back");
    return TestHttpResponse::text(200, "storage");
  });
  TestHttpServer origin([&](const TestHttpRequest& r) {
    if (r.target == "/same") return TestHttpResponse::redirect(307, "/final");
    if (r.target == "/away") return TestHttpResponse::redirect(307, other.url() + "/blob");
    if (r.target == "/final") return TestHttpResponse::text(200, "final");
    return TestHttpResponse::text(404, "");
  });

  HttpRequest req = get(origin.url() + "/same");
  req.max_redirects = 3;
  req.headers.add("Authorization", "Basic c2VjcmV0");
  req.headers.add("Cookie", "session=1");
  ASSERT_TRUE(send(req).has_value());
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Basic c2VjcmV0") << "same origin keeps credentials";

  req.url = origin.url() + "/away";
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->body, "storage");
  auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].header("Authorization").has_value());
  EXPECT_FALSE(at_other[0].header("Cookie").has_value());
  EXPECT_EQ(origin.requests().back().header("Authorization"), "Basic c2VjcmV0");
}

TEST(HttpClient, SeeOtherTurnsPostIntoGet) {
  TestHttpServer server([](const TestHttpRequest& r) {
    if (r.method == "POST") return TestHttpResponse::redirect(303, "/result");
    return TestHttpResponse::text(200, r.method + " " + r.target + " [" + r.body + "]");
  });
  HttpRequest req = get(server.url() + "/submit");
  req.method = "POST";
  req.body = "form";
  req.max_redirects = 1;
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->body, "GET /result []");
}

TEST(HttpClient, TransportFailuresAreClassified) {
  TestHttpServer silent([](const TestHttpRequest&) {
    TestHttpResponse r;
    r.hang = true;
    return r;
  });
  struct Case {
    const char* name;
    HttpRequest req;
    HttpErrc expected;
  };
  HttpRequest hang = get(silent.url() + "/");
  hang.read_timeout = std::chrono::milliseconds(200);
  HttpRequest hang_total = get(silent.url() + "/");
  hang_total.total_timeout = std::chrono::milliseconds(200);
  std::vector<Case> cases = {
      {"server never answers", hang, HttpErrc::Timeout},
      {"whole-request deadline", hang_total, HttpErrc::Timeout},
      {"nothing listens", get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"),
       HttpErrc::Connect},
      {"unsupported scheme", get("ftp://127.0.0.1/file"), HttpErrc::InvalidUrl},
      {"not a URL", get("no url here"), HttpErrc::InvalidUrl},
      {"no host", get("http:///path"), HttpErrc::InvalidUrl},
      {"unresolvable host", get("http://no-such-host.invalid/"), HttpErrc::Resolve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = send(c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().code(), make_error_code(c.expected)) << resp.error().flat();
  }
}

TEST(HttpClient, TalksOverUnixSocket) {
  testing::TempDir dir;
  TestHttpServer server(dir / "engine.sock", [](const TestHttpRequest& r) {
    return TestHttpResponse::text(200, "OK " + r.target + " host=" + r.header("Host").value_or(""));
  });
  HttpRequest req = get("http://localhost/v1.41/_ping");
  req.unix_socket = (dir / "engine.sock").string();
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->body, "OK /v1.41/_ping host=localhost");

  req.unix_socket = (dir / "missing.sock").string();
  auto missing = send(req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), make_error_code(HttpErrc::Connect));
}

TEST(HttpClient, BodySinkReceivesEveryByteAndCanStopTheDownload) {
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/redirect") return TestHttpResponse::redirect(302, "/data");
    return TestHttpResponse::text(200, big, "application/octet-stream");
  });
  std::string got;
  HttpRequest req = get(server.url() + "/redirect");
  req.max_redirects = 1;
  req.body_sink = [&](std::string_view chunk) -> Status {
    got.append(chunk);
    return ok();
  };
  auto resp = send(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(got, big) << "the redirect's own body is not delivered";

  size_t calls = 0;
  req.body_sink = [&](std::string_view) -> Status {
    if (++calls == 2) return Error::make("disk full");
    return ok();
  };
  auto stopped = send(req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), make_error_code(HttpErrc::Aborted));
  EXPECT_NE(stopped.error().flat().find("disk full"), std::string::npos);
  EXPECT_EQ(calls, 2u);
}

TEST(HttpClient, UpgradedStreamRunsToTheClose) {
  // The bytes after a 101 have no HTTP framing: a Content-Length in the head
  // must not cut them short, and only the peer's close ends them.
  std::string payload("\x01\0\0\0\0\0\0\x03abc\x02\0\0\0\0\0\0\x01!", 18);
  TestHttpServer server([&](const TestHttpRequest&) {
    TestHttpResponse r;
    r.raw = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
            "Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 2\r\n\r\n" + payload;
    return r;
  });
  struct Case {
    const char* name;
    bool upgraded;
    bool sink;
    std::string sunk;
  };
  const Case cases[] = {
      {"upgraded stream to the sink", true, true, payload},
      {"not asked for: the head alone", false, true, ""},
      {"no sink: the head alone", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(server.url() + "/exec/1/start");
    req.method = "POST";
    req.headers.add("Connection", "Upgrade");
    req.headers.add("Upgrade", "tcp");
    req.read_upgraded_stream = c.upgraded;
    std::string got;
    if (c.sink) req.body_sink = [&](std::string_view chunk) -> Status {
      got.append(chunk);
      return ok();
    };
    auto resp = send(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().flat();
    EXPECT_EQ(resp->status, 101);
    EXPECT_EQ(got, c.sunk);
  }
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Upgrade"), "tcp");
}

TEST(HttpClient, OriginsAndLoopbackHosts) {
  EXPECT_EQ(url_origin("https://Registry.example.com/v2/"), "https://Registry.example.com:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:5000/x"), "http://127.0.0.1:5000");
  EXPECT_EQ(url_origin("http://[::1]:8080/"), "http://[::1]:8080");
  EXPECT_FALSE(url_origin("::").has_value());
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"example.com", "10.0.0.1", "localhost.example.com", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace korvan::core
