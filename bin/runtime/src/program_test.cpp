// The program as a user runs it: exit statuses, which stream carries what, the
// error report, the placeholder commands and the console log output.

#include "bin/runtime/src/program.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

using korvan::testing::CommandResult;

CommandResult korvan(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), korvan::testing::korvan_binary().string());
  // A filter set in the developer's environment must not leak into the tests.
  env.insert(env.begin(), "KORVAN_LOG=");
  return korvan::testing::run_command(args, env);
}

// Runs the program with a pseudo-terminal as standard output (and error).
struct TerminalResult {
  int exit_code = -1;
  std::string out;  // carriage returns removed
};

TerminalResult korvan_on_terminal(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), korvan::testing::korvan_binary().string());
  std::vector<std::string> envs = {"KORVAN_LOG=", "TERM=xterm"};
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("KORVAN_LOG=", 0) != 0 && s.rfind("NO_COLOR=", 0) != 0 && s.rfind("TERM=", 0) != 0)
      envs.push_back(s);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  TerminalResult r;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::erase(r.out, '\r');
  return r;
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line[0] == '{') lines.push_back(nlohmann::json::parse(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool has_message(const std::vector<nlohmann::json>& lines, const std::string& message) {
  for (const auto& l : lines)
    if (l["fields"]["message"] == message) return true;
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  }
};

TEST_F(ProgramTest, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;  // empty: no output at all
    std::string err_prefix;
  };
  const Case cases[] = {
      {{}, 2, "", "Korvan container orchestration runtime\n\nUsage: korvan-runtime [OPTIONS] <COMMAND>"},
      {{"--version"}, 0, "korvan-runtime 0.1.0\n", ""},
      {{"-V"}, 0, "korvan-runtime 0.1.0\n", ""},
      {{"manager", "-V"}, 0, "korvan-runtime 0.1.0\n", ""},
      {{"--help"}, 0, "Korvan container orchestration runtime\n\nUsage:", ""},
      {{"logs", "--help"}, 0, "Stream logs from a service\n\nUsage:", ""},
      {{"-v"}, 2, "", "error: a command is required"},
      {{"logs", "web"}, 2, "", "error: the following required arguments were not provided:"},
      {{"--runtime", "Docker", "status"}, 2, "", "error: invalid value 'Docker'"},
      {{"manager"}, 2, "", "Korvan Manager commands\n\nUsage: korvan-runtime manager"},
      {{"node", "bogus"}, 2, "", "error: unrecognized subcommand 'bogus'"},
      {{"logs", "--deployment", "\xc3\x28", "web"}, 2, "",
       "error: invalid value '\xEF\xBF\xBD(' for '--deployment <DEPLOYMENT>': invalid UTF-8"},
      // A choice that is not text still lists the choices.
      {{"--runtime", "\xff", "status"}, 2, "", "error: invalid value '\xEF\xBF\xBD' for '--runtime <RUNTIME>'\n  [possible values: "},
      // Leftovers are named in the order given.
      {{"status", "a", "b", "c"}, 2, "", "error: the following arguments were not expected: a b c\n"},
      {{"status", "a"}, 2, "", "error: the following argument was not expected: a\n"},
      {{"manager", "status"}, 0, "korvan-manager status:\n", ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto r = korvan(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    }
  }
}

TEST_F(ProgramTest, AFailingCommandPrintsTheReportOnStandardErrorAndExitsWithOne) {
  korvan::testing::TempDir dir;
  korvan::testing::write_file(dir / "file", "x");
  const std::string report = "Error: Failed to write spec file: " + (dir / "file/manager.korvan.yml").string() +
                             "\n\nCaused by:\n    Not a directory (os error 20)\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool backtrace;
  };
  const Case cases[] = {
      {"by default", {"KORVAN_BACKTRACE="}, false},
      {"asked for", {"KORVAN_BACKTRACE=1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = korvan({"manager", "init", "-o", (dir / "file").string()}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (!c.backtrace) {
      EXPECT_EQ(r.err, report);
      continue;
    }
    ASSERT_EQ(r.err.rfind(report + "\nStack backtrace:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" 0# ", report.size()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST_F(ProgramTest, ManagerInitWritesIntoTheCurrentFolderAndPrintsInstructions) {
  korvan::testing::TempDir dir;
  auto r = korvan::testing::run_command(
      {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" manager init", dir.path().string(),
       korvan::testing::korvan_binary().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created deployment spec: ./manager.korvan.yml\n"
            "\n"
            "Manager configuration:\n"
            "  - Image: ghcr.io/korvan-project/korvan-manager:latest\n"
            "  - Port: 3000\n"
            "\n"
            "To deploy, run:\n"
            "  korvan deploy\n"
            "\n"
            "Or use --deploy flag to deploy immediately:\n"
            "  korvan manager init --deploy\n");
  std::string spec = korvan::testing::read_file(dir / "manager.korvan.yml");
  EXPECT_NE(spec.find("        port: 3000\n"), std::string::npos);

  // An existing spec file is the user's: kept unless --force is given, and
  // --deploy does not deploy over it.
  auto again = korvan({"manager", "init", "--deploy", "-p", "8080", "-o", dir.path().string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: Spec file " + (dir / "manager.korvan.yml").string() +
                           " already exists; use --force to overwrite it\n");
  EXPECT_EQ(korvan::testing::read_file(dir / "manager.korvan.yml"), spec);
  auto forced = korvan({"manager", "init", "--force", "-p", "8080", "--version", "1.2.0", "-o", dir.path().string()});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(korvan::testing::read_file(dir / "manager.korvan.yml").find("        port: 8080\n"), std::string::npos);
}

// logs and the manager's status and stop ask the container back-end chosen by
// the global options; with nothing running they say so.
TEST_F(ProgramTest, LogsAndManagerCommandsAskTheRuntime) {
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  korvan::testing::TempDir state;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // logs says which state dir it read, and where kept logs would be.
  const std::string reading = "Reading deployment 'web' from state dir " + state.path().string() + "\n";
  const std::string kept = ", and no logs kept for it in " + (state.path() / "bundles" / "_logs").string() +
                           "/korvan.web.api.*\n";
  const Case cases[] = {
      {{"logs", "--deployment", "web", "api"}, 1, "", reading + "Error: No replicas of service 'api' in deployment 'web'" + kept},
      {{"logs", "--deployment", "web", "api", "-n", "7", "-i", "api-rep-2"}, 1, "",
       reading + "Error: No replica 'api-rep-2' of service 'api' in deployment 'web'" + kept},
      {{"manager", "stop"}, 0,
       "Gracefully stopping korvan-manager (timeout: 30s)...\nNothing of deployment 'korvan-manager' is running.\n", ""},
      {{"manager", "stop", "-f"}, 0,
       "Force stopping korvan-manager...\nNothing of deployment 'korvan-manager' is running.\n", ""},
      {{"manager", "status"}, 0, "korvan-manager status:\n  Status: not running\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"--runtime", "oci", "--state-dir", state.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = korvan(args, {"KORVAN_CACHE_TYPE=memory"});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ProgramTest, ConsoleLogsAreJsonWhenStandardErrorIsNotATerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool observability_line;
    bool command_line;
  };
  korvan::testing::TempDir out_dir;
  // A command that logs one info event of its own and succeeds.
  const std::vector<std::string> logs = {"manager", "init", "--force", "-o", out_dir.path().string()};
  auto with = [&](std::vector<std::string> pre) {
    pre.insert(pre.end(), logs.begin(), logs.end());
    return pre;
  };
  const Case cases[] = {
      {"default filter hides info", logs, {}, false, false},
      {"-v shows info", with({"-v"}), {}, true, true},
      {"-vvv shows info", with({"-vvv"}), {}, true, true},
      {"filter variable alone decides", logs, {"KORVAN_LOG=korvan_runtime=info"}, false, true},
      {"bad variable is ignored", logs, {"KORVAN_LOG=korvan_runtime=loud"}, false, false},
      {"bad variable with -v", with({"-v"}), {"KORVAN_LOG=korvan_runtime=loud"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = korvan(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Log events go to standard error; standard output holds only what the
    // command prints.
    auto lines = json_lines(r.err);
    EXPECT_EQ(has_message(lines, "Observability initialized"), c.observability_line) << r.err;
    EXPECT_EQ(has_message(lines, "Initializing korvan-manager deployment"), c.command_line) << r.err;
    EXPECT_NE(r.out.find("Created deployment spec: "), std::string::npos);
    EXPECT_EQ(r.out.find("\"timestamp\""), std::string::npos) << r.out;
    // Every line is one object with the event's keys (their order is
    // checked on the raw text below).
    for (const auto& l : lines)
      EXPECT_TRUE(l.contains("timestamp") && l.contains("level") && l.contains("target") &&
                  l.contains("filename") && l.contains("line_number"));
  }
  auto r = korvan(with({"-v"}));
  size_t at = r.err.find("{\"timestamp\":\"");
  ASSERT_NE(at, std::string::npos);
  std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_LT(line.find("\"level\":"), line.find("\"fields\":"));
  EXPECT_LT(line.find("\"fields\":"), line.find("\"target\":"));
  EXPECT_LT(line.find("\"target\":"), line.find("\"filename\":"));
  EXPECT_LT(line.find("\"filename\":"), line.find("\"line_number\":"));
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(ProgramTest, ConsoleLogsArePrettyOnATerminal) {
  korvan::testing::TempDir out_dir;
  const std::string out_path = out_dir.path().string();
  auto r = korvan_on_terminal({"-v", "manager", "init", "--force", "-o", out_path}, {"NO_COLOR=1"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  INFO korvan_runtime::commands::manager: Initializing korvan-manager deployment, "
                       "port: 3000, version: latest\n"
                       "    at bin/runtime/src/commands/manager.cpp:"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('{'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  auto coloured = korvan_on_terminal({"-v", "manager", "init", "--force", "-o", out_path}, {"NO_COLOR="});
  ASSERT_EQ(coloured.exit_code, 0);
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
}

TEST(ObservabilityConfig, VerbosityAndTerminalChooseLevelFilterAndFormat) {
  struct Case {
    std::uint8_t verbose;
    bool terminal;
    obs::LogLevel level;
    bool filter;
    obs::LogFormat format;
  };
  const Case cases[] = {
      {0, false, obs::LogLevel::Warn, true, obs::LogFormat::Json},
      {0, true, obs::LogLevel::Warn, true, obs::LogFormat::Pretty},
      {1, false, obs::LogLevel::Info, false, obs::LogFormat::Json},
      {2, true, obs::LogLevel::Debug, false, obs::LogFormat::Pretty},
      {3, false, obs::LogLevel::Trace, false, obs::LogFormat::Json},
      {5, false, obs::LogLevel::Trace, false, obs::LogFormat::Json},
      {255, true, obs::LogLevel::Trace, false, obs::LogFormat::Pretty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.verbose) << " terminal=" << c.terminal);
    auto cfg = observability_config(c.verbose, c.terminal);
    EXPECT_EQ(cfg.logging.level, c.level);
    EXPECT_EQ(cfg.logging.filter.has_value(), c.filter);
    if (c.filter) {
      EXPECT_EQ(*cfg.logging.filter, kDefaultLogFilter);
      EXPECT_EQ(cfg.logging.filter->size(), 136u);
    }
    EXPECT_EQ(cfg.logging.format, c.format);
    EXPECT_TRUE(cfg.logging.display_location);
    EXPECT_TRUE(cfg.logging.display_target);
    EXPECT_FALSE(cfg.logging.file.has_value());
    EXPECT_TRUE(cfg.metrics.enabled);
    EXPECT_EQ(cfg.metrics.path, "/metrics");
    EXPECT_FALSE(cfg.tracing.enabled);
    EXPECT_FALSE(cfg.tracing.endpoint.has_value());
    EXPECT_EQ(cfg.tracing.service_name, "korvan");
    EXPECT_EQ(cfg.tracing.sampling_ratio, 1.0);
    EXPECT_EQ(cfg.tracing.max_queue_size, 2048u);
    EXPECT_EQ(cfg.tracing.scheduled_delay_ms, 5000u);
    EXPECT_EQ(cfg.tracing.max_export_batch_size, 512u);
  }
}

}  // namespace
}  // namespace korvan::cli
