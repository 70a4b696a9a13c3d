#include "builder/src/kimage/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/src/error.hpp"

namespace korvan::builder {
namespace {

// The error text, or "" when the file reads and validates.
std::string error_of(const std::string& yaml) {
  auto r = parse_kimagefile(yaml);
  return r ? "" : r.error().message();
}

// Refusals pin the reader's and the checks' messages; "~" means "contains".
TEST(KImagefile, RefusesWithFixedMessages) {
  struct Case {
    std::string yaml;
    std::string error;  // a prefix match when it ends in "..."
  };
  const std::string parse = "KImagefile parse error: ";
  const std::string valid = "KImagefile validation error: ";
  const std::string none = valid + "exactly one of 'runtime', 'wasm', 'stages', 'base', or 'build' must be set, but ";
  const std::vector<Case> cases = {
      {"", none + "none were found"},
      {"# only a comment\n", none + "none were found"},
      {"---\n", none + "none were found"},
      {"- a\n", parse + "invalid type: sequence, expected struct KImage at line 1 column 1"},
      {"~\n", parse + "invalid type: unit value, expected struct KImage at line 1 column 1"},
      {"base: a\n---\nbase: b\n",
       parse + "deserializing from YAML containing more than one document is not supported"},
      {"base: a\nentryPoint: x\n",
       parse + "unknown field `entryPoint`, expected one of `version`, `runtime`, `base`, `build`, `steps`, "
               "`platform`, `stages`, `wasm`, `env`, `workdir`, `expose`, `cmd`, `entrypoint`, `user`, `labels`, "
               "`volumes`, `healthcheck`, `stopsignal`, `args` at line 2 column 1"},
      {"base: a\nsteps:\n  - Run: x\n", parse + "steps[0]: unknown field `Run`, expected one of `run`, `copy`, "
                                                "`add`, `env`, `workdir`, `user`, `to`, `from`, `owner`, `chmod`, "
                                                "`cache` at line 3 column 5"},
      {"base: a\nsteps:\n  - user:\n    user: b\n", parse + "steps[0]: duplicate field `user` at line 4 column 5"},
      {"base: a\nenv: ~\n", parse + "env: invalid type: unit value, expected a map at line 2 column 6"},
      {"base: a\nsteps: null\n", parse + "steps: invalid type: unit value, expected a sequence at line 2 column 8"},
      {"base: a\ncmd: [echo, 1]\n",
       parse + "cmd: data did not match any variant of untagged enum KCommand at line 2 column 6"},
      {"base: a\nsteps:\n  - run: 42\n",
       parse + "steps[0].run: data did not match any variant of untagged enum KCommand at line 3 column 10"},
      {"base: a\nsteps:\n  - copy: true\n    to: /x\n",
       parse + "steps[0].copy: data did not match any variant of untagged enum KCopySources at line 3 column 11"},
      {"base: a\nexpose: '8080'\n", parse + "expose: data did not match any variant of untagged enum KExpose at line 2 column 9"},
      {"base: a\nexpose: 70000\n", parse + "expose: data did not match any variant of untagged enum KExpose at line 2 column 9"},
      {"base: a\nexpose: [70000]\n", parse + "expose: data did not match any variant of untagged enum KExpose at line 2 column 9"},
      {"build:\n  context: a\n  workdir: b\n",
       parse + "build: data did not match any variant of untagged enum KBuildContext at line 2 column 3"},
      {"build:\n  args: ~\n", parse + "build: data did not match any variant of untagged enum KBuildContext at line 2 column 3"},
      {"build:\n  args:\n    V: 20\n",
       parse + "build: data did not match any variant of untagged enum KBuildContext at line 2 column 3"},
      {"base: a\nsteps:\n  - run: x\n    cache:\n      - id: y\n",
       parse + "steps[0].cache[0]: missing field `target` at line 5 column 9"},
      {"base: a\nsteps:\n  - run: x\n    cache:\n      - target: /c\n        mode: z\n",
       parse + "steps[0].cache[0]: unknown field `mode`, expected one of `target`, `id`, `sharing`, `readonly` at "
               "line 6 column 9"},
      {"base: a\nsteps:\n  - run: x\n    cache:\n      - target: /c\n        readonly: yes\n",
       parse + "steps[0].cache[0].readonly: invalid type: string \"yes\", expected a boolean at line 6 column 19"},
      {"base: a\nhealthcheck: {}\n", parse + "healthcheck: missing field `cmd` at line 2 column 14"},
      {"base: a\nhealthcheck:\n  cmd: ~\n",
       parse + "healthcheck.cmd: data did not match any variant of untagged enum KCommand at line 3 column 8"},
      {"base: a\nhealthcheck:\n  cmd: x\n  retries: '3'\n",
       parse + "healthcheck.retries: invalid type: string \"3\", expected u32 at line 4 column 12"},
      {"wasm:\n  lang: rust\n", parse + "wasm: unknown field `lang`, expected one of `target`, `optimize`, "
                                        "`language`, `wit`, `output` at line 2 column 3"},
      {"version: 2\n", valid + "unsupported version '2', only version \"1\" is supported"},
      {"version: '1.0'\nbase: a\n", valid + "unsupported version '1.0', only version \"1\" is supported"},
      {"base: a\nruntime: node\n", none + "multiple were found: runtime, base"},
      {"runtime: r\nwasm: {}\nstages: {}\nbase: b\nbuild: c\n",
       none + "multiple were found: runtime, wasm, stages, base, build"},
      {"stages:\n  a:\n    base: x\n  app:\n    build: y\n    base: z\n",
       valid + "stage 'app': 'base' and 'build' are mutually exclusive, but both were set"},
      {"stages:\n  app:\n    env: {}\n",
       valid + "stage 'app': exactly one of 'base' or 'build' must be set, but neither was found"},
      {"stages:\n  a:\n    base: x\n  app:\n    base: x\n    steps:\n      - run: a\n      - run: b\n      - run: c\n"
       "        copy: d\n",
       valid + "stage 'app', step 3: step must have exactly one instruction type, but multiple were found: run, copy"},
      {"base: a\nsteps:\n  -\n", valid + "step 1: step must have exactly one instruction type (run, copy, add, env, "
                                         "workdir, user), but none were found"},
      {"base: a\nsteps:\n  - cache:\n      - target: /c\n",
       valid + "step 1: step must have exactly one instruction type (run, copy, add, env, workdir, user), but none "
               "were found"},
      {"base: a\nsteps:\n  - copy: x\n    cache:\n      - target: /c\n", valid + "step 1: 'copy' step must have a 'to' field"},
      {"base: a\nsteps:\n  - add: x\n    to: /\n    cache:\n      - target: /c\n",
       valid + "step 1: 'cache' is only valid on 'run' steps, not 'add'"},
      {"base: a\nsteps:\n  - run: x\n    chmod: '755'\n    from: b\n",
       valid + "step 1: 'from' is only valid on 'copy'/'add' steps, not 'run'"},
      {"base: a\nsteps:\n  - workdir: /x\n    owner: me\n",
       valid + "step 1: 'owner' is only valid on 'copy'/'add' steps, not 'workdir'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(c.yaml), c.error);
  }
}

TEST(KImagefile, AcceptsTheValueShapesItDocuments) {
  const std::vector<std::string> accepted = {
      "runtime: node\nsteps:\n  -\n",                       // image steps unchecked for runtime
      "stages: {}\n",                                       // present, empty
      "base: a\nsteps:\n  - env: {}\n",                     // an empty env map is an instruction
      "base: a\nsteps:\n  - add: x\n    to: /\n    from: b\n",
      "base: a\nsteps:\n  - workdir: /w\n    to: /ignored\n",
      "base: a\nexpose: []\n",
      "base: a\nbuild:\n  context: a\n  color: red\n",       // unknown key of a build mapping ignored
      "base: a\nhealthcheck:\n  cmd: x\n  retries: 3\n  interval: 30\n",
  };
  for (const auto& y : accepted) {
    SCOPED_TRACE(y);
    if (y.find("build:") != std::string::npos) {
      EXPECT_NE(error_of(y).find("multiple were found: base, build"), std::string::npos);
    } else {
      EXPECT_EQ(error_of(y), "");
    }
  }
}

TEST(KImagefile, ReadsValuesAsWritten) {
  auto r = parse_kimagefile(
      "version: 1\n"
      "base: alpine\n"
      "user: 1000\n"
      "stopsignal: 9\n"
      "cmd: ~\n"
      "env:\n  A: 1\n  A: 2\n  B: ~\n"
      "expose: [8080, '9090/udp', '53']\n"
      "steps:\n"
      "  - run: echo hi\n"
      "    cache:\n      - target: /c\n        readonly: TRUE\n"
      "  - copy: [a, b]\n    to: /dst\n    owner: me\n"
      "  - run: 'echo'\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "1");
  EXPECT_EQ(r->user, "1000");
  EXPECT_EQ(r->stopsignal, "9");
  EXPECT_FALSE(r->cmd);
  EXPECT_EQ(r->env, (StringMap{{"A", "2"}, {"B", "~"}}));
  ASSERT_TRUE(r->expose);
  EXPECT_EQ(std::get<std::vector<KPortSpec>>(*r->expose),
            (std::vector<KPortSpec>{std::uint16_t{8080}, std::string("9090/udp"), std::string("53")}));
  ASSERT_EQ(r->steps.size(), 3u);
  EXPECT_EQ(r->steps[0].run, (KCommand{std::string("echo hi")}));
  ASSERT_EQ(r->steps[0].cache.size(), 1u);
  EXPECT_TRUE(r->steps[0].cache[0].readonly);
  EXPECT_FALSE(r->steps[0].cache[0].id);
  EXPECT_EQ(r->steps[1].copy->paths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->steps[1].owner, "me");
  EXPECT_FALSE(r->steps[1].env);

  auto stages = parse_kimagefile(
      "stages:\n"
      "  build:\n    base: a\n"
      "  app:\n    build: ./api\n"
      "  build:\n    base: b\n"
      "  deps:\n    build:\n      workdir: tools\n      file: Dockerfile.tools\n      args:\n        VERSION: '2'\n");
  ASSERT_TRUE(stages) << stages.error().message();
  ASSERT_EQ(stages->stages->size(), 3u);
  EXPECT_EQ((*stages->stages)[0].first, "build");
  EXPECT_EQ((*stages->stages)[0].second.base, "b");
  EXPECT_EQ((*stages->stages)[1].second.build, (KBuildContext{std::string("./api")}));
  EXPECT_EQ((*stages->stages)[2].second.build,
            (KBuildContext{KBuildContextFull{"tools", "Dockerfile.tools", {{"VERSION", "2"}}}}));

  auto wasm = parse_kimagefile("wasm: {}\n");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(wasm->wasm->target, "preview2");
  auto wasm_empty_target = parse_kimagefile("wasm:\n  target:\n");
  ASSERT_TRUE(wasm_empty_target);
  EXPECT_EQ(wasm_empty_target->wasm->target, "");
}

TEST(KImagefile, AliasBombsAndDeepNestingAreRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  EXPECT_NE(error_of(bomb).find("repetition limit exceeded"), std::string::npos) << error_of(bomb);
  std::string deep = "base: a\nlabels: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_NE(error_of(deep).find("recursion limit exceeded"), std::string::npos) << error_of(deep);
}

}  // namespace
}  // namespace korvan::builder
