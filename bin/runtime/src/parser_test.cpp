#include "bin/runtime/src/parser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bin/runtime/src/command_defs.hpp"
#include "bin/runtime/src/help.hpp"

namespace korvan::cli {
namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

Cli parse_ok(const Args& args) {
  auto out = parse_command_line(args);
  if (auto* e = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "parse of '" << joined(args) << "' ended with " << e->code << ":\n"
                  << e->err << e->out;
    return Cli{};
  }
  return std::get<Cli>(std::move(out));
}

ParseExit parse_exit(const Args& args) {
  auto out = parse_command_line(args);
  if (auto* e = std::get_if<ParseExit>(&out)) return *e;
  ADD_FAILURE() << "parse of '" << joined(args) << "' succeeded";
  return {};
}

// Sets an environment variable for one test and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

core::Secret secret(const char* s) { return core::Secret(s); }

TEST(CommandRecords, EveryCommandConvertsWithDefaultsAndGivenValues) {
  ScopedEnv no_secret("KORVAN_JWT_SECRET", nullptr);
  struct Case {
    Args args;
    Commands expected;
  };
  const std::vector<Case> cases = {
      {{"deploy"}, DeployArgs{}},
      {{"deploy", "x.korvan.yml", "--dry-run"}, DeployArgs{"x.korvan.yml", true}},
      {{"join", "TOKEN"}, JoinArgs{secret("TOKEN"), std::nullopt, std::nullopt, 1}},
      {{"join", "-r", "0", "TOKEN", "--spec-dir", "d", "-s", "web"},
       JoinArgs{secret("TOKEN"), "d", "web", 0}},
      {{"join", "-r", "4294967295", "T"}, JoinArgs{secret("T"), std::nullopt, std::nullopt, 4294967295u}},
      {{"serve"}, ServeArgs{"0.0.0.0:3669", std::nullopt, false}},
      {{"serve", "--bind", "127.0.0.1:1", "--jwt-secret", "s", "--no-swagger"},
       ServeArgs{"127.0.0.1:1", secret("s"), true}},
      {{"status"}, StatusArgs{}},
      {{"validate"}, ValidateArgs{}},
      {{"validate", "a.yml"}, ValidateArgs{"a.yml"}},
      {{"logs", "--deployment", "prod", "web"}, LogsArgs{"prod", "web", 100, false, std::nullopt}},
      {{"logs", "web", "--deployment=prod", "-n", "5", "-f", "-i", "web-rep-1"},
       LogsArgs{"prod", "web", 5, true, "web-rep-1"}},
      {{"stop", "prod"}, StopArgs{"prod", std::nullopt, false, 30}},
      {{"stop", "prod", "-s", "api", "-f", "-t", "18446744073709551615"},
       StopArgs{"prod", "api", true, 18446744073709551615ull}},
      {{"up"}, UpArgs{}},
      {{"up", "myapp.korvan.yml"}, UpArgs{"myapp.korvan.yml"}},
      {{"down"}, DownArgs{}},
      {{"down", "my-deployment"}, DownArgs{"my-deployment"}},
      {{"build"}, BuildArgs{"."}},
      {{"build", "-t", "a:1", "--tag", "b:2", "--build-arg", "X=1", "--build-arg", "Y=2,Z=3", "."},
       BuildArgs{".", std::nullopt, std::nullopt, {"a:1", "b:2"}, std::nullopt, false,
                 {"X=1", "Y=2,Z=3"}}},
      {{"build", "--runtime", "node20", "./app", "-f", "D", "--kimagefile", "K", "--runtime-auto", "--target",
        "prod", "--no-cache", "--push", "--verbose-build"},
       BuildArgs{"./app", "D", "K", {}, "node20", true, {}, "prod", true, true, false, true}},
      {{"build", "-k", "K"},
       BuildArgs{".", std::nullopt, "K", {}, std::nullopt, false, {}, std::nullopt, false, false, false, false}},
      {{"runtimes"}, RuntimesArgs{}},
      {{"export", "myapp:latest", "-o", "myapp.tar"}, ExportArgs{"myapp:latest", "myapp.tar", false}},
      {{"export", "--gzip", "--output", "o.tar.gz", "myapp@sha256:abc"},
       ExportArgs{"myapp@sha256:abc", "o.tar.gz", true}},
      {{"import", "myapp.tar"}, ImportArgs{"myapp.tar", std::nullopt}},
      {{"import", "myapp.tar.gz", "--tag", "myapp:v1"}, ImportArgs{"myapp.tar.gz", "myapp:v1"}},
      {{"pull", "someuser/korvan-node:latest"}, PullArgs{"someuser/korvan-node:latest"}},
      {{"wasm", "build", "."},
       WasmCommands(WasmBuildArgs{".", std::nullopt, "preview2", std::nullopt, false, std::nullopt})},
      {{"wasm", "build", "src", "-l", "rust", "-t", "wasip9", "-o", "o.wasm", "--optimize", "--wit", "w"},
       WasmCommands(WasmBuildArgs{"src", "rust", "wasip9", "o.wasm", true, "w"})},
      {{"wasm", "export", "./app.wasm", "--name", "myapp:v1"},
       WasmCommands(WasmExportArgs{"./app.wasm", "myapp:v1", std::nullopt})},
      {{"wasm", "push", "./app.wasm", "ghcr.io/o/a:v1"},
       WasmCommands(WasmPushArgs{"./app.wasm", "ghcr.io/o/a:v1", std::nullopt, std::nullopt})},
      {{"wasm", "push", "f", "r", "-u", "user", "-p", "pass"},
       WasmCommands(WasmPushArgs{"f", "r", "user", secret("pass")})},
      {{"wasm", "validate", "f"}, WasmCommands(WasmValidateArgs{"f"})},
      {{"wasm", "info", "f"}, WasmCommands(WasmInfoArgs{"f"})},
      {{"token", "create"}, TokenCommands(TokenCreateArgs{"dev", std::nullopt, 24, "admin", false})},
      {{"token", "create", "-H", "0", "-s", "ci", "--secret", "k", "-r", "a,b", "--quiet"},
       TokenCommands(TokenCreateArgs{"ci", secret("k"), 0, "a,b", true})},
      {{"token", "decode", "abc"}, TokenCommands(TokenDecodeArgs{secret("abc"), false})},
      {{"token", "decode", "abc", "--json"}, TokenCommands(TokenDecodeArgs{secret("abc"), true})},
      {{"token", "info"}, TokenCommands(TokenInfoArgs{})},
      {{"spec", "dump", "app.korvan.yml"}, SpecCommands(SpecDumpArgs{"app.korvan.yml", "yaml"})},
      {{"spec", "dump", "app.korvan.yml", "-f", "toml"},
       SpecCommands(SpecDumpArgs{"app.korvan.yml", "toml"})},
      {{"manager", "init"}, ManagerCommands(ManagerInitArgs{".", 3000, false, std::nullopt})},
      {{"manager", "init", "-p", "65535", "--version", "1.2.0", "-o", "out", "--deploy"},
       ManagerCommands(ManagerInitArgs{"out", 65535, true, "1.2.0"})},
      {{"manager", "status"}, ManagerCommands(ManagerStatusArgs{})},
      {{"manager", "stop"}, ManagerCommands(ManagerStopArgs{false})},
      {{"manager", "stop", "-f"}, ManagerCommands(ManagerStopArgs{true})},
      {{"tunnel", "create", "--name", "x"},
       TunnelCommands(TunnelCreateArgs{"x", std::nullopt, 24})},
      {{"tunnel", "create", "-n", "x", "-s", "postgres,redis", "--ttl-hours", "0"},
       TunnelCommands(TunnelCreateArgs{"x", "postgres,redis", 0})},
      {{"tunnel", "list"}, TunnelCommands(TunnelListArgs{"table"})},
      {{"tunnel", "list", "--output", "xml"}, TunnelCommands(TunnelListArgs{"xml"})},
      {{"tunnel", "revoke", "t1"}, TunnelCommands(TunnelRevokeArgs{"t1"})},
      {{"tunnel", "connect", "--server", "wss://h", "--token", "tk"},
       TunnelCommands(TunnelConnectArgs{"wss://h", secret("tk"), {}})},
      {{"tunnel", "connect", "--server", "wss://h", "--token", "tk", "-s", "a:1", "--service",
        "b:2:3", "--service", "nocolon"},
       TunnelCommands(TunnelConnectArgs{"wss://h", secret("tk"), {"a:1", "b:2:3", "nocolon"}})},
      {{"tunnel", "add", "n", "--from", "a", "--to", "b", "--local-port", "0", "--remote-port",
        "65535"},
       TunnelCommands(TunnelAddArgs{"n", "a", "b", 0, 65535, "internal"})},
      {{"tunnel", "remove", "n"}, TunnelCommands(TunnelRemoveArgs{"n"})},
      {{"tunnel", "status"}, TunnelCommands(TunnelStatusArgs{std::nullopt})},
      {{"tunnel", "status", "t1"}, TunnelCommands(TunnelStatusArgs{"t1"})},
      {{"tunnel", "access", "db"}, TunnelCommands(TunnelAccessArgs{"db", std::nullopt, "1h"})},
      {{"tunnel", "access", "db", "--local-port", "15432", "--ttl", "forever"},
       TunnelCommands(TunnelAccessArgs{"db", 15432, "forever"})},
      {{"node", "init", "--advertise-addr", "10.0.0.1"},
       NodeCommands(NodeInitArgs{"10.0.0.1", 3669, 9000, 51820, "/var/lib/korvan", "10.200.0.0/16"})},
      {{"node", "init", "--advertise-addr", "a", "--api-port", "0", "--overlay-cidr", "banana"},
       NodeCommands(NodeInitArgs{"a", 0, 9000, 51820, "/var/lib/korvan", "banana"})},
      {{"node", "join", "10.0.0.1:3669", "--token", "T", "--advertise-addr", "10.0.0.2"},
       NodeCommands(NodeJoinArgs{"10.0.0.1:3669", secret("T"), "10.0.0.2", "full", {}})},
      {{"node", "join", "l", "--token", "T", "--advertise-addr", "a", "--mode", "replicate",
        "--services", "a", "--services", "b"},
       NodeCommands(NodeJoinArgs{"l", secret("T"), "a", "replicate", {"a", "b"}})},
      {{"node", "list"}, NodeCommands(NodeListArgs{"table"})},
      {{"node", "status"}, NodeCommands(NodeStatusArgs{std::nullopt})},
      {{"node", "status", "n1"}, NodeCommands(NodeStatusArgs{"n1"})},
      {{"node", "remove", "node-a"}, NodeCommands(NodeRemoveArgs{"node-a", false})},
      {{"node", "remove", "node-a", "--force"}, NodeCommands(NodeRemoveArgs{"node-a", true})},
      {{"node", "set-mode", "n", "--mode", "dedicated", "--services", "a"},
       NodeCommands(NodeSetModeArgs{"n", "dedicated", {"a"}})},
      {{"node", "label", "node-a", "env=prod"}, NodeCommands(NodeLabelArgs{"node-a", "env=prod"})},
      {{"node", "label", "node-a", "noequals"}, NodeCommands(NodeLabelArgs{"node-a", "noequals"})},
      {{"node", "generate-join-token"},
       NodeCommands(NodeGenerateJoinTokenArgs{std::nullopt, std::nullopt, std::nullopt,
                                              "/var/lib/korvan"})},
      {{"node", "generate-join-token", "d", "-a", "http://10.0.0.1:3669", "-s", "svc", "--data-dir",
        "/x"},
       NodeCommands(NodeGenerateJoinTokenArgs{"d", "http://10.0.0.1:3669", "svc", "/x"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Cli cli = parse_ok(c.args);
    EXPECT_EQ(cli.command.index(), c.expected.index());
    EXPECT_TRUE(cli.command == c.expected);
    EXPECT_EQ(command_path(cli.command), command_path(c.expected));
  }
}

TEST(CommandRecords, GlobalOptionsBeforeAndAfterTheCommand) {
  struct Case {
    Args args;
    RuntimeKind runtime;
    std::string state_dir;
    int verbose;
    bool background, detach, no_tui, host_network;
  };
  const std::string def(kDefaultStateDir);
  const std::vector<Case> cases = {
      {{"status"}, RuntimeKind::Auto, def, 0, false, false, false, false},
      {{"--runtime", "oci", "--state-dir", "/tmp/x", "status"}, RuntimeKind::Oci, "/tmp/x", 0,
       false, false, false, false},
      {{"--runtime", "docker", "status"}, RuntimeKind::Docker, def, 0, false, false, false, false},
      {{"-vvv", "status"}, RuntimeKind::Auto, def, 3, false, false, false, false},
      {{"-v", "-v", "-v", "status"}, RuntimeKind::Auto, def, 3, false, false, false, false},
      {{"--verbose", "--verbose", "status"}, RuntimeKind::Auto, def, 2, false, false, false, false},
      {{"--no-tui", "deploy"}, RuntimeKind::Auto, def, 0, false, false, true, false},
      {{"deploy", "--no-tui"}, RuntimeKind::Auto, def, 0, false, false, true, false},
      {{"up", "-b"}, RuntimeKind::Auto, def, 0, true, false, false, false},
      {{"-d", "up", "--host-network"}, RuntimeKind::Auto, def, 0, false, true, false, true},
      {{"tunnel", "connect", "--server", "s", "--token", "t", "--no-tui", "-d"}, RuntimeKind::Auto,
       def, 0, false, true, true, false},
      {{"node", "--background", "list"}, RuntimeKind::Auto, def, 0, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Cli cli = parse_ok(c.args);
    EXPECT_EQ(cli.runtime, c.runtime);
    EXPECT_EQ(cli.state_dir, c.state_dir);
    EXPECT_EQ(cli.verbose, c.verbose);
    EXPECT_EQ(cli.background, c.background);
    EXPECT_EQ(cli.detach, c.detach);
    EXPECT_EQ(cli.no_tui, c.no_tui);
    EXPECT_EQ(cli.host_network, c.host_network);
  }
}

TEST(CommandRecords, VerbosityCountSaturates) {
  Args args(300, "-v");
  args.push_back("status");
  EXPECT_EQ(parse_ok(args).verbose, 255);
}

TEST(CommandRecords, BuildSharesNoTuiWithTheGlobalSwitch) {
  for (const Args& args : {Args{"--no-tui", "build", "."}, Args{"build", "--no-tui", "."}}) {
    SCOPED_TRACE(joined(args));
    Cli cli = parse_ok(args);
    EXPECT_TRUE(cli.no_tui);
    EXPECT_TRUE(std::get<BuildArgs>(cli.command).no_tui);
  }
  // The back-end choice before the command and the template after it never mix.
  Cli cli = parse_ok({"--runtime", "docker", "build", "."});
  EXPECT_EQ(cli.runtime, RuntimeKind::Docker);
  EXPECT_EQ(std::get<BuildArgs>(cli.command).runtime, std::nullopt);
  cli = parse_ok({"build", "--runtime", "node20", "."});
  EXPECT_EQ(cli.runtime, RuntimeKind::Auto);
  EXPECT_EQ(std::get<BuildArgs>(cli.command).runtime, "node20");
}

TEST(CommandRecords, JwtSecretFallsBackToTheEnvironment) {
  {
    ScopedEnv env("KORVAN_JWT_SECRET", "from-env");
    EXPECT_EQ(std::get<ServeArgs>(parse_ok({"serve"}).command).jwt_secret, secret("from-env"));
    EXPECT_EQ(std::get<ServeArgs>(parse_ok({"serve", "--jwt-secret", "opt"}).command).jwt_secret,
              secret("opt"));
    // Only serve reads the variable.
    EXPECT_EQ(std::get<TokenCreateArgs>(std::get<TokenCommands>(
                                            parse_ok({"token", "create"}).command))
                  .secret,
              std::nullopt);
    // Help names the variable but never shows its value.
    auto help = parse_exit({"serve", "--help"});
    EXPECT_NE(help.out.find("KORVAN_JWT_SECRET"), std::string::npos);
    EXPECT_EQ(help.out.find("from-env"), std::string::npos);
  }
  {
    // Set but empty is a value (which serve then refuses), not an absence.
    ScopedEnv env("KORVAN_JWT_SECRET", "");
    EXPECT_EQ(std::get<ServeArgs>(parse_ok({"serve"}).command).jwt_secret, secret(""));
  }
}

TEST(UsageErrors, EndWithStatusTwoAndTheParserMessageOnStandardError) {
  struct Case {
    Args args;
    std::string expected;  // part of the message
  };
  const std::vector<Case> cases = {
      {{"-v"}, "a command is required"},
      {{"--no-tui"}, "[commands: deploy, join, serve"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"logs", "web"}, "required arguments were not provided:\n  --deployment <DEPLOYMENT>"},
      {{"logs"}, "  --deployment <DEPLOYMENT>\n  <SERVICE>"},
      {{"stop", "prod", "-t", "-1"}, "invalid value '-1' for '--timeout <TIMEOUT>'"},
      {{"stop", "prod", "-t", "abc"}, "invalid value 'abc' for '--timeout <TIMEOUT>'"},
      {{"stop", "prod", "-t", ""}, "invalid value '' for '--timeout <TIMEOUT>'"},
      {{"stop", "prod", "-t", "18446744073709551616"}, "18446744073709551616"},
      {{"join", "-r", "4294967296", "T"}, "invalid value '4294967296' for '--replicas <REPLICAS>'"},
      {{"deploy", "a.yml", "b.yml"}, "b.yml"},
      {{"status", "x"}, "x"},
      {{"deploy", "-v"}, "-v"},
      {{"deploy", "--runtime", "docker"}, "--runtime"},
      {{"status", "--state-dir", "/x"}, "--state-dir"},
      {{"--runtime", "Docker", "status"},
       "invalid value 'Docker' for '--runtime <RUNTIME>'\n  [possible values: auto, docker, oci, wasm]"},
      {{"--runtime", "AUTO", "status"}, "'AUTO'"},
      {{"--runtime", "docker", "--runtime", "oci", "status"}, "cannot be used multiple times"},
      {{"export", "myapp:latest"}, "--output <OUTPUT>"},
      {{"wasm", "build"}, "<CONTEXT>"},
      {{"wasm", "push", "./app.wasm"}, "<REFERENCE>"},
      {{"wasm", "upload"}, "unrecognized subcommand 'upload'"},
      // A word naming another command, after a command, stays a leftover.
      {{"validate", "deploy", "x"}, "the following argument was not expected: x"},
      {{"node", "deploy"}, "unrecognized subcommand 'deploy'"},
      {{"pull"}, "<IMAGE>"},
      {{"token", "create", "-H", "-1"}, "'--hours <HOURS>'"},
      {{"token", "decode"}, "<TOKEN>"},
      {{"token", "info", "extra"}, "extra"},
      {{"manager", "init", "-p", "65536"}, "invalid value '65536' for '--port <PORT>'"},
      {{"tunnel", "create"}, "--name <NAME>"},
      {{"tunnel", "add", "n", "--from", "a", "--to", "b", "--local-port", "1"},
       "--remote-port <REMOTE_PORT>"},
      {{"tunnel", "add", "n", "--from", "a", "--to", "b", "--local-port", "65536", "--remote-port",
        "1"},
       "'65536'"},
      {{"tunnel", "revoke"}, "<ID>"},
      {{"tunnel", "connect", "--server", "s"}, "--token <TOKEN>"},
      {{"node", "init"}, "--advertise-addr <ADVERTISE_ADDR>"},
      {{"node", "init", "--advertise-addr", "a", "--overlay-port", "70000"}, "'70000'"},
      {{"node", "join", "l", "--advertise-addr", "a"}, "--token <TOKEN>"},
      {{"node", "set-mode", "n"}, "--mode <MODE>"},
      {{"node", "label", "node-a"}, "<LABEL>"},
      {{"node", "remove", "x", "--force=true"}, "'--force'"},
      {{"node", "remove", "x", "--force", "true"}, "true"},
      {{"serve", "--bind"}, "a value is required for '--bind <BIND>'"},
      {{"build", "-t"}, "'--tag <TAGS>'"},
      {{"build", "-q", "K"}, "the following argument was not expected: -q"},
      {{"build", "-k"}, "a value is required for '--kimagefile <KIMAGEFILE>'"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"--help=foo"}, "--help"},
      {{"deploy", "--version=1"}, "--version"},
      {{""}, "unrecognized subcommand ''"},
      {{"-"}, "-"},
      {{"---x"}, "---x"},
      {{"wasm", "help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"logs", "--deployment", "a\xff", "web"}, "invalid UTF-8"},
      {{"--runtime", "\xff", "status"}, "'\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto e = parse_exit(c.args);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << e.err;
    EXPECT_NE(e.err.find(c.expected), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("\nUsage: korvan-runtime"), std::string::npos) << e.err;
  }
}

TEST(UsageErrors, UsageLineNamesTheCommandThatFailed) {
  auto e = parse_exit({"logs", "web"});
  EXPECT_NE(e.err.find("Usage: korvan-runtime logs [OPTIONS] --deployment <DEPLOYMENT> <SERVICE>\n"),
            std::string::npos)
      << e.err;
  e = parse_exit({"wasm", "push", "f"});
  EXPECT_NE(e.err.find("Usage: korvan-runtime wasm push [OPTIONS] <WASM_FILE> <REFERENCE>\n"),
            std::string::npos)
      << e.err;
}

// Every command path of the tree, depth first, without the help commands.
void collect(const CommandPath& path, std::vector<CommandPath>& out) {
  out.push_back(path);
  for (const auto& sub : path.back()->subcommands) {
    if (sub.is_help_command) continue;
    CommandPath p = path;
    p.push_back(&sub);
    collect(p, out);
  }
}

Args names_of(const CommandPath& path) {
  Args out;
  for (size_t i = 1; i < path.size(); ++i) out.push_back(path[i]->name);
  return out;
}

TEST(Help, EveryCommandHasShortAndLongHelpAndVersion) {
  std::vector<CommandPath> paths;
  collect({&program_definition()}, paths);
  ASSERT_EQ(paths.size(), 1u + 20u + 5u + 3u + 1u + 8u + 8u + 3u);
  for (const auto& path : paths) {
    Args names = names_of(path);
    SCOPED_TRACE(joined(names));
    const CommandDef& def = *path.back();

    Args long_args = names;
    long_args.push_back("--help");
    auto long_help = parse_exit(long_args);
    EXPECT_EQ(long_help.code, 0);
    EXPECT_EQ(long_help.err, "");
    const std::string& head = def.long_about.empty() ? def.about : def.long_about;
    EXPECT_EQ(long_help.out.rfind(head + "\n\nUsage: " + render_usage(path) + "\n", 0), 0u)
        << long_help.out;

    Args short_args = names;
    short_args.push_back("-h");
    auto short_help = parse_exit(short_args);
    EXPECT_EQ(short_help.code, 0);
    EXPECT_EQ(short_help.out.rfind(def.about + "\n\nUsage: ", 0), 0u) << short_help.out;

    // Arguments in declared order, each with its help text and default.
    size_t last = 0;
    for (const auto& a : def.args) {
      size_t at = short_help.out.find(a.positional ? arg_display(a) : "--" + a.long_name, last);
      ASSERT_NE(at, std::string::npos) << a.id << "\n" << short_help.out;
      last = at;
      size_t help_at = short_help.out.find(a.help, at);
      EXPECT_NE(help_at, std::string::npos) << a.id;
      EXPECT_NE(long_help.out.find(a.help), std::string::npos) << a.id;
      if (a.default_value)
        EXPECT_NE(short_help.out.find("[default: " + *a.default_value + "]", at), std::string::npos)
            << a.id;
    }
    for (const auto& s : def.subcommands)
      EXPECT_NE(short_help.out.find("  " + s.name), std::string::npos) << s.name;

    Args version_args = names;
    version_args.push_back("-V");
    auto version = parse_exit(version_args);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "korvan-runtime 0.1.0\n");
  }
}

TEST(Help, TopLevelListsCommandsInOrderAndGlobalOptionDetails) {
  auto e = parse_exit({"--help"});
  ASSERT_EQ(e.code, 0);
  const std::string& out = e.out;
  size_t last = 0;
  for (const char* name : {"deploy", "join", "serve", "status", "validate", "logs", "stop", "up",
                           "down", "build", "runtimes", "token", "spec", "node", "export", "import",
                           "wasm", "tunnel", "manager", "pull", "help"}) {
    size_t at = out.find(std::string("\n  ") + name + " ", last);
    ASSERT_NE(at, std::string::npos) << name;
    last = at;
  }
  // Long help: possible values with their help, the long paragraphs, defaults.
  EXPECT_NE(out.find("- docker: Docker runtime (requires running Docker daemon)"), std::string::npos);
  EXPECT_NE(out.find("Unlike -b/--background, this waits for services to be confirmed running."),
            std::string::npos);
  EXPECT_NE(out.find("Equivalent to Docker's --network host mode."), std::string::npos);
  EXPECT_NE(out.find("[default: /var/lib/korvan/containers]"), std::string::npos);
  // Short help keeps to one line per argument.
  auto s = parse_exit({"-h"});
  EXPECT_EQ(s.out.find("Equivalent to Docker's"), std::string::npos);
  EXPECT_NE(s.out.find("[possible values: auto, docker, oci, wasm]"), std::string::npos);
}

TEST(Help, LongHelpsAreTheDefinedLines) {
  auto e = parse_exit({"up", "--help"});
  EXPECT_EQ(e.out.rfind("Deploy and start services (like docker compose up)\n"
                        "\n"
                        "Auto-discovers *.korvan.yml in current directory if no spec path given.\n"
                        "Runs in foreground by default, streaming logs and waiting for Ctrl+C.\n"
                        "Use -b/--background to deploy and return immediately.\n"
                        "\n"
                        "Examples:\n"
                        "  korvan up\n"
                        "  korvan up myapp.korvan.yml\n"
                        "  korvan up -b\n",
                        0),
            0u)
      << e.out;
  // -h shows only the about line.
  EXPECT_EQ(parse_exit({"up", "-h"}).out.find("Examples:"), std::string::npos);
}

TEST(Help, GroupsWithoutSubcommandPrintTheirHelpOnStandardError) {
  for (const char* group : {"token", "spec", "node", "tunnel", "manager", "wasm"}) {
    SCOPED_TRACE(group);
    auto e = parse_exit({group});
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    const CommandDef* def = program_definition().find_subcommand(group);
    EXPECT_EQ(e.err, render_help({&program_definition(), def}, HelpKind::Short));
  }
  auto none = parse_exit({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, render_help({&program_definition()}, HelpKind::Short));
}

TEST(Help, HelpCommandShowsTheLongHelpOfTheNamedCommand) {
  struct Case {
    Args help;
    Args same_as;
  };
  const std::vector<Case> cases = {
      {{"help"}, {"--help"}},
      {{"help", "deploy"}, {"deploy", "--help"}},
      {{"help", "wasm", "push"}, {"wasm", "push", "--help"}},
      {{"wasm", "help", "push"}, {"wasm", "push", "--help"}},
      {{"token", "help", "create"}, {"token", "create", "--help"}},
      {{"node", "help"}, {"node", "--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.help));
    auto a = parse_exit(c.help);
    auto b = parse_exit(c.same_as);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.out, b.out);
  }
}

TEST(Help, ManagerInitOwnsTheLongVersionOption) {
  auto e = parse_exit({"manager", "init", "--help"});
  EXPECT_NE(e.out.find("--version <VERSION>"), std::string::npos);
  EXPECT_NE(e.out.find("\n  -V\n"), std::string::npos) << e.out;
  EXPECT_EQ(std::get<ManagerInitArgs>(std::get<ManagerCommands>(
                                          parse_ok({"manager", "init", "--version", "2"}).command))
                .version,
            "2");
}

}  // namespace
}  // namespace korvan::cli
