#include "builder/src/kimage/converter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/src/kimage/reader.hpp"

namespace korvan::builder {
namespace {

// The debug texts of the stages' instructions, one string per stage.
std::vector<std::string> converted(const std::string& yaml) {
  auto image = parse_kimagefile(yaml);
  if (!image) return {"READ " + image.error().message()};
  auto df = kimage_to_dockerfile(*image);
  if (!df) return {"ERR " + df.error().message()};
  std::vector<std::string> out;
  for (const auto& s : df->stages) {
    std::string line = s.name.value_or("-") + " <- " + debug_text(s.base_image) + ":";
    for (const auto& i : s.instructions) line += " " + debug_text(i);
    out.push_back(line);
  }
  return out;
}

TEST(KImageConversion, SingleImageOrderAndForms) {
  struct Case {
    std::string yaml;
    std::vector<std::string> stages;
  };
  const std::string v = "ERR KImagefile validation error: ";
  const std::vector<Case> cases = {
      {"base: alpine\nenv: {}\nvolumes: []\n", {"- <- Registry { image: \"alpine\", tag: None, digest: None }:"}},
      {"base: a\ncmd: [x]\nentrypoint: e\nworkdir: /w\nsteps:\n  - run: make\n",
       {"- <- Registry { image: \"a\", tag: None, digest: None }: Workdir(\"/w\") Run(RunInstruction { command: "
        "Shell(\"make\"), mounts: [], network: None, security: None }) Entrypoint(Shell(\"e\")) Cmd(Exec([\"x\"]))"}},
      {"base: a\nexpose: [80, '53/udp', '8443/TCP', '+9000/UDP']\n",
       {"- <- Registry { image: \"a\", tag: None, digest: None }: Expose(ExposeInstruction { port: 80, protocol: Tcp }) "
        "Expose(ExposeInstruction { port: 53, protocol: Udp }) Expose(ExposeInstruction { port: 8443, protocol: Tcp }) "
        "Expose(ExposeInstruction { port: 9000, protocol: Udp })"}},
      {"base: a\nexpose: ['8080']\n", {v + "invalid port spec '8080', expected format '<port>/<protocol>'"}},
      {"base: a\nexpose: ['70000/tcp']\n", {v + "invalid port number: '70000'"}},
      {"base: a\nexpose: ['-1/tcp']\n", {v + "invalid port number: '-1'"}},
      {"base: a\nexpose: ['/tcp']\n", {v + "invalid port number: ''"}},
      {"base: a\nhealthcheck:\n  cmd: x\n  interval: 30\n",
       {v + "invalid healthcheck interval '30': time unit needed, for example 30sec or 30ms"}},
      {"base: a\nhealthcheck:\n  cmd: [x]\n  interval: 30s\n  timeout: 1m 30s\n  start_period: '0'\n",
       {"- <- Registry { image: \"a\", tag: None, digest: None }: Healthcheck(Check { command: Exec([\"x\"]), "
        "interval: Some(30s), timeout: Some(90s), start_period: Some(0ns), start_interval: None, retries: None })"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(converted(c.yaml), c.stages);
  }
}

TEST(KImageConversion, StagesReferToEachOtherAndTakeTheImageSettingsLast) {
  auto stages = converted(
      "stages:\n"
      "  build:\n    base: golang:1.22\n    steps:\n      - run: go build\n"
      "        cache:\n          - target: /root/.cache\n            sharing: Shared\n"
      "  app:\n    base: build\n    cmd: [own]\n"
      "cmd: [image]\n");
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_NE(stages[0].find("mounts: [Cache { target: \"/root/.cache\", id: None, sharing: Locked, readonly: false }]"),
            std::string::npos)
      << stages[0];
  EXPECT_EQ(stages[1], "app <- Stage(\"build\"): Cmd(Exec([\"own\"])) Cmd(Exec([\"image\"]))");
}

TEST(KImageConversion, GlobalArgumentsSortByName) {
  auto image = parse_kimagefile("base: a\nargs:\n  zeta: '1'\n  Alpha: ''\n  beta: '2'\n");
  ASSERT_TRUE(image);
  auto df = kimage_to_dockerfile(*image);
  ASSERT_TRUE(df);
  std::vector<std::string> args;
  for (const auto& a : df->global_args) args.push_back(debug_text(a));
  EXPECT_EQ(args, (std::vector<std::string>{"ArgInstruction { name: \"Alpha\", default: None }",
                                            "ArgInstruction { name: \"beta\", default: Some(\"2\") }",
                                            "ArgInstruction { name: \"zeta\", default: Some(\"1\") }"}));
}

TEST(KImageConversion, UnresolvedDirectivesAreInternalErrors) {
  KImage image;
  image.build = KBuildContext{std::string("x")};
  auto df = kimage_to_dockerfile(image);
  ASSERT_FALSE(df);
  EXPECT_NE(df.error().message().find("was not resolved to a 'base' image. This is an internal error \xE2\x80\x94 "),
            std::string::npos);
  KImage empty;
  EXPECT_EQ(kimage_to_dockerfile(empty).error().message(),
            "KImagefile validation error: KImage must have 'base', 'build', or 'stages' set to convert to a Dockerfile");
}

}  // namespace
}  // namespace korvan::builder
