#include "builder/src/dockerfile/translate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "builder/src/dockerfile/parser.hpp"
#include "builder/src/error.hpp"
#include "core/src/json_reader.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder::translate_test {
namespace {

using Argvs = std::vector<std::vector<std::string>>;

Argvs argvs(const std::vector<BuildahCommand>& commands) {
  Argvs out;
  for (const auto& c : commands) {
    EXPECT_EQ(c.program, "buildah");
    EXPECT_TRUE(c.env.empty());
    out.push_back(c.args);
  }
  return out;
}

// Each row: Dockerfile lines after "FROM base", and the argv of every command
// they translate to, in order, for the container "ctr".
struct Case {
  std::string name;
  std::string lines;
  Argvs expected;
};

void run_cases(const std::vector<Case>& cases, const ParseOptions& options = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto df = parse_dockerfile("FROM base\n" + c.lines, options);
    ASSERT_TRUE(df) << df.error().flat();
    StageTranslation translation;
    std::vector<BuildahCommand> all;
    for (const auto& i : df->stages.at(0).instructions) {
      auto commands = translation.commands("ctr", i);
      ASSERT_TRUE(commands) << commands.error().flat();
      all.insert(all.end(), commands->begin(), commands->end());
    }
    EXPECT_EQ(argvs(all), c.expected);
  }
}

TEST(TranslateTest, InstructionsToBuildahArguments) {
  run_cases({
      {"run shell with cache mount", "RUN --mount=type=cache,target=/var/cache/apt apt-get update",
       {{"run", "--mount=type=cache,target=/var/cache/apt", "ctr", "--", "/bin/sh", "-c", "apt-get update"}}},
      {"run exec untouched", R"(RUN ["echo", "a \"b\"", "$HOME"])", {{"run", "ctr", "--", "echo", "a \"b\"", "$HOME"}}},
      {"run network none and host", "RUN --network=none make\nRUN --network=host make\nRUN --network=default --security=insecure make",
       {{"run", "--network", "none", "ctr", "--", "/bin/sh", "-c", "make"},
        {"run", "--network", "host", "ctr", "--", "/bin/sh", "-c", "make"},
        {"run", "ctr", "--", "/bin/sh", "-c", "make"}}},
      {"copy with options", "COPY --from=builder --chmod=755 a b /app",
       {{"copy", "--from", "builder", "--chmod", "755", "ctr", "a", "b", "/app"}}},
      {"copy plain, link and exclude not passed", "COPY --link --exclude=*.md --chown=1:1 a /b",
       {{"copy", "--chown", "1:1", "ctr", "a", "/b"}}},
      {"add never has --from", "ADD --link --keep-git-dir=true --chown=app src /dst", {{"add", "--chown", "app", "ctr", "src", "/dst"}}},
      {"env one command per pair in written order, blanks kept", R"(ENV B=2 A="x y" C=3 B=4)",
       {{"config", "--env", "B=4", "ctr"}, {"config", "--env", "A=x y", "ctr"}, {"config", "--env", "C=3", "ctr"}}},
      {"workdir", "WORKDIR /app", {{"config", "--workingdir", "/app", "ctr"}}},
      {"expose udp", "EXPOSE 53/udp 80", {{"config", "--port", "53/udp", "ctr"}, {"config", "--port", "80/tcp", "ctr"}}},
      {"label", "LABEL a=1 b=\"two words\"", {{"config", "--label", "a=1", "ctr"}, {"config", "--label", "b=two words", "ctr"}}},
      {"user", "USER app", {{"config", "--user", "app", "ctr"}}},
      {"entrypoint exec", R"(ENTRYPOINT ["/app/server", "--verbose"])",
       {{"config", "--entrypoint", R"(["/app/server", "--verbose"])", "ctr"}}},
      {"entrypoint shell", R"(ENTRYPOINT exec a "b")", {{"config", "--entrypoint", R"(["/bin/sh", "-c", "exec a \"b\""])", "ctr"}}},
      {"cmd exec", R"(CMD ["node", "index.js"])", {{"config", "--cmd", R"(["node", "index.js"])", "ctr"}}},
      {"cmd shell", R"(CMD echo "hi" $HOME)", {{"config", "--cmd", R"(["/bin/sh", "-c", "echo \"hi\" $HOME"])", "ctr"}}},
      {"volume per path", "VOLUME /data /logs", {{"config", "--volume", "/data", "ctr"}, {"config", "--volume", "/logs", "ctr"}}},
      {"stopsignal", "STOPSIGNAL SIGINT", {{"config", "--stop-signal", "SIGINT", "ctr"}}},
      {"arg and onbuild give nothing", "ARG A=1\nONBUILD RUN x", {}},
      {"healthcheck none clears the timings", "HEALTHCHECK NONE",
       {{"config", "--healthcheck", "NONE", "--healthcheck-interval", "0s", "--healthcheck-timeout", "0s",
         "--healthcheck-start-period", "0s", "--healthcheck-retries", "0", "ctr"}}},
      {"healthcheck shell keeps its operators", R"(HEALTHCHECK CMD curl -f "http://localhost/" || exit 1)",
       {{"config", "--healthcheck", R"(CMD "/bin/sh" "-c" "curl -f \"http://localhost/\" || exit 1")", "ctr"}}},
      {"healthcheck exec with options", R"(HEALTHCHECK --interval=1500ms --timeout=500ms --start-period=90s --start-interval=2s --retries=3 CMD ["curl", "-f", "a b"])",
       {{"config", "--healthcheck", R"(CMD "curl" "-f" "a b")", "--healthcheck-interval", "1s", "--healthcheck-timeout", "0s",
         "--healthcheck-start-period", "90s", "--healthcheck-retries", "3", "ctr"}}},
      {"shell changes later runs, not the recorded commands",
       "SHELL [\"/bin/bash\", \"-o\", \"pipefail\", \"-c\"]\nRUN a | b\nCMD serve\nENTRYPOINT run",
       {{"config", "--shell", R"("/bin/bash" "-o" "pipefail" "-c")", "ctr"},
        {"run", "ctr", "--", "/bin/bash", "-o", "pipefail", "-c", "a | b"},
        {"config", "--cmd", R"(["/bin/sh", "-c", "serve"])", "ctr"},
        {"config", "--entrypoint", R"(["/bin/sh", "-c", "run"])", "ctr"}}},
  });
}

TEST(TranslateTest, BuildArgumentsReachRunOnly) {
  ParseOptions options;
  options.expand_variables = true;
  options.build_args = {{"V", "2"}};
  run_cases({{"arg in run environment", "ARG V=1\nRUN --mount=type=cache,target=/c echo $V\nENV V=3\nRUN echo $V",
              {{"run", "--mount=type=cache,target=/c", "--env", "V=2", "ctr", "--", "/bin/sh", "-c", "echo $V"},
               {"config", "--env", "V=3", "ctr"},
               {"run", "ctr", "--", "/bin/sh", "-c", "echo $V"}}}},
            options);
}

TEST(TranslateTest, EnvironmentReferencesResolvedAgainstTheBaseImage) {
  ParseOptions options;
  options.expand_variables = true;
  auto df = parse_dockerfile("FROM base\nARG V=1\nENV P=/x:$PATH Q=${NOPE}! R=$V S=a$1b\nENV T=$P:${Q}", options);
  ASSERT_TRUE(df) << df.error().flat();
  StageTranslation translation;
  translation.set_base_environment({"PATH=/usr/bin", "HOME=/root", "BROKEN"});
  Argvs all;
  for (const auto& i : df->stages[0].instructions) {
    auto commands = translation.commands("ctr", i);
    ASSERT_TRUE(commands);
    for (auto& a : argvs(*commands)) all.push_back(a);
  }
  EXPECT_EQ(all, (Argvs{{"config", "--env", "P=/x:/usr/bin", "ctr"},
                        {"config", "--env", "Q=!", "ctr"},
                        {"config", "--env", "R=1", "ctr"},
                        {"config", "--env", "S=a$$1b", "ctr"},
                        {"config", "--env", "T=/x:/usr/bin:!", "ctr"}}));
}

TEST(TranslateTest, WhatBuildahCannotHonourIsRefused) {
  AddInstruction add{{"https://example.com/a.tgz"}, "/a", std::nullopt, std::nullopt, false, "sha256:00", false};
  auto r = instruction_to_buildah_commands("ctr", Instruction::add(add));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has(Errc::InvalidInstruction));
  EXPECT_EQ(r.error().message(),
            "Invalid instruction 'ADD': --checksum cannot be verified by buildah; download the file in a RUN step and check its digest there");

  HealthCheck check;
  check.command = ShellOrExec::shell("true");
  check.interval = core::Duration::from_millis(500);
  r = instruction_to_buildah_commands("ctr", Instruction::healthcheck({check}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid instruction 'HEALTHCHECK': --interval must be at least 1s, got 500ms");

  r = instruction_to_buildah_commands("ctr", Instruction::shell({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has(Errc::InvalidInstruction));
}

TEST(BuildahCommandTest, TextFormsAndMasking) {
  EXPECT_EQ(BuildahCommand::rm("abc").to_command_string(), "buildah rm abc");
  BuildahCommand c = BuildahCommand::make("run");
  c.args = {"run", "a b", "\t", "", "say \"hi\""};
  EXPECT_EQ(c.to_command_string(), "buildah run \"a b\" \t  \"say \\\"hi\\\"\"");
  EXPECT_EQ(BuildahCommand::commit("ctr", "img", std::string("docker"), true).args,
            (std::vector<std::string>{"commit", "--format", "docker", "--squash", "ctr", "img"}));
  EXPECT_EQ(BuildahCommand::commit("ctr", "img", std::nullopt, false).args, (std::vector<std::string>{"commit", "ctr", "img"}));
  EXPECT_EQ(BuildahCommand::tag("id", "t").args, (std::vector<std::string>{"tag", "id", "t"}));

  BuildahCommand push = BuildahCommand::make("push");
  push.args.push_back("app:1");
  push.args.push_back("--creds");
  push.args.push_back("user:s3cret pass");
  EXPECT_EQ(push.to_command_string(), "buildah push app:1 --creds user:***");
  EXPECT_EQ(push.debug_text(), R"(BuildahCommand { program: "buildah", args: ["push", "app:1", "--creds", "user:***"], env: {} })");
  EXPECT_EQ(push.args.back(), "user:s3cret pass");  // the process still gets the real value
}

// The config commands run through a real buildah on a scratch container: the
// image configuration must hold exactly what the Dockerfile says, quotes,
// blanks and shell operators included.
TEST(TranslateTest, RealBuildahStoresWhatTheDockerfileSays) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");
  KORVAN_REQUIRE(korvan::testing::have_program("buildah"), "program buildah");
  korvan::testing::TempDir dir;
  const std::vector<std::string> base = {"buildah", "--root", (dir.path() / "root").string(), "--runroot",
                                         (dir.path() / "run").string(), "--storage-driver", "vfs"};
  auto buildah = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), args.begin(), args.end());
    return korvan::testing::run_command(argv);
  };
  auto from = buildah({"from", "--format", "docker", "scratch"});
  ASSERT_EQ(from.exit_code, 0) << from.err;
  std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);

  auto df = parse_dockerfile(R"(FROM scratch
SHELL ["/bin/bash", "-o", "pipefail", "-c"]
ENV A="x y" B=1 P=/x:$PATH D=a$1b
LABEL l="a b"
EXPOSE 53/udp
USER app
WORKDIR /srv
VOLUME /data
STOPSIGNAL SIGINT
ENTRYPOINT ["/app/server", "--flag=\"q\""]
CMD echo "hi" $HOME && exit 1
HEALTHCHECK --interval=5s --retries=2 CMD curl -f "http://localhost/" || exit 1
)");
  ASSERT_TRUE(df) << df.error().flat();
  StageTranslation translation;
  translation.set_base_environment({"PATH=/usr/bin"});
  for (const auto& i : df->stages[0].instructions) {
    auto commands = translation.commands(ctr, i);
    ASSERT_TRUE(commands) << commands.error().flat();
    for (const auto& c : *commands) {
      auto r = buildah({c.args.begin(), c.args.end()});
      ASSERT_EQ(r.exit_code, 0) << c.to_command_string() << ": " << r.err;
    }
  }
  auto inspect = buildah({"inspect", "--type", "container", ctr});
  buildah({"rm", ctr});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
  auto json = core::json_parse(inspect.out);
  ASSERT_TRUE(json);
  const core::JsonValue* docker = json->find("Docker");
  ASSERT_NE(docker, nullptr);
  const core::JsonValue* config = docker->find("config");
  ASSERT_NE(config, nullptr);
  auto strings = [&](std::string_view key) {
    std::vector<std::string> out;
    if (const auto* v = config->find(key); v && v->kind() == core::JsonValue::Kind::Array)
      for (const auto& item : v->as_array()) out.push_back(item.as_string());
    return out;
  };
  auto keys = [&](std::string_view key) {
    std::vector<std::string> out;
    if (const auto* v = config->find(key); v && v->kind() == core::JsonValue::Kind::Object)
      for (const auto& [k, value] : v->as_object()) out.push_back(k);
    return out;
  };
  auto text = [&](std::string_view key) {
    const auto* v = config->find(key);
    return v && v->kind() == core::JsonValue::Kind::String ? v->as_string() : std::string("<absent>");
  };
  using V = std::vector<std::string>;
  const V bash = {"/bin/bash", "-o", "pipefail", "-c"};
  EXPECT_EQ(strings("Shell"), bash);
  V env = strings("Env");
  for (const char* entry : {"A=x y", "P=/x:/usr/bin", "D=a$1b"})
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  EXPECT_EQ(keys("ExposedPorts"), V{"53/udp"});
  EXPECT_EQ(text("User"), "app");
  EXPECT_EQ(text("WorkingDir"), "/srv");
  EXPECT_EQ(keys("Volumes"), V{"/data"});
  EXPECT_EQ(text("StopSignal"), "SIGINT");
  EXPECT_EQ(strings("Entrypoint"), (V{"/app/server", "--flag=\"q\""}));
  EXPECT_EQ(strings("Cmd"), (V{"/bin/sh", "-c", "echo \"hi\" $HOME && exit 1"}));
  const core::JsonValue* labels = config->find("Labels");
  ASSERT_NE(labels, nullptr);
  ASSERT_NE(labels->find("l"), nullptr);
  EXPECT_EQ(labels->find("l")->as_string(), "a b");
  const core::JsonValue* health = config->find("Healthcheck");
  ASSERT_NE(health, nullptr);
  V test;
  for (const auto& item : health->find("Test")->as_array()) test.push_back(item.as_string());
  V expected_test = {"CMD"};
  expected_test.insert(expected_test.end(), bash.begin(), bash.end());
  expected_test.push_back("curl -f \"http://localhost/\" || exit 1");
  EXPECT_EQ(test, expected_test);
  EXPECT_EQ(health->find("Interval")->as_unsigned(), 5'000'000'000u);
  EXPECT_EQ(health->find("Retries")->as_unsigned(), 2u);
}

// A RUN through a real buildah: the stage's SHELL, the build argument in the
// step's environment, no network when asked, and a cache mount.
TEST(TranslateTest, RealBuildahRunsWithShellArgumentsAndNetwork) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");
  KORVAN_REQUIRE(korvan::testing::have_program("buildah") && korvan::testing::have_program("runc"), "programs buildah and runc");
  KORVAN_REQUIRE(std::filesystem::exists("/bin/busybox"), "a static /bin/busybox");
  korvan::testing::TempDir dir;
  const std::vector<std::string> base = {"buildah", "--root", (dir.path() / "root").string(), "--runroot",
                                         (dir.path() / "run").string(), "--storage-driver", "vfs"};
  auto buildah = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), args.begin(), args.end());
    return korvan::testing::run_command(argv);
  };
  auto from = buildah({"from", "scratch"});
  ASSERT_EQ(from.exit_code, 0) << from.err;
  std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
  ASSERT_EQ(buildah({"copy", ctr, "/bin/busybox", "/bin/busybox"}).exit_code, 0);

  ParseOptions options;
  options.expand_variables = true;
  options.build_args = {{"V", "2 words"}};
  auto df = parse_dockerfile(R"df(FROM scratch
ARG V=1
SHELL ["/bin/busybox", "sh", "-c"]
RUN --network=none --mount=type=cache,target=/cache echo "v=$V links=$(/bin/busybox ip -o link | /bin/busybox wc -l)"
)df",
                             options);
  ASSERT_TRUE(df) << df.error().flat();
  StageTranslation translation;
  std::string output;
  for (const auto& i : df->stages[0].instructions) {
    auto commands = translation.commands(ctr, i);
    ASSERT_TRUE(commands) << commands.error().flat();
    for (const auto& c : *commands) {
      auto r = buildah({c.args.begin(), c.args.end()});
      ASSERT_EQ(r.exit_code, 0) << c.to_command_string() << ": " << r.err;
      output += r.out;
    }
  }
  buildah({"rm", ctr});
  EXPECT_EQ(output, "v=2 words links=1\n");
}

}  // namespace
}  // namespace korvan::builder::translate_test
