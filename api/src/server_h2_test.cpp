// HTTP/2 on the API server (h2c, prior knowledge): the same answers as over
// HTTP/1.1, and HTTP/2's own attacks each ending their connection while
// other clients are served. Frames are written by hand on real sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/src/server.hpp"
#include "api/testing/h2_client.hpp"
#include "api/testing/server_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::api::server_h2_test {
namespace {

using testing::Connection;
using testing::make_request;
using testing::Response;
using testing::test_config;
using testing::TestServer;
namespace h2 = testing::h2;

TEST(ApiServerHttp2Test, RequestsGetTheAnswersTheyGetOverHttp11) {
  TestServer server;
  h2::Client c(server.port());
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/health/live", 200},
      {"GET", "/nowhere", 404},
      {"HEAD", "/health/live", 200},
      {"POST", "/health/live", 405},
      {"GET", "/api/v1/deployments", 401},  // no token
  };
  std::uint32_t stream = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    const Response over2 = c.request(stream, k.method, k.path);
    stream += 2;
    const Response over1 = server.request(k.method, k.path);
    EXPECT_EQ(over2.status, k.status);
    EXPECT_EQ(over1.status, k.status);
    if (std::string_view(k.method) != "HEAD") {
      EXPECT_EQ(over2.body, over1.body);
    }
    EXPECT_EQ(over2.header_or("content-type"), over1.header_or("content-type"));
    EXPECT_NE(over2.header("date"), nullptr);
    EXPECT_EQ(over2.header("connection"), nullptr);
  }
  // A token the router accepts works the same.
  const std::string block = h2::request_block("GET", "/api/v1/deployments", {{"authorization", server.bearer().second}});
  c.send(h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, stream, block));
  EXPECT_EQ(c.read_answer(stream).status, 200);
  stream += 2;
  // A head over the limit, in HEADERS and CONTINUATION frames, is refused
  // as over HTTP/1.1; the connection goes on.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 7; ++i) many.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'a'));
  const std::string big = h2::request_block("GET", "/health/live", many);
  c.send(h2::headers_in_pieces(stream, big));
  EXPECT_EQ(c.read_answer(stream).status, 431);
  stream += 2;
  EXPECT_EQ(c.request(stream, "GET", "/health/live").status, 200);
}

TEST(ApiServerHttp2Test, ShutdownSendsAGoawayToAnIdleConnection) {
  TestServer server;
  h2::Client c(server.port());
  ASSERT_EQ(c.request(1, "GET", "/health/live").status, 200);
  EXPECT_TRUE(server.stop().has_value());
  const h2::Ending end = c.read_until_end();
  EXPECT_TRUE(end.goaway || end.closed);
  if (end.goaway) {
    EXPECT_EQ(end.goaway_code, 0u);  // NO_ERROR
  }
}

// Each of HTTP/2's floods ends its connection with a GOAWAY or a close,
// and does not take the server from anyone else: a connection opened before
// it and fresh clients of both versions are served after it, and every
// connection's place comes back.
TEST(ApiServerHttp2Test, FloodsEndTheirConnectionWhileOthersAreServed) {
  ApiConfig config = test_config();
  // A window that never opens is cut by the I/O time-out.
  config.limits.io_timeout = std::chrono::milliseconds(1000);
  TestServer server(config);
  h2::Client bystander(server.port());
  ASSERT_EQ(bystander.request(1, "GET", "/health/live").status, 200);
  std::uint32_t bystander_stream = 3;

  struct Case {
    const char* name;
    std::function<std::string()> bytes;  // after the preface
  };
  const Case cases[] = {
      {"rapid reset: a request and its reset, thousands of times",
       [] {
         std::string out = h2::settings();
         for (std::uint32_t i = 0; i < 5000; ++i) out += h2::get(2 * i + 1, "/health/live") + h2::rst_stream(2 * i + 1);
         return out;
       }},
      {"CONTINUATION frames that never end the header block",
       [] {
         std::string out = h2::settings();
         out += h2::frame(h2::kHeaders, h2::kEndStream, 1, h2::request_block("GET", "/health/live"));
         std::string more;
         h2::literal(more, "x-more", "aaaaaaaaaaaaaaaa");
         for (int i = 0; i < 20000; ++i) out += h2::frame(h2::kContinuation, h2::kNone, 1, more);
         return out;
       }},
      {"SETTINGS flood",
       [] {
         std::string out;
         for (int i = 0; i < 30000; ++i) out += h2::settings({{3 /* MAX_CONCURRENT_STREAMS */, 100}});
         return out;
       }},
      {"PING flood",
       [] {
         std::string out = h2::settings();
         for (int i = 0; i < 30000; ++i) out += h2::ping();
         return out;
       }},
      {"more streams than the limit, again and again",
       [] {
         std::string out = h2::settings();
         for (std::uint32_t i = 0; i < 2000; ++i)
           out += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, h2::request_block("POST", "/health/live"));
         return out;
       }},
      {"a window that never opens",
       [] {
         std::string out = h2::settings({{4 /* INITIAL_WINDOW_SIZE */, 0}});
         out += h2::get(1, "/api/v1/deployments");
         return out;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h2::Client hostile(server.port(), false);
    ASSERT_TRUE(hostile.connected());
    hostile.send(std::string(h2::kPreface) + k.bytes());
    const h2::Ending end = hostile.read_until_end();
    EXPECT_TRUE(end.goaway || end.closed);

    EXPECT_EQ(bystander.request(bystander_stream, "GET", "/health/live").status, 200);
    bystander_stream += 2;
    h2::Client fresh(server.port());
    EXPECT_EQ(fresh.request(1, "GET", "/health/live").status, 200);
    EXPECT_EQ(server.request("GET", "/health/live").status, 200);
  }
  // Only the bystander is left.
  EXPECT_TRUE(korvan::testing::wait_until([&] { return server.server().open_connections() == 1; },
                                          std::chrono::seconds(20)));
  EXPECT_TRUE(server.stop().has_value());
}

}  // namespace
}  // namespace korvan::api::server_h2_test
