// `korvan serve` as a child process: start-up, signals, bind errors and the
// tokens it accepts.

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/src/auth.hpp"
#include "api/src/viewer.hpp"
#include "api/testing/http_client.hpp"
#include "core/src/process.hpp"
#include "testing/src/misframed_requests.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

using api::testing::Connection;
using api::testing::make_request;
using api::testing::Response;

// A running `korvan serve` on 127.0.0.1 with its output in a log file.
class ServeProcess {
 public:
  ServeProcess(std::vector<std::string> extra_args, std::vector<std::string> env = {})
      : port_(korvan::testing::free_port()) {
    log_path_ = dir_ / "serve.log";
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    core::ProcessOptions opts;
    opts.argv = {korvan::testing::korvan_binary().string(), "-v", "serve"};
    // "{port}" in an argument stands for the free port chosen here; without a
    // --bind of its own the server listens on loopback.
    bool has_bind = std::find(extra_args.begin(), extra_args.end(), "--bind") != extra_args.end();
    if (!has_bind) extra_args.insert(extra_args.begin(), {"--bind", "127.0.0.1:{port}"});
    for (auto& a : extra_args) {
      if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
      opts.argv.push_back(std::move(a));
    }
    opts.env = std::move(env);
    opts.out = core::Stdio::from_fd(fd);
    opts.err = core::Stdio::from_fd(fd);
    auto child = core::ChildProcess::spawn(opts);
    ::close(fd);
    if (!child) throw std::runtime_error(child.error().flat());
    child_.emplace(std::move(*child));
  }
  ~ServeProcess() {
    if (child_ && !child_->reaped()) {
      (void)child_->kill(SIGKILL);
      (void)child_->wait();
    }
  }

  // True once the server answers its liveness probe.
  bool wait_ready() {
    return korvan::testing::wait_until(
        [this] {
          if (!korvan::testing::port_accepts(port_)) return false;
          Connection c(port_);
          return c.connected() && c.request(make_request("GET", "/health/live")).status == 200;
        },
        std::chrono::seconds(20));
  }
  // One signal to the server process, as a terminal's Ctrl+C or a service
  // manager's stop sends.
  core::ExitStatus stop_with(int sig) {
    EXPECT_EQ(::kill(child_->pid(), sig), 0);
    return child_->wait().value();
  }
  core::ExitStatus wait() { return child_->wait().value(); }
  std::string log() const { return korvan::testing::read_file(log_path_); }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }

 private:
  korvan::testing::TempDir dir_;
  std::filesystem::path log_path_;
  int port_;
  std::optional<core::ChildProcess> child_;
};

// Positions of `messages` in `log`, each after the previous one; false when
// one is missing or out of order.
bool in_order(const std::string& log, std::initializer_list<std::string_view> messages) {
  size_t pos = 0;
  for (auto m : messages) {
    pos = log.find(m, pos);
    if (pos == std::string::npos) return false;
    pos += m.size();
  }
  return true;
}

class ServeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
    // The children inherit our environment; the secret must come from the
    // test alone.
    ::unsetenv("KORVAN_JWT_SECRET");
    ::unsetenv("KORVAN_API_KEY");
    ::unsetenv("KORVAN_API_SECRET");
  }
};

TEST_F(ServeCommandTest, StopsGracefullyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ServeProcess serve({"--jwt-secret", "s"});
    ASSERT_TRUE(serve.wait_ready()) << serve.log();
    core::ExitStatus status = serve.stop_with(sig);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << serve.log();
    std::string log = serve.log();
    EXPECT_TRUE(in_order(log, {"Starting Korvan API server", R"("swagger":true)",
                               "Starting API server with graceful shutdown",
                               "Shutdown signal received, starting graceful shutdown",
                               "API server shut down", "Server shutdown complete"}))
        << log;
    EXPECT_EQ(log.find("Using default JWT secret"), std::string::npos);
    const std::string at = "127.0.0.1:" + std::to_string(serve.port());
    EXPECT_NE(log.find("Korvan API listening on http://" + at + " (API document: http://" + at + "/swagger-ui/)\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(korvan::testing::port_accepts(serve.port()));
  }
}

TEST_F(ServeCommandTest, DefaultSecretWarnsOnceAndAcceptsTokensOfTheTokenCommand) {
  ServeProcess serve({});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  auto made = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "token", "create", "--quiet"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string token = made.out.substr(0, made.out.size() - 1);
  Connection c(serve.port());
  Response ok = c.request(make_request("GET", "/api/v1/deployments",
                                       {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "[]");
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  std::string log = serve.log();
  const std::string warn = "Using default JWT secret - NOT SAFE FOR PRODUCTION";
  ASSERT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos);
  EXPECT_LT(log.find(warn), log.find("Starting Korvan API server"));
}

TEST_F(ServeCommandTest, SecretFromEnvironmentIsSharedWithTheTokenCommand) {
  ServeProcess serve({"--no-swagger"}, {"KORVAN_JWT_SECRET=from-env"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  struct Case {
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {
      {{"KORVAN_JWT_SECRET=from-env"}, 200},
      {{"KORVAN_JWT_SECRET=other"}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    auto made = korvan::testing::run_command(
        {korvan::testing::korvan_binary().string(), "token", "create", "--quiet", "-r", "reader"},
        c.env);
    ASSERT_EQ(made.exit_code, 0);
    std::string token = made.out.substr(0, made.out.size() - 1);
    Connection conn(serve.port());
    EXPECT_EQ(conn.request(make_request("GET", "/api/v1/deployments",
                                        {{"Authorization", "Bearer " + token}}))
                  .status,
              c.status);
  }
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  std::string log = serve.log();
  EXPECT_EQ(log.find("Using default JWT secret"), std::string::npos);
  EXPECT_NE(log.find(R"("swagger":false)"), std::string::npos) << log;
}

TEST_F(ServeCommandTest, CredentialPairFromEnvironmentIssuesTokens) {
  ServeProcess serve({"--jwt-secret", "k"}, {"KORVAN_API_KEY=ops", "KORVAN_API_SECRET=hunter2"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  Connection c(serve.port());
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  Response bad = c.request(make_request("POST", "/auth/token", {json},
                                        R"({"api_key":"ops","api_secret":"hunter3"})"));
  EXPECT_EQ(bad.status, 401);
  Response good = c.request(make_request("POST", "/auth/token", {json},
                                         R"({"api_key":"ops","api_secret":"hunter2"})"));
  ASSERT_EQ(good.status, 200) << good.body;
  auto claims = api::verify_token(core::Secret("k"),
                                  good.body.substr(17, good.body.find('"', 17) - 17));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims.value().sub, "ops");
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  EXPECT_EQ(serve.log().find("hunter2"), std::string::npos);
}

TEST_F(ServeCommandTest, InvalidBindAddressFailsBeforeListening) {
  for (std::string bind : {"0.0.0.0:99999", "localhost:3669", "127.0.0.1"}) {
    SCOPED_TRACE(bind);
    auto r = korvan::testing::run_command(
        {korvan::testing::korvan_binary().string(), "serve", "--bind", bind});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Invalid bind address: " + bind +
                         " (expected IP:PORT, for example 0.0.0.0:3669 or [::1]:3669)"
                         "\n\nCaused by:\n    invalid socket address syntax\n");
  }
}

TEST_F(ServeCommandTest, ForgeableSecretsAreRefusedBeforeListening) {
  const std::string port = std::to_string(korvan::testing::free_port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cause;
  };
  // 192.0.2.0/24 is a documentation range: the refusal comes before any bind.
  const Case cases[] = {
      {"no secret, outside address", {"--bind", "192.0.2.7:" + port}, {},
       "no token-signing secret is configured: listening on 192.0.2.7:" + port +
           " needs one of at least 32 bytes"},
      {"empty option", {"--bind", "127.0.0.1:" + port, "--jwt-secret", ""}, {},
       "the token-signing secret is empty: anyone could forge tokens signed with it"},
      {"empty variable", {"--bind", "127.0.0.1:" + port}, {"KORVAN_JWT_SECRET="},
       "the token-signing secret is empty: anyone could forge tokens signed with it"},
      {"short secret, all addresses", {"--bind", "0.0.0.0:" + port, "--jwt-secret", "short"}, {},
       "a token-signing secret of at least 32 bytes is needed to listen on 0.0.0.0:" + port +
           " (the one given has 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"timeout", "20", korvan::testing::korvan_binary().string(),
                                     "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = korvan::testing::run_command(argv, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Failed to start the API server\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(r.err.find("short"), std::string::npos);
  }
}

TEST_F(ServeCommandTest, WithoutSecretAWildcardBindServesLoopbackOnly) {
  ServeProcess serve({"--bind", "0.0.0.0:{port}"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  // The listening socket itself is bound to 127.0.0.1 (the kernel's table
  // shows the address in hex, little-endian on this machine).
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serve.port());
  std::string table = korvan::testing::read_file("/proc/net/tcp");
  EXPECT_NE(table.find(local), std::string::npos);
  char any[32];
  std::snprintf(any, sizeof any, "00000000:%04X", serve.port());
  EXPECT_EQ(table.find(any), std::string::npos);
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  std::string log = serve.log();
  EXPECT_TRUE(in_order(log, {"Using default JWT secret - NOT SAFE FOR PRODUCTION",
                             "No JWT secret configured: listening on loopback only",
                             "\"bind\":\"127.0.0.1:" + std::to_string(serve.port()) + "\"",
                             "Starting Korvan API server"}))
      << log;
}

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::string status = korvan::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST_F(ServeCommandTest, HealthProbeIsAnsweredDuringAFloodOfIdleAndHalfOpenConnections) {
  // Shadow memory and the sanitizer's bookkeeping per connection count as
  // the server's resident memory.
  KORVAN_SKIP_UNDER_SANITIZER("the server's resident memory is bounded by this test");
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  // Half the flood connects and says nothing; the other half starts a
  // request head and never finishes it. The flood stays below the
  // descriptors this test process may open.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const int flood = static_cast<int>(std::min<rlim_t>(1000, nofile.rlim_cur > 200 ? nofile.rlim_cur - 100 : 0));
  ASSERT_GE(flood, 100);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < flood; ++i) {
    connections.push_back(std::make_unique<Connection>(serve.port()));
    if (i % 2) connections.back()->send("GET /api/v1/deployments HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  // A probe starved by the flood would wait for the idle connections' head
  // time-out (10 s); the bound below leaves room for a loaded test machine.
  auto started = std::chrono::steady_clock::now();
  Connection probe(serve.port(), 5);
  ASSERT_TRUE(probe.connected());
  Response live = probe.request(make_request("GET", "/health/live"));
  EXPECT_EQ(live.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  long rss = resident_kib(serve.pid());
  std::printf("serve resident memory during a flood of %d connections: %ld KiB\n", flood, rss);
  EXPECT_LT(rss, 64 * 1024);
  connections.clear();
  EXPECT_TRUE(serve.stop_with(SIGTERM).success()) << serve.log();
}

// More silent connections than the connection cap (1,024) cannot keep a
// fresh client out: the one idle longest makes room for it.
TEST_F(ServeCommandTest, FreshRequestIsAnsweredBesideMoreIdleConnectionsThanTheCap) {
  // Raised before the server starts, so that it inherits the limit and its
  // cap is the configured 1,024 rather than one lowered to fit.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  constexpr int kIdle = 1100;
  if (nofile.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "the descriptor limit is below " << 2 * kIdle + 200;
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(serve.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Without room made, the probe would wait for an idle connection's head
  // time-out (10 s); the bound leaves room for a loaded test machine.
  auto started = std::chrono::steady_clock::now();
  Connection probe(serve.port(), 10);
  ASSERT_TRUE(probe.connected());
  Response live = probe.request(make_request("GET", "/health/live"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(live.status, 200);
  EXPECT_LT(took, std::chrono::seconds(3));
  std::printf("fresh request beside %d idle connections answered in %.3f s\n", kIdle,
              std::chrono::duration<double>(took).count());
  // The idle connections closed to make room (one for each past the cap) are
  // the oldest ones. The server orders them by when each began to wait, on
  // the loop that accepted it; a loop that a busy machine delays can start
  // one of the first connections a little late, so "oldest" is checked as
  // "in the older half".
  constexpr int kShed = kIdle + 1 - 1024;
  std::vector<int> closed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    closed.clear();
    for (int i = 0; i < kIdle; ++i)
      if (idle[i]->readable_within(0)) closed.push_back(i);
    if (static_cast<int>(closed.size()) >= kShed || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(static_cast<int>(closed.size()), kShed);
  for (int i : closed) {
    EXPECT_TRUE(idle[i]->closed_by_peer()) << "connection " << i << " was answered";
    EXPECT_LT(i, kIdle / 2) << "connection " << i << " was closed while older ones stayed";
  }
  idle.clear();
  EXPECT_TRUE(serve.stop_with(SIGTERM).success()) << serve.log();
}

// The misframed requests every server of the program refuses, through the
// running command: one error answer each, then the connection closes.
TEST_F(ServeCommandTest, MisframedRequestsGetOneErrorAndTheConnectionCloses) {
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  for (const auto& c : korvan::testing::misframed_requests("/api/v1/deployments", "x", "/api/v1/deployments")) {
    SCOPED_TRACE(c.name);
    auto got = korvan::testing::send_raw("127.0.0.1", static_cast<std::uint16_t>(serve.port()), c.raw);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << got.text;
    EXPECT_TRUE(got.closed) << got.text;
  }
  // An unauthenticated POST that waits for "100 Continue" gets its 401 at
  // once instead, and its body is never asked for.
  Connection c(serve.port(), 10);
  c.send("POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.readable_within(5000));
  EXPECT_EQ(c.read_response().status, 401);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(serve.stop_with(SIGTERM).success()) << serve.log();
}

TEST_F(ServeCommandTest, RateLimitFloodLogsBoundedWarnings) {
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  // Far past the default budget (50 at once, then 100 per second), on one
  // keep-alive connection so the flood is quick; health probes between the
  // refusals are still answered.
  auto started = std::chrono::steady_clock::now();
  Connection c(serve.port());
  int refused = 0;
  int probes_ok = 0;
  for (int i = 0; i < 600; ++i) {
    refused += c.request(make_request("GET", "/api/v1/deployments")).status == 429;
    if (i % 20 == 0) probes_ok += c.request(make_request("GET", "/health/live")).status == 200;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(refused, 100);
  EXPECT_EQ(probes_ok, 30);
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  std::string log = serve.log();
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("Rate limit exceeded", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, static_cast<size_t>(seconds) + 2) << "over " << seconds << " s";
  EXPECT_NE(log.find(R"("refused":)"), std::string::npos) << log.substr(0, 4000);
}

// With the trace target at debug, each API request is one span: its events
// sit in it, and its close event carries the method, URI, version and status.
TEST_F(ServeCommandTest, EachRequestIsOneTraceSpanThatEndsWithItsStatus) {
  ServeProcess serve({"--jwt-secret", "s"}, {"KORVAN_LOG=korvan_api::trace=debug"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  Connection c(serve.port());
  ASSERT_EQ(c.request(make_request("GET", "/api/v1/deployments")).status, 401);
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
  std::vector<nlohmann::json> closes;
  std::istringstream lines(serve.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("span") || j["span"]["name"] != "request") continue;
    if (j["fields"]["message"] == "close" && j["span"]["uri"] == "/api/v1/deployments") closes.push_back(j);
  }
  ASSERT_EQ(closes.size(), 1u) << serve.log();
  const auto& span = closes[0]["span"];
  EXPECT_EQ(span["method"], "GET");
  EXPECT_EQ(span["version"], "HTTP/1.1");
  EXPECT_EQ(span["status"], 401);
}

// One port, both versions: HTTP/2 with prior knowledge (curl, and h2load's
// concurrent streams on a few connections) and HTTP/1.1 side by side.
TEST_F(ServeCommandTest, HttpTwoWithPriorKnowledgeAndHttp11AreServedOnOnePort) {
  KORVAN_REQUIRE(korvan::testing::have_program("curl"), "curl");
  KORVAN_REQUIRE(korvan::testing::have_program("h2load"), "h2load (nghttp2-client)");
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(serve.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;  // status and HTTP version
  };
  const Case cases[] = {
      {"HTTP/2, prior knowledge", {"--http2-prior-knowledge"}, "200 2"},
      {"HTTP/1.1", {"--http1.1"}, "200 1.1"},
      {"HTTP/2, unknown path", {"--http2-prior-knowledge", "-o", "/dev/null"}, "404 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-w", "%{http_code} %{http_version}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(base + (c.expected.starts_with("404") ? "/nowhere" : "/health/live"));
    const auto r = korvan::testing::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(c.expected)) << r.out;
    if (c.expected.starts_with("200")) EXPECT_NE(r.out.find(R"("status":"ok")"), std::string::npos) << r.out;
  }
  // Within the rate limiter's burst, so that every answer is a 200.
  const auto load = korvan::testing::run_command(
      {"h2load", "-n", "40", "-c", "2", "-m", "5", base + "/health/live"});
  EXPECT_EQ(load.exit_code, 0) << load.out << load.err;
  EXPECT_NE(load.out.find("40 succeeded, 0 failed, 0 errored"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("40 2xx"), std::string::npos) << load.out;
  EXPECT_TRUE(serve.stop_with(SIGTERM).success()) << serve.log();
}

std::size_t open_descriptors(pid_t pid) {
  return korvan::testing::dir_entries("/proc/" + std::to_string(pid) + "/fd").size();
}

// Out of descriptors (its limit lowered under it), the server warns, keeps
// trying and serves the clients queued meanwhile once descriptors are free
// again; it never ends for it.
TEST_F(ServeCommandTest, RunningOutOfDescriptorsNeverEndsTheServer) {
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  rlimit before{};
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // No accept can take a descriptor: the kernel hands out the lowest free
  // number, and under this limit only 0, 1 and 2 would do, which the server
  // holds for its whole life (its input and its log). A higher limit lets an
  // accept through whenever a lower descriptor is let go (the server closes
  // a few after its start), and the connection it takes is shed for the
  // next, as is the policy at the limit.
  rlimit none = before;
  none.rlim_cur = 3;
  ASSERT_GT(open_descriptors(serve.pid()), none.rlim_cur);
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  std::vector<std::unique_ptr<Connection>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Connection>(serve.port()));
    ASSERT_TRUE(queued.back()->connected());
  }
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] { return serve.log().find("Failed to accept connection") != std::string::npos; },
      std::chrono::seconds(20)))
      << serve.log();
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  for (auto& c : queued) EXPECT_EQ(c->request(make_request("GET", "/health/live")).status, 200);
  Connection fresh(serve.port());
  EXPECT_EQ(fresh.request(make_request("GET", "/health/live")).status, 200);
  const std::string log = serve.log();
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  queued.clear();
  EXPECT_TRUE(serve.stop_with(SIGTERM).success()) << serve.log();
}

TEST_F(ServeCommandTest, SecondServerOnTheSameAddressFails) {
  ServeProcess first({"--jwt-secret", "s"});
  ASSERT_TRUE(first.wait_ready()) << first.log();
  auto r = korvan::testing::run_command({korvan::testing::korvan_binary().string(), "serve",
                                         "--jwt-secret", "s", "--bind",
                                         "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(r.exit_code, 1);
  const std::string at = "127.0.0.1:" + std::to_string(first.port());
  const std::string error = "Error: Failed to bind to " + at + "\n\nCaused by:\n    Address already in use (os error 98)\n";
  ASSERT_GE(r.err.size(), error.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - error.size()), error);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(first.stop_with(SIGTERM).success());
}

// A real browser loads the viewer from `korvan serve` and renders the
// operations of the document, with nothing fetched from elsewhere.
TEST_F(ServeCommandTest, ViewerListsEveryOperationInAHeadlessBrowser) {
  KORVAN_REQUIRE(korvan::testing::have_program("chromium"), "chromium (scripts/install-deps)");
  KORVAN_REQUIRE(api::viewer_embedded(), "the viewer files (scripts/install-node-deps)");
  ServeProcess serve({"--jwt-secret", "s"});
  ASSERT_TRUE(serve.wait_ready()) << serve.log();
  korvan::testing::TempDir profile;
  auto r = korvan::testing::run_command(
      {"timeout", "180", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=15000", "--dump-dom",
       "http://127.0.0.1:" + std::to_string(serve.port()) + "/swagger-ui/"});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  const std::string& dom = r.out;
  EXPECT_NE(dom.find(R"(class="title">Korvan API)"), std::string::npos) << dom.substr(0, 2000);
  size_t operations = 0;
  for (size_t pos = 0; (pos = dom.find("opblock-summary-method\">", pos)) != std::string::npos; ++pos)
    ++operations;
  EXPECT_EQ(operations, 24u);
  for (std::string path :
       {"/health/live", "/health/ready", "/auth/token", "/api/v1/deployments",
        "/api/v1/deployments/{name}", "/api/v1/deployments/{deployment}/services",
        "/api/v1/deployments/{deployment}/services/{service}",
        "/api/v1/deployments/{deployment}/services/{service}/scale",
        "/api/v1/deployments/{deployment}/services/{service}/logs", "/api/v1/build",
        "/api/v1/build/json", "/api/v1/build/{id}", "/api/v1/build/{id}/stream",
        "/api/v1/build/{id}/logs", "/api/v1/builds", "/api/v1/templates", "/api/v1/internal/scale",
        "/api/v1/internal/replicas/{service}", "/api/v1/secrets", "/api/v1/secrets/{name}"}) {
    EXPECT_NE(dom.find("data-path=\"" + path + "\""), std::string::npos) << path;
  }
  for (std::string summary : {"List all deployments", "Scale a service", "Get an access token"})
    EXPECT_NE(dom.find(summary), std::string::npos) << summary;
  EXPECT_TRUE(serve.stop_with(SIGTERM).success());
}

}  // namespace
}  // namespace korvan::cli
