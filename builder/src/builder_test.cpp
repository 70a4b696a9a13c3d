#include "builder/src/builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "builder/src/error.hpp"
#include "core/src/async.hpp"
#include "observability/testing/log_capture.hpp"
#include "testing/src/buildah_storage.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
using testing::BuildahStorage;
using testing::TempDir;
using testing::write_file;

struct Outcome {
  core::Result<BuiltImage> result = core::Error::make("not run");
  std::vector<BuildEvent> events;
};

ImageBuilder make_builder(const fs::path& context) {
  auto b = core::block_on(ImageBuilder::create(context));
  if (!b) ADD_FAILURE() << b.error().flat();
  return std::move(*b);
}

Outcome run_build(ImageBuilder builder) {
  auto [tx, rx] = build_event_channel();
  Outcome o;
  o.result = core::block_on(ImageBuilder::build(std::move(builder).with_events(std::move(tx))));
  EXPECT_TRUE(rx.is_closed()) << "the builder keeps its sender past the build";
  while (auto e = rx.try_recv()) o.events.push_back(std::move(*e));
  return o;
}

std::string output_text(const std::vector<BuildEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (auto* o = std::get_if<event::Output>(&e)) out += o->line + "\n";
  return out;
}

// Runs `argv` in a fresh container of `image` and returns its standard output.
std::string run_in(BuildahStorage& store, const std::string& image, std::vector<std::string> argv) {
  auto from = store.buildah({"from", image});
  EXPECT_EQ(from.exit_code, 0) << from.err;
  std::string c = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
  std::vector<std::string> args{"run", c, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto r = store.buildah(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  (void)store.buildah({"rm", c});
  return r.out;
}

nlohmann::json inspect(BuildahStorage& store, const std::string& image) {
  auto r = store.buildah({"inspect", "--type", "image", image});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

class BuildahBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(BuildahStorage::available(), "root, buildah and /bin/busybox");
    store_ = std::make_unique<BuildahStorage>();
    base_ = store_->busybox_image();
  }
  std::unique_ptr<BuildahStorage> store_;
  std::string base_;
  TempDir ctx_;
};

TEST_F(BuildahBuild, MultiStageDockerfileBuildsTheImageItDescribes) {
  write_file(ctx_ / "a.txt", "from-context\n");
  write_file(ctx_ / "Dockerfile",
             "ARG BASE=" + base_ + "\n"
             "FROM ${BASE} AS builder\n"
             "ARG GREETING=hello\n"
             "WORKDIR /src\n"
             "COPY a.txt .\n"
             "RUN echo \"$GREETING from builder\" > out.txt && cat a.txt >> out.txt && echo built-it && sleep 0.3\n"
             "FROM " + base_ + "\n"
             "ENV APP_MODE=prod\n"
             "WORKDIR /app\n"
             "COPY --from=builder out.txt /app/out.txt\n"
             "COPY a.txt ./copied.txt\n"
             "USER 1000\n"
             "HEALTHCHECK --interval=30s --timeout=5s --retries=2 CMD [\"/bin/true\"]\n"
             "ENTRYPOINT [\"/bin/sh\", \"-c\"]\n"
             "CMD [\"cat /app/out.txt\"]\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/multi:1").tag("localhost/multi:also").build_args(
      {{"GREETING", "howdy"}}));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  EXPECT_EQ(o.result->tags, (std::vector<std::string>{"localhost/multi:1", "localhost/multi:also"}));
  EXPECT_EQ(o.result->layer_count, 12u);
  EXPECT_NE(output_text(o.events).find("built-it"), std::string::npos);

  // Event order: stage, its instructions, its end; the final result last.
  ASSERT_FALSE(o.events.empty());
  EXPECT_EQ(o.events.front(), (BuildEvent{event::StageStarted{0, std::string("builder"), base_}}));
  EXPECT_EQ(std::get<event::BuildComplete>(o.events.back()).image, o.result->image_id);
  std::size_t instructions = 0;
  for (const auto& e : o.events)
    if (std::holds_alternative<event::InstructionComplete>(e)) ++instructions;
  EXPECT_EQ(instructions, 12u);

  auto cfg = inspect(*store_, "localhost/multi:1");
  const auto& c = cfg["OCIv1"]["config"];
  EXPECT_EQ(c["WorkingDir"], "/app");
  EXPECT_EQ(c["User"], "1000");
  EXPECT_EQ(c["Entrypoint"], nlohmann::json::array({"/bin/sh", "-c"}));
  EXPECT_EQ(c["Cmd"], nlohmann::json::array({"cat /app/out.txt"}));
  EXPECT_NE(c["Env"].dump().find("APP_MODE=prod"), std::string::npos);
  EXPECT_EQ(c["Env"].dump().find("GREETING"), std::string::npos) << "build arguments stay out of the image";
  const auto& hc = cfg["Docker"]["config"]["Healthcheck"];
  EXPECT_EQ(hc["Test"], nlohmann::json::array({"CMD", "/bin/true"}));
  EXPECT_EQ(hc["Retries"], 2);
  EXPECT_EQ(hc["Interval"], 30000000000LL);

  EXPECT_EQ(run_in(*store_, "localhost/multi:also", {"cat", "/app/out.txt", "/app/copied.txt"}),
            "howdy from builder\nfrom-context\nfrom-context\n");
  // Intermediate images and working containers are gone.
  auto images = store_->buildah({"images", "--format", "{{.Name}}"});
  EXPECT_EQ(images.out.find("korvan-build-"), std::string::npos) << images.out;
  auto containers = store_->buildah({"containers", "--quiet"});
  EXPECT_EQ(containers.out, "");
}

TEST_F(BuildahBuild, SourcesOutsideTheContextAreRefused) {
  TempDir outside;
  write_file(outside / "secret", "no\n");
  fs::create_directories(ctx_ / "sub");
  fs::create_symlink(outside / "secret", ctx_ / "sub" / "link");
  const std::vector<std::string> sources = {"../secret", "sub/../../secret", "/etc/passwd", "sub/link"};
  for (const auto& src : sources) {
    SCOPED_TRACE(src);
    write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nCOPY " + src + " /x\n");
    auto o = run_build(make_builder(ctx_.path()));
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().has(Errc::PathEscape)) << o.result.error().flat();
    EXPECT_EQ(o.result.error().message(), "Path escape attempt: '" + src + "' escapes build context");
  }
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

TEST_F(BuildahBuild, FailingRunIsReportedWithItsOutput) {
  write_file(ctx_ / "Dockerfile",
             "FROM " + base_ + "\nRUN echo visible-out; echo visible-err >&2; sleep 0.3; exit 3\nRUN echo never\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/failing:1"));
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().has(Errc::BuildahExecution));
  const std::string msg = o.result.error().message();
  EXPECT_NE(msg.find("(exit code 3): "), std::string::npos) << msg;
  EXPECT_NE(msg.find("visible-err\n"), std::string::npos) << msg;
  EXPECT_NE(output_text(o.events).find("visible-out\n"), std::string::npos);
  ASSERT_FALSE(o.events.empty());
  auto* failed = std::get_if<event::BuildFailed>(&o.events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.find("visible-err"), std::string::npos);
  EXPECT_EQ(output_text(o.events).find("never"), std::string::npos);
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "") << "the stage's container is removed";
}

TEST_F(BuildahBuild, KImagefileBuildsOnANestedImage) {
  write_file(ctx_ / "base" / "Dockerfile", "FROM " + base_ + "\nRUN echo nested-layer > /nested.txt\n");
  write_file(ctx_ / "tools" / "Dockerfile.tools",
             "FROM " + base_ + "\nARG VERSION=1\nRUN echo \"tools $VERSION\" > /tools.txt\n");
  write_file(ctx_ / "KImagefile",
             "stages:\n"
             "  deps:\n"
             "    build:\n"
             "      context: tools\n"
             "      file: Dockerfile.tools\n"
             "      args:\n"
             "        VERSION: '2'\n"
             "  app:\n"
             "    build: base\n"
             "    steps:\n"
             "      - copy: /tools.txt\n"
             "        from: deps\n"
             "        to: /tools.txt\n"
             "      - run: cat /nested.txt /tools.txt; sleep 0.3\n"
             "cmd: [cat, /nested.txt]\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/kimage:1"));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  EXPECT_NE(output_text(o.events).find("nested-layer\ntools 2\n"), std::string::npos) << output_text(o.events);
  EXPECT_EQ(inspect(*store_, "localhost/kimage:1")["OCIv1"]["config"]["Cmd"],
            nlohmann::json::array({"cat", "/nested.txt"}));
  auto images = store_->buildah({"images", "--format", "{{.Name}}:{{.Tag}}"});
  EXPECT_NE(images.out.find("localhost/korvan-build-dep-app:"), std::string::npos) << images.out;
}

// A KImagefile that is a link to nothing is no recipe: the Dockerfile beside
// it is built.
TEST_F(BuildahBuild, ADanglingKImagefileLinkFallsBackToTheDockerfile) {
  write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nLABEL recipe=dockerfile\n");
  fs::create_symlink("/nonexistent/KImagefile", ctx_ / "KImagefile");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/dangling:1"));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  EXPECT_EQ(inspect(*store_, "localhost/dangling:1")["OCIv1"]["config"]["Labels"]["recipe"], "dockerfile");
}

TEST_F(BuildahBuild, NestedBuildsStayInsideTheContextAndNeverLoop) {
  struct Case {
    std::string kimagefile;
    Errc code;
  };
  write_file(ctx_ / "loop" / "KImagefile", "build: ..\n");
  // A directory inside whose default recipe is a link to a file outside.
  TempDir outside;
  write_file(outside / "Dockerfile", "FROM secret-first-line\n");
  fs::create_directories(ctx_ / "linked");
  fs::create_symlink(outside / "Dockerfile", ctx_ / "linked" / "Dockerfile");
  const std::vector<Case> cases = {
      {"build: linked\n", Errc::PathEscape},
      {"build: .\n", Errc::CircularDependency},
      {"build: loop\n", Errc::CircularDependency},
      {"build: ../\n", Errc::PathEscape},
      {"build: /tmp\n", Errc::PathEscape},
      {"build:\n  file: ../../etc/KImagefile\n", Errc::PathEscape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kimagefile);
    write_file(ctx_ / "KImagefile", c.kimagefile);
    auto o = run_build(make_builder(ctx_.path()));
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().has(c.code)) << o.result.error().flat();
    EXPECT_EQ(o.result.error().flat().find("secret-first-line"), std::string::npos);
  }
}

TEST_F(BuildahBuild, NestedStagesNamedWithCapitalsAndBlanksBuild) {
  write_file(ctx_ / "tools" / "Dockerfile", "FROM " + base_ + "\nRUN echo tool > /tool.txt\n");
  write_file(ctx_ / "KImagefile",
             "stages:\n"
             "  Builder:\n"
             "    build: tools\n"
             "  My Tools:\n"
             "    build: ./tools\n"
             "  app:\n"
             "    base: Builder\n"
             "    steps:\n"
             "      - copy: /tool.txt\n"
             "        from: My Tools\n"
             "        to: /copied.txt\n"
             "      - run: cat /tool.txt /copied.txt; sleep 0.3\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/capitals:1"));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  EXPECT_NE(output_text(o.events).find("tool\ntool\n"), std::string::npos) << output_text(o.events);
  // Lower-cased, the blank made a "-", and the stage's position appended
  // to a name that changed.
  auto images = store_->buildah({"images", "--format", "{{.Name}}"});
  EXPECT_NE(images.out.find("localhost/korvan-build-dep-builder-0\n"), std::string::npos) << images.out;
  EXPECT_NE(images.out.find("localhost/korvan-build-dep-my-tools-1\n"), std::string::npos) << images.out;
}

TEST_F(BuildahBuild, InheritedHealthCheckIsKept) {
  write_file(ctx_ / "Dockerfile",
             "FROM " + base_ + " AS checked\n"
             "HEALTHCHECK --interval=7s --retries=4 CMD [\"/bin/true\"]\n"
             "FROM checked AS middle\n"
             "RUN echo middle\n"
             "FROM middle\n"
             "RUN echo final\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/inherited:1"));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  const auto hc = inspect(*store_, "localhost/inherited:1")["Docker"]["config"]["Healthcheck"];
  EXPECT_EQ(hc["Test"], nlohmann::json::array({"CMD", "/bin/true"})) << hc.dump();
  EXPECT_EQ(hc["Interval"], 7000000000LL);
  EXPECT_EQ(hc["Retries"], 4);
}

TEST_F(BuildahBuild, VariablesInEnvLabelAndWorkdirExpandAsADockerfileDefines) {
  // A base image with an environment this Dockerfile does not know.
  auto from = store_->buildah({"from", base_});
  ASSERT_EQ(from.exit_code, 0) << from.err;
  const std::string c = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
  ASSERT_EQ(store_->buildah({"config", "--env", "FROM_IMAGE=img", "--env", "PATH=/usr/bin:/bin", c}).exit_code, 0);
  ASSERT_EQ(store_->buildah({"commit", c, "localhost/env-base:1"}).exit_code, 0);
  (void)store_->buildah({"rm", c});

  struct Row {
    std::string written;   // the value as the Dockerfile writes it
    std::string expected;  // in the image
  };
  const std::vector<Row> rows = {
      {"${GIVEN}", "given-value"},
      {"${UNSET_VAR}", ""},
      {"x$UNSET_VAR-y", "x-y"},
      {"${UNSET_VAR:-fallback}", "fallback"},
      {"${GIVEN:-fallback}", "given-value"},
      {"${GIVEN:+alt}", "alt"},
      {"[${UNSET_VAR:+alt}]", "[]"},
      {"${DEFAULTED}", "dflt"},
      {"${DECLARED_EMPTY:-was-empty}", "was-empty"},
      {"${FROM_ENV}/sub", "env-value/sub"},
      {"${FROM_IMAGE}-tail", "img-tail"},
      {"${FROM_IMAGE:-unset}", "img"},
      {"[${FROM_IMAGE:+set}]", "[set]"},
      {"\\$GIVEN", "$GIVEN"},
      {"'$GIVEN'", "$GIVEN"},
  };
  std::string env_lines, label_lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    env_lines += "ENV V" + std::to_string(i) + "=" + rows[i].written + "\n";
    label_lines += "LABEL l" + std::to_string(i) + "=" + rows[i].written + "\n";
  }
  write_file(ctx_ / "Dockerfile",
             "FROM localhost/env-base:1\n"
             "ARG GIVEN\nARG DEFAULTED=dflt\nARG DECLARED_EMPTY\n"
             "ENV FROM_ENV=env-value\n" +
                 env_lines + label_lines +
                 "ENV PATH=/opt/bin:$PATH\n"
                 "WORKDIR /w/${GIVEN}/${UNSET_VAR:-d}${UNSET_VAR}/$FROM_IMAGE\n");
  auto o = run_build(make_builder(ctx_.path()).tag("localhost/expanded:1").build_args({{"GIVEN", "given-value"}}));
  ASSERT_TRUE(o.result) << o.result.error().flat();
  const auto cfg = inspect(*store_, "localhost/expanded:1")["OCIv1"]["config"];
  std::map<std::string, std::string> env;
  for (const auto& entry : cfg["Env"]) {
    const std::string kv = entry.get<std::string>();
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].written);
    EXPECT_EQ(env["V" + std::to_string(i)], rows[i].expected);
    EXPECT_EQ(cfg["Labels"]["l" + std::to_string(i)], rows[i].expected);
  }
  EXPECT_EQ(env["PATH"], "/opt/bin:/usr/bin:/bin");
  EXPECT_EQ(cfg["WorkingDir"], "/w/given-value/d/img");
}

TEST(ImageBuilder, MissingContextFailsBeforeAnyBuildahSearch) {
  auto b = core::block_on(ImageBuilder::create("/nonexistent/context"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Failed to read build context at '/nonexistent/context': Build context directory not found");
}

TEST(ImageBuilder, TheRecipeReadIsNamedInTheLog) {
  struct Case {
    const char* name;
    bool kimagefile_in_context;
    bool kimagefile_given;
    std::vector<std::string> logged;  // the recipe's lines, with {ctx} for the context
  };
  const std::vector<Case> cases = {
      {"KImagefile in the context", true, false,
       {"DEBUG Found KImagefile in context: {ctx}/KImagefile", "DEBUG Reading KImagefile: {ctx}/KImagefile"}},
      {"KImagefile given", false, true, {"DEBUG Reading KImagefile: {ctx}/given.yml"}},
      {"Dockerfile", false, false, {"DEBUG Reading Dockerfile: {ctx}/Dockerfile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ctx;
    // Unreadable recipes: the build ends right after choosing one.
    if (c.kimagefile_in_context) write_file(ctx / "KImagefile", "stages: [");
    write_file(ctx / "given.yml", "stages: [");
    write_file(ctx / "Dockerfile", "RUN true\n");
    auto b = ImageBuilder::with_executor(ctx.path(), BuildahExecutor("/bin/false"));
    if (c.kimagefile_given) b = std::move(b).kimagefile(ctx / "given.yml");
    obs::testing::LogCapture logs;
    EXPECT_FALSE(run_build(std::move(b)).result);
    std::vector<std::string> recipe;
    for (const auto& m : logs.messages("korvan_builder::builder"))
      if (m.rfind("DEBUG Found", 0) == 0 || m.rfind("DEBUG Reading", 0) == 0) recipe.push_back(m);
    std::vector<std::string> expected;
    for (std::string line : c.logged) {
      line.replace(line.find("{ctx}"), 5, ctx.path().string());
      expected.push_back(line);
    }
    EXPECT_EQ(recipe, expected);
  }
}

TEST(ImageBuilder, TargetSelectsStagesByNameOrIndex) {
  Dockerfile df;
  for (std::size_t i = 0; i < 3; ++i) {
    Stage s;
    s.index = i;
    if (i == 0) s.name = "1";
    if (i == 2) s.name = "final";
    df.stages.push_back(s);
  }
  struct Case {
    std::optional<std::string> target;
    std::size_t count;  // 0: StageNotFound
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3}, {"final", 3}, {"1", 1}, {"+2", 3}, {"0", 1}, {"002", 3},
      {"-1", 0},         {" 1", 0},   {"3", 0}, {"", 0},   {"+", 0},  {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value_or("(none)"));
    auto r = select_target_stages(c.target, df);
    if (c.count == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Stage '" + *c.target + "' not found in Dockerfile");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.count);
    }
  }
}

TEST(ImageBuilder, SettersAccumulateTagsAndMergeArguments) {
  auto b = ImageBuilder::with_executor(".", BuildahExecutor("/nonexistent/buildah"));
  b = std::move(b).tag("a:1");
  b = std::move(b).tag("b:2");
  b = std::move(b).build_args({{"K", "1"}, {"L", "x"}});
  b = std::move(b).build_args({{"K", "2"}});
  b = std::move(b).target("final");
  EXPECT_EQ(b.options().tags, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(b.options().build_args, (std::map<std::string, std::string>{{"K", "2"}, {"L", "x"}}));
  EXPECT_EQ(b.options().target, "final");
  b.options_mut().registry_auth = RegistryAuth{"u", core::Secret("p")};
  b = std::move(b).push();
  EXPECT_TRUE(b.options().push);
  EXPECT_FALSE(b.options().registry_auth) << "push clears the credentials";
}

TEST(ImageBuilder, WorkdirsAreRecordedInNormalForm) {
  struct Case {
    const char* current;
    const char* written;
    const char* recorded;
  };
  const std::vector<Case> cases = {
      {"/", "/tmp/../../../x", "/x"},        // ".." stops at the root
      {"/", "/app/", "/app"},                // no trailing "/"
      {"/", "//srv//app", "/srv/app"},       // one "/" between names
      {"/", "/a/./b/../c", "/a/c"},
      {"/a", "/", "/"},
      {"/app", "sub", "/app/sub"},           // relative: joined to the current one
      {"/app", "./x/./y/", "/app/x/y"},
      {"/a/b", "..", "/a"},
      {"/app", "../../../..", "/"},
      {"/", "rel", "/rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " + " + c.written);
    EXPECT_EQ(join_workdir(c.current, c.written), c.recorded);
  }
}

TEST(ImageBuilder, BuildIdsAreShortHexAndUnique) {
  auto a = generate_build_id();
  auto b = generate_build_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(default_image_name(std::string("x:1")), "x:1");
  EXPECT_EQ(default_image_name(std::nullopt).rfind("korvan-build:", 0), 0u);
}

}  // namespace
}  // namespace korvan::builder
