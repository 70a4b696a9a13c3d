// `korvan tunnel` through the built program: option checks, the guidance
// subcommands, and `connect` answering the test tunnel server until Ctrl+C.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"
#include "testing/src/tunnel_server.hpp"

extern char** environ;

namespace korvan::cli::tunnel_test {
namespace {

using namespace std::chrono_literals;

testing::CommandResult korvan(std::vector<std::string> args, const std::string& stdin_text = "") {
  args.insert(args.begin(), testing::korvan_binary().string());
  return testing::run_command(args, {}, stdin_text);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TunnelCommand, ConnectRefusesBadOptionsBeforePrintingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string cause;  // empty: none expected
  };
  const std::string server = "ws://127.0.0.1:9/tunnel/v1";
  const std::vector<Case> cases = {
      {{"--server", "http://x", "--service", "bad"}, "Server URL must start with ws:// or wss://", ""},
      {{"--server", server, "--service", "web"}, "Invalid service format 'web'. Expected name:local_port[:remote_port]", ""},
      {{"--server", server, "--service", "web:abc"}, "Invalid local port in 'web:abc'", "invalid digit found in string"},
      {{"--server", server, "--service", "web:70000"}, "Invalid local port in 'web:70000'",
       "number too large to fit in target type"},
      {{"--server", server, "--service", "web:"}, "Invalid local port in 'web:'", "cannot parse integer from empty string"},
      {{"--server", server, "--service", "web:80:x"}, "Invalid remote port in 'web:80:x'", "invalid digit found in string"},
      {{"--server", server}, "At least one service must be specified with --service", ""},
      {{"--server", server, "--service", ":8080"}, "Invalid configuration: services[0]: name cannot be empty", ""},
      {{"--server", server, "--service", "web:0"}, "Invalid configuration: services[0]: local_port cannot be 0", ""},
      {{"--server", server, "--service", "db:1", "--service", "db:2"}, "Invalid configuration: duplicate service name: db", ""},
      // The token must not cross a network in clear.
      {{"--server", "ws://tunnel.example/tunnel/v1", "--service", "web:80"},
       "Invalid configuration: server_url must use wss:// for non-loopback servers", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tunnel", "connect", "--token", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.error);
    auto r = korvan(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Error: " + c.error + "\n")) << r.err;
    if (!c.cause.empty()) {
      EXPECT_TRUE(contains(r.err, "Caused by:\n    " + c.cause)) << r.err;
    }
  }
  // "-" reads the token from standard input: an empty one is refused.
  auto r = korvan({"tunnel", "connect", "--server", server, "--token", "-", "--service", "web:80"}, "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "Error: Invalid configuration: token cannot be empty")) << r.err;
}

TEST(TunnelCommand, GuidanceSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // lines expected in standard output
    std::string error;             // expected after "Error: "
  };
  const std::vector<Case> cases = {
      {{"list", "--output", "json"}, 0,
       {"Tunnel List", "[No tunnels configured - use the API to manage tunnels]",
        "  curl -H 'Authorization: Bearer <token>' 'http://localhost:3669/api/v1/tunnels'"}, ""},
      {{"status", "abc"}, 0, {"Tunnel Status: abc", std::string(18, '='),
        "  curl -H 'Authorization: Bearer <token>' 'http://localhost:3669/api/v1/tunnels/abc/status'"}, ""},
      {{"status"}, 0, {"All Tunnel Status", "=================", "[Use the API to list tunnel status]"}, ""},
      {{"access", "db.service", "--ttl", "90"}, 0,
       {"  Local port: auto-assign", "  TTL: 90", "  localhost:auto-assign -> db.service",
        "The connection will automatically close after 90."}, ""},
      {{"access", "db.service", "--local-port", "0", "--ttl", " 30m "}, 0, {"  Local port: auto-assign"}, ""},
      {{"access", "db.service", "--local-port", "15432"}, 0, {"  localhost:15432 -> db.service"}, ""},
      {{"access", "db", "--ttl", "2d"}, 1, {}, "Invalid duration format: 2d. Use formats like: 1h, 30m, 3600s"},
      {{"access", "db", "--ttl", "xh"}, 1, {}, "Invalid duration number: x"},
      {{"add", "t", "--from", "a", "--to", "b", "--local-port", "1", "--remote-port", "2", "--expose", "Public"}, 1, {},
       "Expose must be 'public' or 'internal'"},
      // Subcommands whose API call would change something never report success.
      {{"revoke", "it's; rm -rf /"}, 1,
       {"Revoking tunnel: it's; rm -rf /",
        "  curl -X DELETE -H 'Authorization: Bearer <token>' "
        "'http://localhost:3669/api/v1/tunnels/it%27s%3B%20rm%20-rf%20%2F'"},
       "revoke has no effect in this build"},
      {{"add", "n'1", "--from", "a\"b", "--to", "c", "--local-port", "5432", "--remote-port", "6543"}, 1,
       {"Creating node-to-node tunnel: n'1", "  From: a\"b (port 5432)",
        "    -d '{\"name\":\"n'\\''1\",\"from_node\":\"a\\\"b\",\"to_node\":\"c\",\"local_port\":5432,"
        "\"remote_port\":6543,\"expose\":\"internal\"}'"},
       "add has no effect in this build"},
      {{"remove", "x/y"}, 1,
       {"  curl -X DELETE -H 'Authorization: Bearer <token>' 'http://localhost:3669/api/v1/tunnels/node/x%2Fy'"},
       "remove has no effect in this build"},
      {{"create", "--name", "n"}, 1, {}, "create has no effect in this build"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tunnel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = korvan(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& line : c.out) EXPECT_TRUE(contains("\n" + r.out, "\n" + line + "\n")) << r.out;
    if (!c.error.empty()) {
      EXPECT_TRUE(contains(r.err, "Error: " + c.error + "\n")) << r.err;
    }
  }
  EXPECT_EQ(korvan({"tunnel", "list"}).out, korvan({"tunnel", "list", "--output", "json"}).out);
}

// A `korvan tunnel connect` child with its token on standard input and its
// output in a file.
class ConnectProcess {
 public:
  ConnectProcess(const std::vector<std::string>& args, const std::string& token, const std::string& log)
      : log_(log) {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "tunnel", "connect"};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out);
    std::string line = token + "\n";
    ssize_t written = ::write(in[1], line.data(), line.size());
    (void)written;
    ::close(in[1]);
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~ConnectProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends Ctrl+C and returns the exit status, or -1 when it does not end.
  int interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    bool ended = testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string output() const { return testing::read_file(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(TunnelCommand, ConnectAnswersTheServersConnectionsUntilCtrlC) {
  testing::TempDir dir;
  testing::TestTunnelServer server;
  ConnectProcess client({"--server", server.url(), "--token", "-", "--service", "web:8080"}, "test-token",
                        (dir / "connect.log").string());

  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.public_ports.count("web") == 1; }, 20s))
      << client.output();
  const int public_port = server.snapshot().public_ports.at("web");
  EXPECT_EQ(server.snapshot().tokens, std::vector<std::string>{"test-token"});
  // The server offers the connection; the client accepts it on its own
  // connection and opens nothing else.
  testing::tcp_exchange(public_port, "through the tunnel", 20s);
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connect_acks.size() == 1; }, 20s)) << client.output();
  EXPECT_EQ(server.snapshot().sessions, 1);

  ASSERT_EQ(client.interrupt(), 0) << client.output();
  const std::string out = client.output();
  EXPECT_TRUE(contains(out, "Connecting to tunnel server: " + server.url() +
                                "\nServices to expose:\n  - web: 8080 -> (auto)\n\n"
                                "Establishing connection... Press Ctrl+C to disconnect.\n"))
      << out;
  EXPECT_TRUE(contains(out, "\n\nShutting down...\nDisconnected.\n")) << out;
  EXPECT_FALSE(contains(out, "test-token")) << "the token never shows";
  EXPECT_FALSE(contains(out, "connection failed")) << "Ctrl+C is no connection failure: " << out;
}

}  // namespace
}  // namespace korvan::cli::tunnel_test
