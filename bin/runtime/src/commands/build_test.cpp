// `korvan build` as a user runs it: the program in a child process against an
// isolated buildah store, plain progress lines on a pipe; the build view on a
// pseudo-terminal (with a stand-in buildah), Ctrl+C cancelling the build; and
// the built image pushed to the local registry and run by `korvan deploy`.

#include "bin/runtime/src/commands/build.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "builder/src/runtime_templates.hpp"
#include "core/src/json_reader.hpp"
#include "testing/src/buildah_storage.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli::build_test {
namespace {

namespace fs = std::filesystem;
using builder::RuntimeTemplate;
using namespace std::chrono_literals;

TEST(BuildCommand, DetectsTheRuntimeFromProjectFiles) {
  struct Case {
    std::vector<std::string> files;
    std::optional<RuntimeTemplate> expected;
  };
  const std::vector<Case> cases = {
      {{"package.json", "deno.lock"}, RuntimeTemplate::Node20},
      {{"package.json", "bun.lockb", "deno.json"}, RuntimeTemplate::Bun},
      {{"package.json", "deno.jsonc"}, RuntimeTemplate::Deno},
      {{"deno.lock"}, RuntimeTemplate::Deno},
      {{"Cargo.toml", "go.mod"}, RuntimeTemplate::Rust},
      {{"Pipfile"}, RuntimeTemplate::Python312},
      {{"go.mod"}, RuntimeTemplate::Go},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string names;
    for (const auto& f : c.files) {
      testing::write_file(dir / f, "");
      names += f + " ";
    }
    SCOPED_TRACE(names);
    EXPECT_EQ(detect_runtime_template(dir.path()), c.expected);
  }
}

TEST(BuildCommand, BuildArgumentsSplitAtTheFirstEquals) {
  std::ostringstream warnings;
  auto args = parse_build_args({"A=B=C", "E=", "=V", "BAD", "K=1", "K=2"}, warnings);
  EXPECT_EQ(args, (std::map<std::string, std::string>{{"A", "B=C"}, {"E", ""}, {"", "V"}, {"K", "2"}}));
  EXPECT_EQ(warnings.str(), "Warning: invalid build-arg 'BAD', expected KEY=VALUE\n");
}

TEST(BuildCommand, UnknownRuntimeNamesTheAvailableOnes) {
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "--runtime", "node18", "."});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Unknown runtime: 'node18'. Available runtimes: node20, node22, python312, "
                       "python313, rust, go, deno, bun"),
            std::string::npos)
      << r.err;
}

TEST(BuildCommand, MissingContextFailsToCreateTheBuilder) {
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "/nonexistent/ctx"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Failed to create image builder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Build context directory not found"), std::string::npos) << r.err;
}

class BuildEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::BuildahStorage::available(), "root, buildah and /bin/busybox");
    store_ = std::make_unique<testing::BuildahStorage>();
    base_ = store_->busybox_image();
    testing::write_file(ctx_ / "marker.txt", "built by korvan\n");
    testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nWORKDIR /app\nCOPY marker.txt .\nRUN echo step-output; sleep 0.3\n");
  }
  std::vector<std::string> env() const {
    auto e = store_->env();
    e.push_back("NO_COLOR=1");
    return e;
  }
  std::unique_ptr<testing::BuildahStorage> store_;
  std::string base_;
  testing::TempDir ctx_;
  testing::TempDir log_dir_;
};

TEST_F(BuildEndToEnd, PlainProgressLinesArePinned) {
  auto r = testing::run_command(
      {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/e2e:1", ctx_.path().string()}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::regex expected(
      "==> Stage 1: unnamed \\(" + base_ + "\\)\n"
      "  -> Workdir\\(\"/app\"\\)\n"
      "  -> Copy\\(CopyInstruction \\{ sources: \\[\"marker.txt\"\\], destination: \".\", [^\n]*\\}\\)\n"
      "  -> Run\\(RunInstruction \\{ command: Shell\\(\"echo step-output; sleep 0.3\"\\)[^\n]*\\}\\)\n"
      "\n"
      "Build complete: ([0-9a-f]{64})\n"
      "\n"
      "Built image: \\1\n"
      "  Tagged: localhost/e2e:1\n"
      "Build time: [0-9]+ms\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;

  auto verbose = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build",
                                       ctx_.path().string()},
                                      env());
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.out.find("\n     step-output\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("\n  Stage 1 complete\n"), std::string::npos) << verbose.out;
  EXPECT_EQ(verbose.out.find("Tagged:"), std::string::npos);
}

TEST_F(BuildEndToEnd, FailingBuildExitsWithItsCause) {
  // The step lingers a moment after writing: buildah stops copying a step's
  // output once the step has exited, and on a loaded machine it can miss a
  // line written just before the exit.
  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN echo broken >&2; sleep 0.3; exit 4\n");
  auto r = testing::run_command({testing::korvan_binary().string(), "build", ctx_.path().string()}, env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("Built image"), std::string::npos);
  EXPECT_NE(r.err.find("Build failed: broken\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Build failed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(exit code 4): broken"), std::string::npos) << r.err;
}

TEST_F(BuildEndToEnd, PushedImageRunsUnderDeploy) {
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(testing::RegistryFixture::available(), "the registry fixture's programs");
  auto registry = testing::RegistryFixture::start();
  store_->allow_insecure_registry(registry->host());
  const std::string image = registry->host() + "/korvan/built:1";
  auto built = testing::run_command(
      {testing::korvan_binary().string(), "build", "--push", "-t", image, ctx_.path().string()}, env());
  ASSERT_EQ(built.exit_code, 0) << built.err << built.out;

  testing::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path spec = dir / "built.korvan.yml";
  testing::write_file(spec, "version: v1\ndeployment: built\napi: {enabled: false}\nservices:\n"
                            "  app:\n    image: {name: \"" + image + "\"}\n"
                            "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                            "    scale: {mode: fixed, replicas: 1}\n");
  std::vector<std::string> deploy_env = {"KORVAN_ROOTFS_DIR=" + (dir / "rootfs").string(),
                                         "KORVAN_BUNDLE_DIR=" + (dir / "bundles").string(),
                                         "KORVAN_CACHE_DIR=" + (dir / "cache").string(),
                                         "KORVAN_VOLUME_DIR=" + (dir / "volumes").string(), "NO_COLOR=1"};
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state.string(), "--host-network", "--no-tui", "deploy", spec.string()},
                                            deploy_env, dir / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  auto listed = testing::run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
  std::string name = listed.out.substr(0, listed.out.find('\n'));
  ASSERT_FALSE(name.empty()) << deploy->log();
  auto cat = testing::run_command({"runc", "--root", (state / "runc").string(), "exec", name, "cat", "/app/marker.txt"});
  EXPECT_EQ(cat.out, "built by korvan\n") << cat.err;
  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  EXPECT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
}

// ---- The image a recipe describes, as buildah's own build makes it ---------

// A JSON value as comparable text: members sorted by name, absent as "-".
std::string json_text(const core::JsonValue* v) {
  if (v == nullptr || v->is_null()) return "-";
  switch (v->kind()) {
    case core::JsonValue::Kind::String: return "\"" + v->as_string() + "\"";
    case core::JsonValue::Kind::Array: {
      std::string out = "[";
      for (const auto& item : v->as_array()) out += (out.size() > 1 ? ", " : "") + json_text(&item);
      return out + "]";
    }
    case core::JsonValue::Kind::Object: {
      std::map<std::string, std::string> members;
      for (const auto& [k, value] : v->as_object()) members[k] = json_text(&value);
      std::string out = "{";
      for (const auto& [k, value] : members) out += (out.size() > 1 ? ", " : "") + k + ": " + value;
      return out + "}";
    }
    default: return v->describe();
  }
}

// The fields of an image's configuration that a recipe decides, as text,
// plus what the image holds at its working directory (the directory's kind
// and owner) and what `probe` prints in it.
std::map<std::string, std::string> image_fields(const testing::BuildahStorage& store, const std::string& image,
                                                const std::string& probe) {
  std::map<std::string, std::string> out;
  auto inspected = store.buildah({"inspect", "--type", "image", image});
  if (inspected.exit_code != 0) {
    out["inspect"] = inspected.err;
    return out;
  }
  auto json = core::json_parse(inspected.out);
  if (!json) {
    out["inspect"] = json.error().message();
    return out;
  }
  const core::JsonValue* docker = json->find("Docker");
  const core::JsonValue* config = docker ? docker->find("config") : nullptr;
  for (const char* field : {"WorkingDir", "Env", "Cmd", "Entrypoint", "Shell", "Healthcheck", "ExposedPorts", "User"})
    out[field] = json_text(config ? config->find(field) : nullptr);
  // Which buildah wrote the image is no part of the recipe.
  std::map<std::string, std::string> labels;
  if (const auto* l = config ? config->find("Labels") : nullptr; l && l->kind() == core::JsonValue::Kind::Object)
    for (const auto& [k, value] : l->as_object())
      if (k != "io.buildah.version") labels[k] = json_text(&value);
  for (const auto& [k, value] : labels) out["Labels"] += k + "=" + value + " ";
  const std::string dir = config && config->find("WorkingDir") && !config->find("WorkingDir")->is_null()
                              ? config->find("WorkingDir")->as_string()
                              : std::string();
  // The probe runs chrooted into the mounted working container: what it
  // reads is the image's files either way, and a `buildah run` costs several
  // seconds on a loaded machine, which a table of rows times four paid until
  // the test ran out of time.
  auto from = store.buildah({"from", "--pull=never", image});
  const std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
  auto mounted = store.buildah({"mount", ctr});
  const std::string root = mounted.out.substr(0, mounted.out.find_last_not_of(" \n") + 1);
  // A container starts in its working directory, made when the image lacks
  // it (as `buildah run` and runc do): the probe sees what a replica would.
  const std::string script = "[ -e \"$1\" ] || mkdir -p \"$1\"; stat -c '%F %u:%g' \"$1\" 2>&1; " + probe;
  if (mounted.exit_code != 0 || root.empty()) {
    out["working directory and probe"] = "buildah mount: " + mounted.err;
  } else {
    auto ran = testing::run_command({"chroot", root, "/bin/sh", "-c", script, "sh", dir.empty() ? "/" : dir});
    out["working directory and probe"] = ran.out + ran.err;
  }
  (void)store.buildah({"rm", ctr});
  return out;
}

TEST_F(BuildEndToEnd, ImageConfigAsBuildahsOwnBuildRecordsIt) {
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  // Bases made here from the busybox fixture (which sets no environment at
  // all): one with an environment, one with a health check, and a stand-in
  // for the Node template's base image that has an "npm".
  auto must = [&](const std::vector<std::string>& args) {
    auto r = store_->buildah(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find_last_not_of(" \n") + 1);
  };
  {
    const std::string c = must({"from", base_});
    must({"config", "--env", "HOME=/home/u", "--env", "VAR=base", "--env", "PATH=/bin:/usr/bin", "--env", "PORT=8443",
          "--workingdir", "/srv", c});
    must({"commit", "-q", c, "localhost/korvan-test-envbase:1"});
    must({"rm", c});
  }
  {
    const std::string c = must({"from", base_});
    must({"config", "--healthcheck", "CMD true", "--healthcheck-interval", "7s", "--healthcheck-timeout", "3s",
          "--healthcheck-retries", "4", "--healthcheck-start-period", "9s", c});
    must({"commit", "-q", "--format", "docker", c, "localhost/korvan-test-checkbase:1"});
    must({"rm", c});
  }
  {
    testing::TempDir npm;
    testing::write_file(npm / "npm", "#!/bin/sh\nmkdir -p node_modules && echo \"npm $*\" > node_modules/.installed\n");
    fs::permissions(npm / "npm", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string c = must({"from", base_});
    must({"copy", c, (npm / "npm").string(), "/usr/bin/npm"});
    must({"commit", "-q", c, "docker.io/library/node:20-alpine"});
    must({"rm", c});
  }
  testing::write_file(ctx_ / "f.txt", "copied\n");
  testing::write_file(ctx_ / "package.json", "{}\n");
  testing::write_file(ctx_ / "index.js", "\n");

  struct Row {
    std::string name;
    std::string dockerfile;             // what buildah bud builds
    std::string kimagefile;             // what korvan builds instead, when not the Dockerfile
    std::vector<std::string> build_args;
    bool docker_format = false;         // a SHELL or health check needs it
    std::string probe = "true";
  };
  const std::string bb = "FROM " + base_ + "\n";
  const std::string node_template(builder::runtime_template_dockerfile(RuntimeTemplate::Node20));
  const std::vector<Row> rows = {
      {"relative WORKDIR with RUN and COPY after it",
       bb + "WORKDIR /app\nWORKDIR sub\nCOPY f.txt .\nRUN pwd > /pwd.txt\n", "", {}, false,
       "cat /app/sub/f.txt /pwd.txt; test -e /sub && echo /sub-exists"},
      {"relative WORKDIR over the base image's", "FROM localhost/korvan-test-envbase:1\nWORKDIR rel\nRUN pwd > /pwd.txt\n",
       "", {}, false, "cat /pwd.txt"},
      {"WORKDIR made even when nothing uses it", bb + "WORKDIR /srv/app\n", "", {}, false, "true"},
      {"KImagefile workdir steps", bb + "WORKDIR /srv\nWORKDIR app\nRUN pwd > /pwd.txt\n",
       "base: " + base_ + "\nworkdir: /srv\nsteps:\n  - workdir: app\n  - run: pwd > /pwd.txt\n", {}, false,
       "cat /pwd.txt"},
      {"WORKDIR $HOME, LABEL and USER from the base image's environment",
       "FROM localhost/korvan-test-envbase:1\nWORKDIR $HOME\nLABEL home=$HOME\nUSER $VAR\n", "", {}, false, "true"},
      {"${VAR:-x} and ${VAR:+x} with VAR from the base image",
       "FROM localhost/korvan-test-envbase:1\nENV X=${VAR:-x} Y=${VAR:+w} Z=${NOPE:-z}\n", "", {}, false, "true"},
      {"base without PATH, ENV in written order", bb + "ENV B=2 A=1 C=3\nENV D=$B$A\n", "", {}, false, "true"},
      {"SHELL then shell-form CMD and ENTRYPOINT",
       bb + "SHELL [\"/bin/sh\", \"-ec\"]\nRUN echo \"$-\" > /flags\nCMD echo hello\nENTRYPOINT echo ep\n", "", {}, true,
       "cat /flags"},
      {"HEALTHCHECK NONE over an inherited one", "FROM localhost/korvan-test-checkbase:1\nHEALTHCHECK NONE\n", "", {},
       true, "true"},
      {"multi-port EXPOSE", bb + "EXPOSE 80/tcp 443/tcp\nEXPOSE 53/udp 8080\n", "", {}, false, "true"},
      {"KImagefile Node runtime", node_template, "runtime: node20\n", {}, false, "cat /app/node_modules/.installed"},
      {"KImagefile Node runtime with a build argument", node_template, "runtime: node20\n",
       {"NODE_ENV=development"}, false, "cat /app/node_modules/.installed"},
      {"EXPOSE of a port only the base image's environment gives",
       "FROM localhost/korvan-test-envbase:1\nEXPOSE $PORT 80\n", "", {}, false, "true"},
  };
  int n = 0;
  std::map<int, std::map<std::string, std::string>> ours_by_row;  // what the checks below read
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    std::error_code ec;
    fs::remove(ctx_ / "KImagefile", ec);
    testing::write_file(ctx_ / "Dockerfile", row.dockerfile);
    const std::string theirs = "localhost/korvan-test-buildah:" + std::to_string(n);
    std::vector<std::string> bud = {"bud", "-q", "--pull=never", "-t", theirs};
    if (row.docker_format) {
      bud.push_back("--format");
      bud.push_back("docker");
    }
    for (const auto& a : row.build_args) {
      bud.push_back("--build-arg");
      bud.push_back(a);
    }
    bud.push_back(ctx_.path().string());
    auto built_by_buildah = store_->buildah(bud);
    ASSERT_EQ(built_by_buildah.exit_code, 0) << built_by_buildah.err;

    if (!row.kimagefile.empty()) testing::write_file(ctx_ / "KImagefile", row.kimagefile);
    const std::string ours = "localhost/korvan-test-korvan:" + std::to_string(n);
    std::vector<std::string> build = {testing::korvan_binary().string(), "build", "--no-tui", "-t", ours};
    for (const auto& a : row.build_args) {
      build.push_back("--build-arg");
      build.push_back(a);
    }
    build.push_back(ctx_.path().string());
    auto built_by_korvan = testing::run_command(build, env());
    ASSERT_EQ(built_by_korvan.exit_code, 0) << built_by_korvan.err;

    const auto expected = image_fields(*store_, theirs, row.probe);
    const auto got = image_fields(*store_, ours, row.probe);
    ours_by_row[n] = got;
    for (const auto& [field, value] : expected) {
      auto it = got.find(field);
      std::string want = value;
      // buildah's docker-format build writes an image without a command as
      // "Cmd": [] (and "Entrypoint": []); the commit of a working container
      // leaves them out. Both mean no command.
      if ((field == "Cmd" || field == "Entrypoint") && want == "[]") want = "-";
      EXPECT_EQ(it == got.end() ? "<missing>" : it->second, want) << field;
    }
  }
  // What the rows must show, beyond agreeing with buildah (read from the
  // rows' own results: each look costs a working container).
  ASSERT_EQ(ours_by_row.size(), rows.size());
  const auto& relative = ours_by_row.at(1);
  EXPECT_EQ(relative.at("WorkingDir"), "\"/app/sub\"");
  EXPECT_EQ(relative.at("working directory and probe"), "directory 0:0\ncopied\n/app/sub\n");
  const auto& node = ours_by_row.at(11);
  EXPECT_NE(node.at("Env").find("\"NODE_ENV=production\""), std::string::npos) << node.at("Env");
  const auto& node_dev = ours_by_row.at(12);
  EXPECT_NE(node_dev.at("Env").find("\"NODE_ENV=development\""), std::string::npos) << node_dev.at("Env");
}

// Links in `dir` that the kernel follows to `to`, through a directory whose
// path is longer than any path may be: "s1/s2/out" climbs back out from
// there, so no resolution that builds the whole path gets to its end.
void make_overlong_link_chain(const fs::path& dir, const fs::path& to) {
  const std::string level(200, 'a');
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += (i ? "/" : "") + level;
  fs::create_directories(dir / deep);
  fs::create_directory_symlink(deep, dir / "s1");
  fs::create_directories(dir / "s1" / deep);
  fs::create_directory_symlink(deep, dir / "s1" / "s2");
  std::string up;
  const auto depth = static_cast<std::size_t>(std::distance(dir.begin(), dir.end()));
  for (std::size_t i = 0; i < depth + 32; ++i) up += "../";
  fs::create_directory_symlink(up + to.relative_path().string(), dir / "s1" / "s2" / "out");
}

// A RUN step's bind mount reads the build context, never the build host:
// an absolute source is the context's own path, and a source that climbs
// out of the context, by "../" or through a link, is refused before any
// step runs; so is one that cannot be resolved at all.
TEST_F(BuildEndToEnd, RunBindMountsStayInsideTheContext) {
  testing::write_file(ctx_ / "etc" / "hostname", "context-hostname\n");
  struct Row {
    std::string name;
    std::string mount;
    std::string expected;  // the file's content, or the error text
  };
  std::error_code ec;
  fs::create_directory_symlink("/etc", ctx_ / "hostetc", ec);
  ASSERT_FALSE(ec) << ec.message();
  testing::TempDir outside;
  testing::write_file(outside / "hostname", "outside-the-context\n");
  make_overlong_link_chain(ctx_.path(), outside.path());
  ASSERT_EQ(testing::read_file(ctx_ / "s1" / "s2" / "out" / "hostname"), "outside-the-context\n");
  const std::vector<Row> rows = {
      {"absolute source is the context's", "source=/etc", "context-hostname\n"},
      {"relative source", "source=etc", "context-hostname\n"},
      {"dot-dot inside the context", "source=etc/../etc", "context-hostname\n"},
      {"dot-dot out of the context", "source=../outside",
       "Path escape attempt: '../outside' escapes build context"},
      {"absolute dot-dot out of the context", "source=/../../etc",
       "Path escape attempt: '/../../etc' escapes build context"},
      {"link out of the context", "source=hostetc", "Path escape attempt: 'hostetc' escapes build context"},
      {"links past the longest path", "source=s1/s2/out",
       "Invalid instruction 'RUN': mount option 'source' cannot be resolved inside the build context: "
       "'s1/s2/out' (File name too long)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN --mount=type=bind," + row.mount +
                                                 ",target=/x cat /x/hostname > /got\n");
    auto r = testing::run_command(
        {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/mounts:1", ctx_.path().string()},
        env());
    if (row.expected.rfind("Path escape", 0) == 0 || row.expected.rfind("Invalid instruction", 0) == 0) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(row.expected), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto from = store_->buildah({"from", "--pull=never", "localhost/mounts:1"});
    const std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
    EXPECT_EQ(store_->buildah({"run", ctr, "--", "cat", "/got"}).out, row.expected);
    (void)store_->buildah({"rm", ctr});
  }
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

// A bind mount `from` a stage reads that stage's image, also through links:
// an absolute link in the image, or one that climbs with "../", is resolved
// inside the image, never on the build host, where the same path holds
// something else; a link to nothing in the image is refused.
TEST_F(BuildEndToEnd, RunBindMountsFromAStageStayInsideItsImage) {
  testing::TempDir host;
  testing::write_file(host / "f", "host-content\n");
  const std::string plant = "FROM " + base_ + " AS plant\n"
                            "RUN mkdir -p " + host.path().string() + " && echo image-content > " +
                            host.path().string() + "/f && ln -s " + host.path().string() +
                            " /abs && ln -s ../../../../../../../../.." + host.path().string() +
                            " /rel && ln -s /nowhere /dangling\n";
  struct Row {
    std::string name;
    std::string source;
    std::string expected;  // the file's content, or the error text
  };
  const std::vector<Row> rows = {
      {"absolute link", "abs", "image-content\n"},
      {"link climbing with ../", "/rel", "image-content\n"},
      {"the path itself", host.path().string(), "image-content\n"},
      {"link to nothing in the image", "dangling",
       "Invalid instruction 'RUN': mount option 'source' cannot be resolved in the image: 'dangling' (No "
       "such file or directory)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_file(ctx_ / "Dockerfile", plant + "FROM " + base_ + "\nRUN --mount=type=bind,from=plant,source=" +
                                                 row.source + ",target=/x cat /x/f > /got\n");
    auto r = testing::run_command(
        {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/from-stage:1", ctx_.path().string()},
        env());
    if (row.expected.rfind("Invalid instruction", 0) == 0) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(row.expected), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto from = store_->buildah({"from", "--pull=never", "localhost/from-stage:1"});
    const std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
    EXPECT_EQ(store_->buildah({"run", ctr, "--", "sh", "-c", "cat /got; sleep 0.3"}).out, row.expected);
    (void)store_->buildah({"rm", ctr});
  }
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
  EXPECT_EQ(testing::read_file(host / "f"), "host-content\n");
}

// A cache mount stays inside buildah's cache directory: an id that is
// absolute or climbs with ".." is refused before any step runs, and a link a
// step leaves in one cache never leads another cache (named by an id or by
// its target) onto the build host. A cache outlives its build: the next
// build with the same id or target finds what the last one left.
TEST_F(BuildEndToEnd, RunCacheMountsStayInsideTheCacheDirectory) {
  testing::TempDir host;
  testing::TempDir tmp;  // buildah keeps its caches under TMPDIR
  testing::write_file(host / "host-file", "host\n");
  auto e = env();
  e.push_back("TMPDIR=" + tmp.path().string());
  auto build = [&](const std::string& dockerfile) {
    testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\n" + dockerfile);
    return testing::run_command(
        {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/caches:1", ctx_.path().string()}, e);
  };
  auto image_file = [&](const std::string& path) {
    auto from = store_->buildah({"from", "--pull=never", "localhost/caches:1"});
    const std::string ctr = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
    auto out = store_->buildah({"run", ctr, "--", "sh", "-c", "cat " + path + "; sleep 0.3"}).out;
    (void)store_->buildah({"rm", ctr});
    return out;
  };

  const std::string climbing = "../../../../../../../../.." + host.path().string();
  for (const std::string& id : {climbing, host.path().string(), std::string("a/../../b")}) {
    SCOPED_TRACE(id);
    auto r = build("RUN --mount=type=cache,id=" + id + ",target=/cc ls /cc > /got\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Invalid instruction 'RUN': mount option 'id' of a cache mount may be neither "
                         "absolute nor hold '..': '" + id + "'"),
              std::string::npos)
        << r.err;
  }

  auto planted = build("RUN --mount=type=cache,id=plant,target=/c ln -s " + host.path().string() + " /c/b\n"
                       "RUN --mount=type=cache,id=plant/b,target=/x ls /x > /by-id\n"
                       "RUN --mount=type=cache,target=/r ln -s " + host.path().string() + " /r/q\n"
                       "RUN --mount=type=cache,target=/r/q ls /r/q > /by-target\n"
                       "RUN --mount=type=cache,id=keep,target=/k echo kept > /k/stamp\n"
                       "RUN --mount=type=cache,target=/t echo kept-too > /t/stamp\n");
  ASSERT_EQ(planted.exit_code, 0) << planted.err;
  EXPECT_EQ(image_file("/by-id"), "");
  EXPECT_EQ(image_file("/by-target"), "");
  EXPECT_EQ(testing::read_file(host / "host-file"), "host\n");

  auto again = build("RUN --mount=type=cache,id=keep,target=/elsewhere cp /elsewhere/stamp /k-stamp\n"
                     "RUN --mount=type=cache,target=/t cp /t/stamp /t-stamp\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(image_file("/k-stamp"), "kept\n");
  EXPECT_EQ(image_file("/t-stamp"), "kept-too\n");
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

// `-k` names the KImagefile as `--kimagefile` does. A duration finer than a
// nanosecond in it is refused with the whole reason instead of being cut off.
TEST_F(BuildEndToEnd, KImagefileNamedWithKAndItsDurationsReadExactly) {
  // Inside the context: a recipe is read from there only.
  const fs::path recipe = ctx_ / "recipe.yml";
  auto build = [&](const std::string& flag, const std::string& interval) {
    testing::write_file(recipe, "base: " + base_ + "\nhealthcheck:\n  cmd: [\"/bin/true\"]\n  interval: " +
                                    interval + "\n");
    return testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", flag, recipe.string(), "-t",
                                 "localhost/kflag:1", ctx_.path().string()},
                                env());
  };
  for (const std::string flag : {"-k", "--kimagefile"}) {
    SCOPED_TRACE(flag);
    auto built = build(flag, "2s");
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.out.find("Workdir"), std::string::npos) << "the Dockerfile was read\n" << built.out;
    auto cfg = store_->buildah({"inspect", "--type", "image", "localhost/kflag:1"});
    EXPECT_NE(cfg.out.find("2000000000"), std::string::npos) << "the interval\n" << cfg.out;
  }
  auto refused = build("-k", "1.5ns");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("KImagefile validation error: invalid healthcheck interval '1.5ns': number is too large "
                             "or cannot be represented without a lack of precision (values below 1ns are not "
                             "supported)"),
            std::string::npos)
      << refused.err;
}

// A recipe is read from the build context only. One that leads out of it
// (a link named KImagefile or Dockerfile, a path given with -f or -k, a
// directory link on the way) is refused by name before anything of it is
// read: here a file only root may read, whose first line would otherwise
// show in the parse error. Links that stay inside the context work.
TEST_F(BuildEndToEnd, RecipeLeadingOutOfTheContextIsRefusedUnread) {
  testing::TempDir outside;
  const std::string first_line = "root-only-first-line:$6$not-for-the-build";
  const fs::path secret = outside / "shadow";
  testing::write_file(secret, first_line + "\nsecond line\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(outside / "recipes");
  testing::write_file(outside / "recipes" / "Dockerfile", first_line + "\n");
  fs::create_directories(ctx_ / "recipes");
  testing::write_file(ctx_ / "recipes" / "Dockerfile.inside",
                      "FROM " + base_ + "\nRUN echo linked-recipe-ran; sleep 0.3\n");
  std::error_code ec;
  fs::remove(ctx_ / "Dockerfile", ec);

  struct Row {
    std::string name;
    std::vector<std::pair<fs::path, fs::path>> links;  // link -> target
    std::vector<std::string> flags;
    fs::path named;  // the path the refusal names; empty: the build succeeds
  };
  const std::vector<Row> rows = {
      {"KImagefile link out", {{ctx_ / "KImagefile", secret}}, {}, ctx_ / "KImagefile"},
      {"Dockerfile link out", {{ctx_ / "Dockerfile", secret}}, {}, ctx_ / "Dockerfile"},
      {"-f outside", {}, {"-f", secret.string()}, secret},
      {"-k outside", {}, {"-k", secret.string()}, secret},
      {"-f through a directory link out", {{ctx_ / "elsewhere", outside / "recipes"}},
       {"-f", (ctx_ / "elsewhere" / "Dockerfile").string()}, ctx_ / "elsewhere" / "Dockerfile"},
      {"Dockerfile link inside", {{ctx_ / "Dockerfile", "recipes/Dockerfile.inside"}}, {}, {}},
      {"-f naming an absolute link inside", {{ctx_ / "Dockerfile.abs", ctx_ / "recipes" / "Dockerfile.inside"}},
       {"-f", (ctx_ / "Dockerfile.abs").string()}, {}},
  };
  auto e = env();
  e.push_back("KORVAN_LOG=trace");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& name : {"KImagefile", "Dockerfile", "elsewhere", "Dockerfile.abs"}) fs::remove(ctx_ / name, ec);
    for (const auto& [link, target] : row.links) fs::create_symlink(target, link);
    std::vector<std::string> argv = {testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    argv.push_back(ctx_.path().string());
    auto r = testing::run_command(argv, e);
    EXPECT_EQ(r.out.find("root-only-first-line"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("root-only-first-line"), std::string::npos) << r.err;
    if (row.named.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("linked-recipe-ran"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: Build failed\n\nCaused by:\n    Path escape attempt: '" + row.named.string() +
                         "' escapes build context\n"),
              std::string::npos)
        << r.err;
    // Refused before any stage started.
    EXPECT_EQ(r.out.find("==> Stage"), std::string::npos) << r.out;
  }
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

// `COPY *` over a context holding a link out of it fails with korvan's own
// refusal naming the link, before buildah is asked to copy; a link that
// stays inside is copied as the file it leads to.
TEST_F(BuildEndToEnd, CopyWildcardMatchingALinkOutIsRefusedByName) {
  testing::TempDir outside;
  testing::write_file(outside / "secret", "outside-the-context\n");
  fs::create_symlink("marker.txt", ctx_ / "inside-link");
  testing::write_file(ctx_ / "Dockerfile",
                      "FROM " + base_ + "\nCOPY * /copied/\nRUN cat /copied/inside-link; sleep 0.3\n");
  auto built = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build", "-t",
                                     "localhost/wildcard:1", ctx_.path().string()},
                                    env());
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_NE(built.out.find("built by korvan"), std::string::npos) << built.out;

  fs::create_symlink(outside / "secret", ctx_ / "escape");
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/wildcard:2",
                                 ctx_.path().string()},
                                env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Build failed\n\nCaused by:\n    Path escape attempt: 'escape' escapes build context\n"),
            std::string::npos)
      << r.err;
  // Not buildah's own refusal, nor anything of the file.
  EXPECT_EQ(r.err.find("copier"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("outside-the-context"), std::string::npos) << r.err;
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

// A failed build leaves none of its intermediate stage images behind, as a
// successful one does not, whether buildah failed a step or korvan refused
// one; nor any working container.
TEST_F(BuildEndToEnd, FailedMultiStageBuildLeavesNoStageImage) {
  const std::string stages = "FROM " + base_ + " AS a\nRUN echo a > /a\nFROM " + base_ +
                             "\nRUN echo unnamed > /u\nFROM " + base_ + " AS b\nCOPY --from=a /a /a\n";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a step fails", "RUN exit 3\n"},
      {"a source is refused", "COPY ../outside /x\n"},
  };
  for (const auto& [name, last] : rows) {
    SCOPED_TRACE(name);
    testing::write_file(ctx_ / "Dockerfile", stages + last);
    auto r =
        testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", ctx_.path().string()}, env());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto images = store_->buildah({"images", "--format", "{{.Name}}:{{.Tag}}"});
    EXPECT_EQ(images.out.find("korvan-build-"), std::string::npos) << images.out;
    EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
  }
}

// A WORKDIR that climbs above the root is recorded as the kernel takes it.
TEST_F(BuildEndToEnd, WorkdirIsRecordedInNormalForm) {
  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nWORKDIR /tmp/../../../x\nRUN pwd > /pwd.txt\n");
  auto r = testing::run_command(
      {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/workdir:1", ctx_.path().string()},
      env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Workdir(\"/tmp/../../../x\")"), std::string::npos) << "progress shows it as written\n" << r.out;
  const auto fields = image_fields(*store_, "localhost/workdir:1", "cat /pwd.txt");
  EXPECT_EQ(fields.at("WorkingDir"), "\"/x\"");
  EXPECT_EQ(fields.at("working directory and probe"), "directory 0:0\n/x\n");
}

// The build's log events sit in its spans: the builder's creation in "new",
// the build in "build", and a step's buildah command in its own span inside
// "build".
TEST_F(BuildEndToEnd, LogEventsOfAStepCarryTheBuildSpan) {
  auto e = env();
  e.push_back("KORVAN_LOG=debug");
  auto r = testing::run_command(
      {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/spans:1", ctx_.path().string()}, e);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The spans of the first event (a JSON line) whose line holds every
  // needle, as "outer/inner", each with the context when it has one.
  auto spans_of = [&](const std::vector<std::string>& needles) {
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
      if (!all) continue;
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.contains("spans")) continue;
      std::string path;
      for (const auto& span : event["spans"]) {
        path += (path.empty() ? "" : "/") + span.value("name", std::string());
        if (span.contains("context")) path += "{" + span.value("context", std::string()) + "}";
      }
      return path;
    }
    ADD_FAILURE() << "no event with " << needles.front() << " in\n" << r.err;
    return std::string();
  };
  const std::string context = "{" + ctx_.path().string() + "}";
  EXPECT_EQ(spans_of({"Created ImageBuilder for context"}), "new" + context);
  EXPECT_EQ(spans_of({"Starting build in context"}), "build" + context);
  EXPECT_EQ(spans_of({"Executing buildah command with streaming output", "echo step-output"}),
            "build" + context + "/execute_streaming");
  EXPECT_EQ(spans_of({"Committed final image"}), "build" + context);
}

// ---- On a terminal, with a stand-in buildah ----------------------------------

// A small /proc file, or nothing when the process has gone meanwhile.
std::string proc_file(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Processes running now (not zombies) whose command line is `argv` (the
// program also given with a directory).
std::vector<pid_t> running_with_cmdline(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_file(it->path() / "cmdline");
    const bool same = text == want || (text.size() > want.size() && text.ends_with(want) &&
                                       text[text.size() - want.size() - 1] == '/');
    if (!same) continue;
    const std::string st = proc_file(it->path() / "stat");
    const auto close = st.rfind(')');
    if (close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z')
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST_F(BuildEndToEnd, SecretBuildArgumentsAreNeverShown) {
  const std::string secret = "s3cr3t-t0ken-value";
  testing::write_file(ctx_ / "Dockerfile",
                      "FROM " + base_ + "\nARG NPM_TOKEN\n"
                      "RUN test ${#NPM_TOKEN} = 18 && echo token-reached-the-step && sleep 0.3\n"
                      "RUN echo failing-step >&2; sleep 0.3; exit 4\n");
  auto e = env();
  e.push_back("KORVAN_LOG=trace");
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build",
                                 "--build-arg", "NPM_TOKEN=" + secret, ctx_.path().string()},
                                e);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("token-reached-the-step"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("(exit code 4): failing-step"), std::string::npos) << r.err;
  // The progress lines, the trace log (commands, spans) and the failing
  // step's error name the argument and hide its value.
  EXPECT_NE(r.out.find("\"NPM_TOKEN=\u2026\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("NPM_TOKEN=\u2026"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Full command: "), std::string::npos) << "no trace log";
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

TEST_F(BuildEndToEnd, RunStepsReadNothingFromTheTerminal) {
  // Standard input is a FIFO opened for reading and writing, so it never
  // ends: a step reading it would wait for ever.
  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN cat; echo cat-ended; sleep 0.3\n");
  const fs::path fifo = log_dir_ / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> e = env();
  e.push_back("KORVAN_LOG=");
  auto p = testing::TestProcess::start({"sh", "-c", "exec \"$0\" build --no-tui --verbose-build \"$1\" <>\"$2\"",
                                        testing::korvan_binary().string(), ctx_.path().string(), fifo.string()},
                                       e, log_dir_ / "cat.log");
  ASSERT_TRUE(testing::wait_until([&] { return !p->running(); }, 300s)) << p->log();
  EXPECT_NE(p->log().find("cat-ended"), std::string::npos) << p->log();
  EXPECT_NE(p->log().find("Built image: "), std::string::npos) << p->log();
}

TEST_F(BuildEndToEnd, InterruptLeavesNoProcessAndNoWorkingContainer) {
  // Both isolations buildah offers: chroot keeps the step in buildah's
  // process group, OCI (runc) gives it a session of its own. Ctrl+C's
  // signal, and the hang-up of a terminal closed under the build.
  int round = 0;
  const std::vector<std::pair<std::string, int>> rounds = {{"chroot", SIGINT}, {"oci", SIGINT}, {"oci", SIGHUP},
                                                           {"chroot", SIGHUP}};
  // buildah's temporary directory of its own: other builds on the machine
  // make and remove theirs under /var/tmp meanwhile, and are none of this
  // test's business.
  testing::TempDir buildah_tmp;
  const std::string tmp_dir = fs::absolute(buildah_tmp.path()).lexically_normal().string();
  const auto text_of = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const auto& [isolation, signo] : rounds) {
    SCOPED_TRACE(isolation + " " + std::to_string(signo));
    const std::string seconds = std::to_string(3000 + (::getpid() * 2 + round++) % 6000);
    testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN echo step-started; sleep " + seconds + "\n");
    std::vector<std::string> e;
    for (const auto& kv : env())
      if (kv.rfind("BUILDAH_ISOLATION=", 0) != 0) e.push_back(kv);
    e.push_back("BUILDAH_ISOLATION=" + isolation);
    e.push_back("KORVAN_LOG=");
    e.push_back("TMPDIR=" + tmp_dir);
    // A network namespace of its own, for what the OCI runtime sets up.
    auto p = testing::TestProcess::start({"unshare", "--net", "--", testing::korvan_binary().string(), "build",
                                          "--no-tui", "--verbose-build", ctx_.path().string()},
                                         e, log_dir_ / ("cancel-" + std::to_string(round) + ".log"));
    const std::vector<std::string> sleeper = {"sleep", seconds};
    const auto runtime_states = [] {
      std::set<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it("/run/runc", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
      return names;
    };
    const auto states_before = runtime_states();
    ASSERT_TRUE(testing::wait_until([&] { return !running_with_cmdline(sleeper).empty() || !p->running(); }, 300s))
        << p->log();
    ASSERT_TRUE(p->running()) << p->log();
    ::kill(p->pid(), signo);
    const bool ended = testing::wait_until([&] { return !p->running(); }, 120s);
    const auto left = running_with_cmdline(sleeper);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended) << p->log();
    EXPECT_NE(p->log().find("Build cancelled"), std::string::npos) << p->log();
    EXPECT_TRUE(left.empty()) << "the step's process outlived the build";
    EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "") << "a working container outlived the build";
    // Nor a mount of the store (a working container's root, a step's).
    const std::string mounts = testing::read_file("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(store_->dir().string()), std::string::npos) << mounts;
    // Nor buildah's run directory for the step (buildah removes it when asked
    // to stop; a killed buildah leaves it), in this test's own directory.
    std::error_code ec;
    for (fs::directory_iterator it(tmp_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind("buildah", 0) != 0) continue;
      if (text_of(it->path() / "config.json").find("sleep " + seconds + "\"") == std::string::npos) continue;
      ADD_FAILURE() << "buildah's run directory left: " << it->path();
      std::error_code removed;
      fs::remove_all(it->path(), removed);
    }
    // Nor the OCI runtime's record of the step's container (state, cgroups):
    // one of this run's, whose bundle lies in this test's directory.
    for (const auto& name : runtime_states())
      if (!states_before.count(name) && name.rfind("buildah-", 0) == 0 &&
          text_of(fs::path("/run/runc") / name / "state.json").find(tmp_dir) != std::string::npos) {
        ADD_FAILURE() << "runc state left: " << name;
        (void)testing::run_command({"runc", "delete", "--force", name});
      }
  }
}

TEST_F(BuildEndToEnd, NextBuildRemovesWhatAKilledOneLeft) {
  const std::string seconds = std::to_string(3000 + (::getpid() * 2 + 7) % 6000);
  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN echo step-started; sleep " + seconds + "\n");
  std::vector<std::string> e = env();
  e.push_back("KORVAN_LOG=");
  auto p = testing::TestProcess::start(
      {testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build", ctx_.path().string()}, e,
      log_dir_ / "killed.log");
  const std::vector<std::string> sleeper = {"sleep", seconds};
  ASSERT_TRUE(testing::wait_until([&] { return !running_with_cmdline(sleeper).empty() || !p->running(); }, 300s))
      << p->log();
  ::kill(p->pid(), SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return !p->running(); }, 60s));
  // The orphaned build tool and its step are no business of the next build.
  for (pid_t pid : running_with_cmdline(sleeper)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return running_with_cmdline(sleeper).empty(); }, 30s));
  ASSERT_NE(store_->buildah({"containers", "--quiet"}).out, "") << "the killed build left no container";

  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN echo quick\n");
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", ctx_.path().string()}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(store_->buildah({"containers", "--quiet"}).out, "");
}

// A home directory whose ".korvan/bin/buildah" (the first place looked at)
// is a stand-in: it answers its version, names a container for "from", runs
// the command line after "--" for "run", prints an id for "commit" and
// succeeds silently otherwise.
struct StandInBuildah {
  testing::TempDir home;
  testing::TempDir ctx;
  fs::path pid_file = home / "sleeper.pid";

  explicit StandInBuildah(const std::string& run_text) {
    const fs::path bin = home / ".korvan" / "bin";
    fs::create_directories(bin);
    testing::write_file(bin / "buildah",
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  --version) echo 'buildah version 1.33.0 (image-spec 1.1.0, runtime-spec 1.1.0)' ;;\n"
                        "  from) echo \"$3\" ;;\n"
                        "  run) shift; while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\" ;;\n"
                        "  commit) echo sha256:0123456789ab ;;\n"
                        "esac\n");
    fs::permissions(bin / "buildah", fs::perms::owner_all);
    std::string text = run_text;
    for (auto at = text.find("PIDFILE"); at != std::string::npos; at = text.find("PIDFILE"))
      text.replace(at, 7, pid_file.string());
    testing::write_file(ctx / "Dockerfile", "FROM scratch\nRUN " + text + "\n");
  }
  std::optional<pid_t> sleeper() const {
    std::ifstream in(pid_file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
};

struct Session {
  int exit_code = -1;
  std::string out;
};

// Runs the program on a new pseudo-terminal; each time the output first
// contains a step's text, the step's bytes are typed. Gives up (killing the
// program) after 30 s.
Session korvan_interactive(std::vector<std::string> args, const fs::path& home,
                           std::vector<std::pair<std::string, std::string>> steps) {
  args.insert(args.begin(), testing::korvan_binary().string());
  std::vector<std::string> envs = {"KORVAN_LOG=", "TERM=xterm", "HOME=" + home.string(), "NO_COLOR=1"};
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (v.rfind("KORVAN_LOG=", 0) != 0 && v.rfind("TERM=", 0) != 0 && v.rfind("HOME=", 0) != 0 &&
        v.rfind("NO_COLOR=", 0) != 0)
      envs.push_back(v);
  }
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  Session s;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return s;
  if (pid == 0) {
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  std::size_t next = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    s.out.append(buf, static_cast<std::size_t>(n));
    if (next < steps.size() && s.out.find(steps[next].first) != std::string::npos) {
      const std::string& keys = steps[next].second;
      EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      ++next;
    }
  }
  // The terminal closes a moment before the program has exited.
  int status = 0;
  const bool ended = testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ADD_FAILURE() << "the program did not end\n" << s.out;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class BuildOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the korvan binary");
    KORVAN_REQUIRE(testing::is_root(), "root (a stand-in buildah in the home directory must be root's own)");
  }
};

TEST_F(BuildOnTerminal, CtrlCInTheViewCancelsTheBuildAndItsToolsGroup) {
  StandInBuildah fake("sleep 60 & echo $! > PIDFILE; echo com''piling; wait");
  const Session s = korvan_interactive({"build", fake.ctx.path().string()}, fake.home.path(),
                                       {{"compiling", "\x03"}});
  EXPECT_EQ(s.exit_code, 1) << s.out;
  EXPECT_NE(s.out.find("\x1b[?1049h"), std::string::npos) << "no full-screen view";
  EXPECT_NE(s.out.find("Build Progress"), std::string::npos);
  // The terminal is given back before the error is printed.
  const auto left = s.out.rfind("\x1b[?1049l");
  const auto error = s.out.find("Build cancelled");
  ASSERT_NE(left, std::string::npos);
  ASSERT_NE(error, std::string::npos) << s.out;
  EXPECT_LT(left, error);
  const auto sleeper = fake.sleeper();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(testing::wait_until([&] { return !is_running(*sleeper); }, 5s)) << "the build tool's group survived";
  if (is_running(*sleeper)) ::kill(*sleeper, SIGKILL);
}

TEST_F(BuildOnTerminal, PlainOutputWhenAskedForOnATerminal) {
  StandInBuildah fake("echo compiling");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "--no-tui", fake.ctx.path().string()},
        std::vector<std::string>{"--no-tui", "build", fake.ctx.path().string()}}) {
    SCOPED_TRACE(args[0]);
    const Session s = korvan_interactive(args, fake.home.path(), {});
    EXPECT_EQ(s.exit_code, 0) << s.out;
    EXPECT_EQ(s.out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(s.out.find("==> Stage 1: unnamed (scratch)\r\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("Built image: sha256:0123456789ab"), std::string::npos) << s.out;
  }
}

TEST_F(BuildOnTerminal, PlainRunsAreCancelledByTheInterruptSignal) {
  StandInBuildah fake("sleep 60 & echo $! > PIDFILE; echo com''piling; wait");
  // The terminal's own Ctrl+C: the line discipline sends SIGINT to the
  // foreground process group, which the build tool is not part of.
  const Session s = korvan_interactive({"build", "--no-tui", "--verbose-build", fake.ctx.path().string()},
                                       fake.home.path(), {{"compiling", "\x03"}});
  EXPECT_EQ(s.exit_code, 1) << s.out;
  EXPECT_NE(s.out.find("Build cancelled"), std::string::npos) << s.out;
  const auto sleeper = fake.sleeper();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(testing::wait_until([&] { return !is_running(*sleeper); }, 5s)) << "the build tool's group survived";
  if (is_running(*sleeper)) ::kill(*sleeper, SIGKILL);
}

// buildah without root needs subordinate ids for the user; the check reads
// the two files by user name or number and wants a range that is not empty.
TEST(BuildPrivileges, OtherUsersNeedSubordinateIds) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    unsigned euid;
    std::string subuid, subgid;  // file contents; "-": no file
    bool ok;
  };
  const Case cases[] = {
      {"root needs nothing", 0, "-", "-", true},
      {"no files", 65534, "-", "-", false},
      {"ranges by name", 65534, "nobody:100000:65536\n", "nobody:100000:65536\n", true},
      {"ranges by number", 65534, "65534:100000:65536\n", "65534:100000:65536\n", true},
      {"user ids only", 65534, "nobody:100000:65536\n", "other:100000:65536\n", false},
      {"an empty range", 65534, "nobody:100000:0\n", "nobody:100000:0\n", false},
      {"someone else's", 65534, "other:1:9\nnobodyx:1:9\n", "other:1:9\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto subuid = dir / (std::string(c.name) + ".subuid");
    const auto subgid = dir / (std::string(c.name) + ".subgid");
    if (c.subuid != "-") testing::write_file(subuid, c.subuid);
    if (c.subgid != "-") testing::write_file(subgid, c.subgid);
    auto checked = check_build_privileges(c.euid, subuid, subgid);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "korvan build needs root here: buildah without root needs subordinate user and group ids for user "
                "'nobody' in " + subuid.string() + " and " + subgid.string() +
                    ". Run it as root (for example with sudo), or give the user id ranges there (usermod "
                    "--add-subuids 100000-165535 --add-subgids 100000-165535 nobody).");
    }
  }
}

}  // namespace
}  // namespace korvan::cli::build_test
