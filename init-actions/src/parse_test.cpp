#include "init-actions/src/action.hpp"

#include <gtest/gtest.h>

namespace korvan::init_actions {
namespace {

using core::GenericValue;

// The parse result in one line: the error's message, or the action's fields.
std::string describe(const std::variant<InitAction, InitActionError>& parsed) {
  if (const auto* e = std::get_if<InitActionError>(&parsed)) return "error: " + e->message();
  const auto& action = std::get<InitAction>(parsed);
  auto secs = [](core::Duration d) { return core::debug_duration(d); };
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("-"); };
  switch (action.index()) {
    case 0: {
      const auto& a = std::get<WaitTcp>(action);
      return "tcp '" + a.host + "' " + std::to_string(a.port) + " " + secs(a.timeout) + " every " + secs(a.interval);
    }
    case 1: {
      const auto& a = std::get<WaitHttp>(action);
      return "http '" + a.url + "' " + (a.expect_status ? std::to_string(*a.expect_status) : "2xx") + " " +
             secs(a.timeout) + " every " + secs(a.interval);
    }
    case 2: {
      const auto& a = std::get<Run>(action);
      return "run '" + a.command + "' " + secs(a.timeout);
    }
    case 3: {
      const auto& a = std::get<S3Push>(action);
      return "push '" + a.source + "' " + a.bucket + " '" + a.key + "' " + opt(a.endpoint) + " " + opt(a.region) +
             " " + secs(a.timeout);
    }
    default: {
      const auto& a = std::get<S3Pull>(action);
      return "pull " + a.bucket + " '" + a.key + "' '" + a.destination + "' " + opt(a.endpoint) + " " +
             opt(a.region) + " " + secs(a.timeout);
    }
  }
}

TEST(ParseInitAction, NamesParametersAndDefaults) {
  struct Case {
    const char* name;
    std::string uses;
    ParamMap with;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tcp with defaults", "init.wait_tcp", {{"host", "db"}, {"port", 5432}}, "tcp 'db' 5432 30s every 2s"},
      {"tcp timeout", "init.wait_tcp", {{"host", "db"}, {"port", 5432}, {"timeout", 5}}, "tcp 'db' 5432 5s every 2s"},
      {"zero timeout", "init.wait_tcp", {{"host", "db"}, {"port", 1}, {"timeout", 0}}, "tcp 'db' 1 0ns every 2s"},
      {"port as text", "init.wait_tcp", {{"host", "db"}, {"port", "5432"}},
       "error: Invalid parameters for action 'init.wait_tcp': missing or invalid 'port' parameter"},
      {"port as float", "init.wait_tcp", {{"host", "db"}, {"port", 5432.0}},
       "error: Invalid parameters for action 'init.wait_tcp': missing or invalid 'port' parameter"},
      {"negative port", "init.wait_tcp", {{"host", "db"}, {"port", -1}},
       "error: Invalid parameters for action 'init.wait_tcp': missing or invalid 'port' parameter"},
      {"port above 16 bits", "init.wait_tcp", {{"host", "db"}, {"port", 70000}},
       "error: Invalid parameters for action 'init.wait_tcp': missing or invalid 'port' parameter"},
      {"host as number", "init.wait_tcp", {{"host", 1}, {"port", 1}},
       "error: Invalid parameters for action 'init.wait_tcp': missing 'host' parameter"},
      {"host reported before port", "init.wait_tcp", {},
       "error: Invalid parameters for action 'init.wait_tcp': missing 'host' parameter"},
      {"empty host is a text", "init.wait_tcp", {{"host", ""}, {"port", 1}}, "tcp '' 1 30s every 2s"},
      {"http any 2xx", "init.wait_http", {{"url", "http://x/"}}, "http 'http://x/' 2xx 30s every 2s"},
      {"http expected status", "init.wait_http", {{"url", "u"}, {"expect_status", 404}}, "http 'u' 404 30s every 2s"},
      {"quoted status is absent", "init.wait_http", {{"url", "u"}, {"expect_status", "204"}},
       "http 'u' 2xx 30s every 2s"},
      {"timeout as text", "init.wait_http", {{"url", "u"}, {"timeout", "60"}}, "http 'u' 2xx 30s every 2s"},
      {"timeout as float", "init.wait_http", {{"url", "u"}, {"timeout", 60.5}}, "http 'u' 2xx 30s every 2s"},
      {"negative timeout", "init.run", {{"command", "true"}, {"timeout", -5}}, "run 'true' 300s"},
      {"timeout with unit", "init.run", {{"command", "true"}, {"timeout", "60s"}}, "run 'true' 300s"},
      {"boolean timeout", "init.run", {{"command", "true"}, {"timeout", true}}, "run 'true' 300s"},
      {"run without command", "init.run", {},
       "error: Invalid parameters for action 'init.run': missing 'command' parameter"},
      {"extra keys ignored", "init.run", {{"command", " x "}, {"other", 1}}, "run ' x ' 300s"},
      {"push", "init.s3_push",
       {{"source", "/d"}, {"bucket", "b"}, {"key", "k/"}, {"endpoint", "http://e"}, {"region", "eu"}, {"timeout", 9}},
       "push '/d' b 'k/' 'http://e' 'eu' 9s"},
      {"push endpoint as number", "init.s3_push", {{"source", "/d"}, {"bucket", "b"}, {"key", ""}, {"endpoint", 5}},
       "push '/d' b '' - - 300s"},
      {"push reports bucket before key", "init.s3_push", {{"source", "/d"}},
       "error: Invalid parameters for action 'init.s3_push': missing 'bucket' parameter"},
      {"push reports source first", "init.s3_push", {},
       "error: Invalid parameters for action 'init.s3_push': missing 'source' parameter"},
      {"pull", "init.s3_pull", {{"bucket", "b"}, {"key", "k"}, {"destination", "out"}}, "pull b 'k' 'out' - - 300s"},
      {"pull without destination", "init.s3_pull", {{"bucket", "b"}, {"key", "k"}},
       "error: Invalid parameters for action 'init.s3_pull': missing 'destination' parameter"},
      {"unknown name", "init.sleep", {}, "error: Unknown init action: init.sleep"},
      {"capitals", "INIT.RUN", {{"command", "true"}}, "error: Unknown init action: INIT.RUN"},
      {"trailing blank", "init.run ", {{"command", "true"}}, "error: Unknown init action: init.run "},
      {"empty name", "", {}, "error: Unknown init action: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_init_action(c.uses, c.with)), c.expected);
  }
}

TEST(InitActionError, MessagesDebugFormsAndCodes) {
  struct Case {
    InitActionError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {InitActionError::tcp_failed("db", 5432, "timeout after 30s"),
       "TCP connection to db:5432 failed: timeout after 30s",
       R"(TcpFailed { host: "db", port: 5432, reason: "timeout after 30s" })"},
      {InitActionError::http_failed("http://x", "r"), "HTTP request to http://x failed: r",
       R"(HttpFailed { url: "http://x", reason: "r" })"},
      {InitActionError::command_failed("exit 3", -1, "out", "err\n"), "Command 'exit 3' failed with exit code -1",
       R"(CommandFailed { command: "exit 3", code: -1, stdout: "out", stderr: "err\n" })"},
      {InitActionError::timeout(core::Duration::from_millis(1500)), "Timeout exceeded: 1.5s",
       "Timeout { timeout: 1.5s }"},
      {InitActionError::timeout(core::Duration::from_secs(300)), "Timeout exceeded: 300s",
       "Timeout { timeout: 300s }"},
      {InitActionError::unknown_action("init.sleep"), "Unknown init action: init.sleep",
       R"(UnknownAction("init.sleep"))"},
      {InitActionError::invalid_params("init.run", "missing 'command' parameter"),
       "Invalid parameters for action 'init.run': missing 'command' parameter",
       R"(InvalidParams { action: "init.run", reason: "missing 'command' parameter" })"},
      {InitActionError::s3_failed("b", "k/x", "get_object failed: service error"),
       "S3 operation failed for b/k/x: get_object failed: service error",
       R"(S3Failed { bucket: "b", key: "k/x", reason: "get_object failed: service error" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    auto as_error = c.error.to_error();
    EXPECT_EQ(as_error.message(), c.message);
    EXPECT_TRUE(as_error.has(c.error.kind()));
    EXPECT_TRUE(as_error.causes().empty());
  }
}

}  // namespace
}  // namespace korvan::init_actions
