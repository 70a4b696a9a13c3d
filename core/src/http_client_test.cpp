#include "core/src/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include "testing/src/http_server.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::ConnectionMode;
using testing::TestHttpServer;
using namespace std::chrono_literals;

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
  // Two frames: stdout "abc" and stderr "!" (eight-byte headers: stream,
  // three zero bytes, big-endian length).
  const std::string payload("\x01\0\0\0\0\0\0\x03" "abc" "\x02\0\0\0\0\0\0\x01" "!", 20);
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


// ---- Keep-alive pool -----------------------------------------------------------

// A client and the runtime it runs on, kept across requests as a command
// keeps them (a fresh runtime per request would close the pool every time).
class Pooled {
 public:
  explicit Pooled(HttpClientOptions options = {})
      : rt_(std::move(*AsyncRuntime::create(4))), client_(make_http_client(std::move(options))) {}
  Result<HttpResponse> send(HttpRequest req) { return rt_->block_on(client_->request(std::move(req))); }
  AsyncRuntime& runtime() { return *rt_; }
  HttpClientPtr& client() { return client_; }
  void drop_runtime() { rt_.reset(); }

 private:
  std::unique_ptr<AsyncRuntime> rt_;
  HttpClientPtr client_;
};

bool eventually(const std::function<bool()>& condition) {
  return testing::wait_until(condition, 5000ms, 5ms);
}

// Every answer here ends cleanly with the connection open: one connection
// carries all of them, in any mix.
TEST(HttpClientPool, OneConnectionCarriesCleanlyEndedAnswers) {
  TestHttpServer server(ConnectionMode::KeepAlive, [](const TestHttpRequest& r) {
    if (r.target == "/length") return TestHttpResponse::text(200, "by length");
    if (r.target == "/chunked") {
      TestHttpResponse resp;
      resp.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nby\r\n8\r\n chunks!\r\n0\r\n\r\n";
      return resp;
    }
    if (r.target == "/empty") return TestHttpResponse::text(204, "");
    if (r.target == "/missing") return TestHttpResponse::text(404, "no such thing");
    if (r.target == "/moved") return TestHttpResponse::redirect(302, "/length");
    if (r.target == "/big") return TestHttpResponse::text(200, std::string(300 * 1024, 'b'));
    return TestHttpResponse::text(200, r.method + " " + r.body);
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    bool sink = false;
  };
  const Case cases[] = {
      {"GET", "/length", 200, "by length"},
      {"POST", "/echo", 200, "POST payload"},
      {"GET", "/chunked", 200, "by chunks!"},
      {"HEAD", "/length", 200, ""},
      {"GET", "/empty", 204, ""},
      {"GET", "/missing", 404, "no such thing"},
      {"GET", "/moved", 200, "by length"},
      {"GET", "/big", 200, std::string(300 * 1024, 'b'), true},
      {"DELETE", "/echo", 200, "DELETE "},
  };
  Pooled pooled;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target);
      HttpRequest req = get(server.url() + c.target);
      req.method = c.method;
      if (req.method == "POST") req.body = "payload";
      req.max_redirects = 1;
      std::string sunk;
      if (c.sink) req.body_sink = [&](std::string_view chunk) -> Status {
        sunk.append(chunk);
        return ok();
      };
      auto resp = pooled.send(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().flat();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(c.sink ? sunk : resp->body, c.body);
    }
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 2 * (std::size(cases) + 1));
}

// Each row ends its first exchange in a way that leaves the connection
// unfit for another request: the next request must come on a new one.
TEST(HttpClientPool, NoReuseAfterAnAnswerThatEndsTheConnection) {
  struct Case {
    const char* name;
    TestHttpResponse first;
    bool first_fails = false;
    std::function<void(HttpRequest&)> adjust = nullptr;
  };
  auto raw = [](std::string text, bool close_after = false) {
    TestHttpResponse r;
    r.raw = std::move(text);
    r.close_after = close_after;
    return r;
  };
  auto hang = [] {
    TestHttpResponse r;
    r.hang = true;
    return r;
  }();
  std::vector<Case> cases = {
      {"server announces close", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")},
      {"HTTP/1.0 answer", raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {"body delimited by the close", raw("HTTP/1.1 200 OK\r\n\r\nuntil the end", true)},
      {"bytes beyond the announced length", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA")},
      {"switching protocols read as a head",
       raw("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n")},
      {"caller asked to close", TestHttpResponse::text(200, "ok"), false,
       [](HttpRequest& r) { r.headers.add("Connection", "close"); }},
      {"read time-out", hang, true, [](HttpRequest& r) { r.read_timeout = 100ms; }},
      {"body over the limit", TestHttpResponse::text(200, std::string(100, 'x')), true,
       [](HttpRequest& r) { r.max_body_size = 10; }},
      {"body sink stopped early", TestHttpResponse::text(200, std::string(1000, 'x')), true,
       [](HttpRequest& r) {
         r.body_sink = [](std::string_view) -> Status { return Error::make("disk full"); };
       }},
  };
  Pooled pooled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(ConnectionMode::KeepAlive, [&](const TestHttpRequest& r) {
      if (r.target == "/first") return c.first;
      return TestHttpResponse::text(200, "second");
    });
    HttpRequest first = get(server.url() + "/first");
    if (c.adjust) c.adjust(first);
    auto resp = pooled.send(first);
    EXPECT_EQ(resp.has_value(), !c.first_fails) << (resp ? "" : resp.error().flat());
    auto second = pooled.send(get(server.url() + "/second"));
    ASSERT_TRUE(second.has_value()) << second.error().flat();
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(server.accepted(), 2);
  }
}

// The server takes the request on a reused connection and closes it without
// a word, as when its idle limit ran out at that moment. Idempotent requests
// go once more on a new connection; a POST is not sent twice.
TEST(HttpClientPool, StaleConnectionIsRetriedOnceOnlyWhenSafe) {
  struct Case {
    const char* method;
    int drops;  // requests dropped after the warm-up one
    bool succeeds;
    int connections;
    std::size_t requests;
  };
  const Case cases[] = {
      {"GET", 1, true, 2, 3},
      {"HEAD", 1, true, 2, 3},
      {"PUT", 1, true, 2, 3},
      {"DELETE", 1, true, 2, 3},
      {"POST", 1, false, 1, 2},
      {"GET", 2, false, 2, 3},  // the retry fails too: no third attempt
  };
  Pooled pooled;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with drops " + std::to_string(c.drops));
    std::atomic<int> seen{0};
    TestHttpServer server(ConnectionMode::KeepAlive, [&](const TestHttpRequest&) {
      int n = ++seen;
      TestHttpResponse r = TestHttpResponse::text(200, "answer " + std::to_string(n));
      r.drop = n > 1 && n <= 1 + c.drops;
      return r;
    });
    ASSERT_TRUE(pooled.send(get(server.url() + "/warm")).has_value());
    HttpRequest req = get(server.url() + "/thing");
    req.method = c.method;
    if (req.method == "POST" || req.method == "PUT") req.body = "data";
    auto resp = pooled.send(req);
    ASSERT_EQ(resp.has_value(), c.succeeds) << (resp ? resp->body : resp.error().flat());
    if (!resp) {
      EXPECT_EQ(resp.error().code(), make_error_code(HttpErrc::Io));
    }
    EXPECT_EQ(server.accepted(), c.connections);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// A connection the server closed while it sat in the pool is never handed
// out: even a POST goes out once, on a new connection.
TEST(HttpClientPool, ConnectionClosedWhileIdleIsNotUsed) {
  TestHttpServer server(ConnectionMode::KeepAlive, [](const TestHttpRequest& r) {
    TestHttpResponse resp = TestHttpResponse::text(200, r.method);
    resp.close_after = r.target == "/then-close";
    return resp;
  });
  Pooled pooled;
  ASSERT_TRUE(pooled.send(get(server.url() + "/then-close")).has_value());
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  HttpRequest post = get(server.url() + "/again");
  post.method = "POST";
  auto resp = pooled.send(post);
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  EXPECT_EQ(resp->body, "POST");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

struct Fetched {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

Task<void> fetch(HttpClientPtr client, HttpRequest req, std::shared_ptr<Fetched> out) {
  auto resp = co_await client->request(std::move(req));
  if (!resp || resp->status != 200) ++out->failed;
  ++out->done;
}

// Many requests at once from the runtime's threads: each gets a connection of
// its own, and afterwards no more than the limit stay open.
TEST(HttpClientPool, ParallelRequestsLeaveAtMostTheLimitIdle) {
  constexpr int kParallel = 12;
  HttpClientOptions options;
  options.max_idle_per_origin = 3;
  Pooled pooled(options);
  testing::ArrivalGate gate(kParallel);
  TestHttpServer server(ConnectionMode::KeepAlive, [&](const TestHttpRequest& r) {
    if (r.target == "/together") gate.arrive_and_wait();
    return TestHttpResponse::text(200, "ok");
  });
  auto wave = [&](const char* target, int count) {
    auto out = std::make_shared<Fetched>();
    for (int i = 0; i < count; ++i) {
      spawn(pooled.runtime().executor(), fetch(pooled.client(), get(server.url() + target), out),
            "parallel fetch");
    }
    EXPECT_TRUE(eventually([&] { return out->done == count; }));
    EXPECT_EQ(out->failed, 0);
  };
  wave("/together", kParallel);
  EXPECT_EQ(server.accepted(), kParallel);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 3; }))
      << server.open_connections() << " open";
  wave("/after", 3);
  EXPECT_EQ(server.accepted(), kParallel) << "the second wave reuses the idle three";
}

TEST(HttpClientPool, IdleConnectionsCloseAfterTheTimeOut) {
  HttpClientOptions options;
  options.idle_timeout = 100ms;
  Pooled pooled(options);
  TestHttpServer server(ConnectionMode::KeepAlive,
                        [](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  ASSERT_TRUE(pooled.send(get(server.url() + "/")).has_value());
  ASSERT_TRUE(pooled.send(get(server.url() + "/")).has_value());
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }))
      << "the idle connection outlived its time-out";
  ASSERT_TRUE(pooled.send(get(server.url() + "/")).has_value());
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClientPool, PoolingOffOpensAConnectionPerRequest) {
  HttpClientOptions options;
  options.max_idle_per_origin = 0;
  Pooled pooled(options);
  TestHttpServer server(ConnectionMode::KeepAlive,
                        [](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pooled.send(get(server.url() + "/")).has_value());
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

// Connections are kept per origin: another host name for the same address,
// another socket path, or the other end of a redirect never shares one.
TEST(HttpClientPool, OriginsNeverShareAConnection) {
  auto echo = [](const char* who) {
    return [who](const TestHttpRequest& r) {
      return TestHttpResponse::text(200, std::string(who) + " " + r.header("Host").value_or(""));
    };
  };
  TestHttpServer tcp(ConnectionMode::KeepAlive, echo("tcp"));
  testing::TempDir dir;
  TestHttpServer engine_a(ConnectionMode::KeepAlive, dir / "a.sock", echo("a"));
  TestHttpServer engine_b(ConnectionMode::KeepAlive, dir / "b.sock", echo("b"));
  TestHttpServer storage(ConnectionMode::KeepAlive, echo("storage"));
  TestHttpServer registry(ConnectionMode::KeepAlive, [&](const TestHttpRequest& r) {
    if (r.target == "/blob") return TestHttpResponse::redirect(307, storage.url() + "/blob");
    return TestHttpResponse::text(200, "registry");
  });
  const std::string port = std::to_string(tcp.port());
  struct Step {
    std::string url;
    std::string socket;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"http://127.0.0.1:" + port + "/", "", "tcp 127.0.0.1:" + port},
      {"http://localhost:" + port + "/", "", "tcp localhost:" + port},
      {"http://localhost/", (dir / "a.sock").string(), "a localhost"},
      {"http://localhost/", (dir / "b.sock").string(), "b localhost"},
      {registry.url() + "/blob", "", "storage 127.0.0.1:" + std::to_string(storage.port())},
      {registry.url() + "/", "", "registry"},
  };
  Pooled pooled;
  for (int round = 0; round < 2; ++round) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.url + " " + step.socket);
      HttpRequest req = get(step.url);
      req.unix_socket = step.socket;
      req.max_redirects = 1;
      auto resp = pooled.send(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().flat();
      EXPECT_EQ(resp->body, step.body);
    }
  }
  EXPECT_EQ(tcp.accepted(), 2) << "one per host name";
  EXPECT_EQ(engine_a.accepted(), 1);
  EXPECT_EQ(engine_b.accepted(), 1);
  EXPECT_EQ(registry.accepted(), 1);
  EXPECT_EQ(storage.accepted(), 1);
}

// Pooled connections belong to the runtime they were made on: a runtime's
// end closes them, the client goes on working on another runtime, and the
// client's end closes what it still holds.
TEST(HttpClientPool, ConnectionsEndWithTheirRuntimeOrTheirClient) {
  TestHttpServer server(ConnectionMode::KeepAlive,
                        [](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  Pooled pooled;
  ASSERT_TRUE(pooled.send(get(server.url() + "/")).has_value());
  EXPECT_EQ(server.open_connections(), 1);
  pooled.drop_runtime();
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));

  auto rt = std::move(*AsyncRuntime::create(2));
  for (int i = 0; i < 2; ++i) {
    auto resp = rt->block_on(pooled.client()->request(get(server.url() + "/")));
    ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  }
  EXPECT_EQ(server.accepted(), 2);
  pooled.client().reset();
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

// ---- TLS -----------------------------------------------------------------------

// Trusts a test CA for the clients made while it lives (OpenSSL reads
// SSL_CERT_FILE when a client makes its first TLS connection).
class TrustCa {
 public:
  explicit TrustCa(const std::filesystem::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// Bytes that show any reordering, loss or repetition.
std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Every framing arrives whole over TLS, large bodies in many pieces through
// the sink among them, small and large request bodies leave whole, and one
// connection carries it all.
TEST(HttpClientTls, AnswersArriveWholeOverOneConnection) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "openssl");
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "tls");
  const std::string large = pattern(9 * 1024 * 1024 + 17, 1);
  TestHttpServer server(ConnectionMode::KeepAlive, testing::TestTls{certs.server_cert, certs.server_key},
                        [&](const TestHttpRequest& r) {
                          if (r.target == "/large") return TestHttpResponse::text(200, large);
                          if (r.target == "/chunked") {
                            TestHttpResponse resp;
                            resp.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "2\r\nby\r\n8\r\n chunks!\r\n0\r\n\r\n";
                            return resp;
                          }
                          if (r.target == "/echo") return TestHttpResponse::text(200, r.body);
                          return TestHttpResponse::text(200, "small");
                        });
  TrustCa trust(certs.ca_cert);
  Pooled pooled;
  struct Case {
    const char* name;
    std::string target;
    std::string body;  // sent with POST when not empty
    std::string expected;
    bool sink;
  };
  std::vector<Case> cases = {
      {"small answer", "/small", "", "small", false},
      {"large answer into the body", "/large", "", large, false},
      {"large answer through the sink", "/large", "", large, true},
      {"chunked answer", "/chunked", "", "by chunks!", false},
      {"small request body", "/echo", "form", "form", false},
      {"large request body", "/echo", pattern(3 * 1024 * 1024 + 5, 2), "", false},
  };
  cases.back().expected = cases.back().body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(server.url() + c.target);
    if (!c.body.empty()) {
      req.method = "POST";
      req.body = c.body;
    }
    std::string sunk;
    size_t pieces = 0;
    if (c.sink) {
      req.body_sink = [&](std::string_view chunk) -> Status {
        sunk.append(chunk);
        ++pieces;
        return ok();
      };
    }
    auto resp = pooled.send(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().flat();
    EXPECT_EQ(resp->status, 200);
    const std::string& got = c.sink ? sunk : resp->body;
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
    if (c.sink) {
      EXPECT_GT(pieces, 1u);
    }
  }
  EXPECT_EQ(server.accepted(), 1);
}

// The peer must prove it is the host the URL names, with a certificate from
// a trusted CA; a peer that does not speak TLS is told apart.
TEST(HttpClientTls, PeersMustProveWhoTheyAre) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "openssl");
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "tls");
  auto other_ca = testing::make_test_certificates(dir.path() / "other");
  auto elsewhere = testing::make_test_certificates(dir.path() / "elsewhere", "DNS:elsewhere.test");
  auto ok_answer = [](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); };
  TestHttpServer good(ConnectionMode::CloseAfterAnswer, testing::TestTls{certs.server_cert, certs.server_key},
                      ok_answer);
  TestHttpServer wrong_name(ConnectionMode::CloseAfterAnswer,
                            testing::TestTls{elsewhere.server_cert, elsewhere.server_key}, ok_answer);
  TestHttpServer plain(ok_answer);
  struct Case {
    const char* name;
    std::filesystem::path trusted;
    std::string url;
    std::optional<HttpErrc> expected;  // none: the request succeeds
    const char* says = "";
  };
  const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  std::vector<Case> cases = {
      {"trusted CA, address in the certificate", certs.ca_cert, good.url() + "/", std::nullopt},
      {"trusted CA, name in the certificate", certs.ca_cert,
       "https://localhost:" + std::to_string(good.port()) + "/", std::nullopt},
      {"certificate from an unknown CA", other_ca.ca_cert, good.url() + "/", HttpErrc::Tls,
       "certificate verify failed"},
      {"certificate for another host", elsewhere.ca_cert, wrong_name.url() + "/", HttpErrc::Tls,
       "mismatch"},
      {"peer speaks plain HTTP", certs.ca_cert, plain_as_tls, HttpErrc::NotTls, "does not speak TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustCa trust(c.trusted);
    auto resp = send(get(c.url));
    if (!c.expected) {
      ASSERT_TRUE(resp.has_value()) << resp.error().flat();
      EXPECT_EQ(resp->body, "ok");
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().code(), make_error_code(*c.expected)) << resp.error().flat();
    EXPECT_NE(resp.error().flat().find(c.says), std::string::npos) << resp.error().flat();
  }
  EXPECT_TRUE(good.requests().size() == 2u);
  EXPECT_TRUE(wrong_name.requests().empty());
}

// A peer that falls silent anywhere (while connecting, before the TLS
// handshake, before the answer, in the middle of a body) ends the request
// with a time-out, in the clear and over TLS; a peer that trickles slower
// than a batch but never falls silent for the limit does not.
TEST(HttpClientTls, SilentPeersTimeOut) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "openssl");
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "tls");
  TrustCa trust(certs.ca_cert);
  auto handler = [](const TestHttpRequest& r) {
    TestHttpResponse resp = TestHttpResponse::text(200, std::string(4000, 'x'));
    if (r.target == "/hang") resp.hang = true;
    // The head and then one byte a second: silent for longer than the limit.
    if (r.target == "/stall") resp.drip_interval = 1000ms;
    // Twenty bytes, one every 40 ms: never silent for the limit.
    if (r.target == "/trickle") {
      resp.body = std::string(20, 't');
      resp.drip_interval = 40ms;
    }
    return resp;
  };
  TestHttpServer plain(handler);
  TestHttpServer tls(ConnectionMode::CloseAfterAnswer, testing::TestTls{certs.server_cert, certs.server_key},
                     handler);
  // Accepts connections (the kernel completes them) but never reads or
  // answers: a TLS handshake waits for the server's hello forever.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // A listener whose accept queue one connection fills: the kernel drops
  // later connection attempts, which never complete.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  ASSERT_GE(filler, 0);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  len = sizeof addr;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string full_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  struct Case {
    const char* name;
    std::string url;
    bool times_out;
  };
  std::vector<Case> cases = {
      {"connection never completes", full_url, true},
      {"TLS handshake never answered", mute_url, true},
      {"no answer in the clear", plain.url() + "/hang", true},
      {"no answer over TLS", tls.url() + "/hang", true},
      {"body stalls in the clear", plain.url() + "/stall", true},
      {"body stalls over TLS", tls.url() + "/stall", true},
      {"body trickles in the clear", plain.url() + "/trickle", false},
      {"body trickles over TLS", tls.url() + "/trickle", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(c.url);
    req.connect_timeout = 300ms;
    req.read_timeout = 300ms;
    std::string sunk;
    req.body_sink = [&](std::string_view chunk) -> Status {
      sunk.append(chunk);
      return ok();
    };
    auto resp = send(req);
    if (!c.times_out) {
      ASSERT_TRUE(resp.has_value()) << resp.error().flat();
      EXPECT_EQ(sunk, std::string(20, 't'));
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().code(), make_error_code(HttpErrc::Timeout)) << resp.error().flat();
  }
  ::close(mute);
  ::close(filler);
  ::close(full);
}

// A TLS peer that sends its answer's ciphertext in two parts, the second
// one after a pause and only the last `tail` bytes long, and keeps the
// connection open after it. With the cut inside the body's last record the
// client holds most of that record, not yet readable, while far fewer bytes
// are still to come than the body owes: waiting for more than that never
// ends. Serves one request.
class SplitRecordPeer {
 public:
  SplitRecordPeer(const testing::TestCertificates& certs, std::string body, std::size_t tail)
      : body_(std::move(body)), tail_(tail) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SplitRecordPeer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The client is done: the connection may close.
  void release() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      // The answer is sealed into memory, then sent in two parts.
      BIO* sealed = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, sealed);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      SSL_write(ssl, body_.data(), static_cast<int>(body_.size()));
      char* data = nullptr;
      const std::size_t size = static_cast<std::size_t>(BIO_get_mem_data(sealed, &data));
      const std::string ciphertext(data, size);
      send_all(fd, ciphertext.substr(0, size - tail_));
      std::this_thread::sleep_for(300ms);
      send_all(fd, ciphertext.substr(size - tail_));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [this] { return done_; });
    }
    SSL_free(ssl);
    ::close(fd);
  }
  static void send_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  std::string body_;
  std::size_t tail_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A body whose last record arrives in two parts ends when its last byte
// arrives, whatever its size and however much of the record came first.
TEST(HttpClientTls, BodyEndsWhenItsLastRecordArrivesInParts) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "openssl");
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "tls");
  TrustCa trust(certs.ca_cert);
  struct Case {
    const char* name;
    std::size_t body;
    std::size_t tail;  // ciphertext bytes held back
  };
  // Bodies of whole 16 KiB records: the last one is full.
  const std::vector<Case> cases = {
      {"one record, all but its last bytes first", 16 * 1024, 100},
      {"a few records, a sliver of the last later", 8 * 16 * 1024, 40},
      {"more than a batch, half of the last record later", 40 * 16 * 1024, 8 * 1024},
      {"an uneven last record", 5 * 16 * 1024 + 3000, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.body, 7);
    SplitRecordPeer peer(certs, body, c.tail);
    HttpRequest req = get(peer.url());
    // A stall ends at the request's deadline, and fails the case; the silence
    // limit is far away.
    req.read_timeout = 120s;
    req.total_timeout = 20s;
    std::string sunk;
    req.body_sink = [&](std::string_view chunk) -> Status {
      sunk.append(chunk);
      return ok();
    };
    auto resp = send(req);
    peer.release();
    ASSERT_TRUE(resp.has_value()) << resp.error().flat();
    EXPECT_EQ(sunk.size(), body.size());
    EXPECT_TRUE(sunk == body);
  }
}

}  // namespace
}  // namespace korvan::core
