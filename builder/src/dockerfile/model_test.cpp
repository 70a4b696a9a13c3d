#include "builder/src/dockerfile/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/src/error.hpp"

namespace korvan::builder {
namespace {

TEST(DockerfileModelTest, ImageRefParseAndReferenceText) {
  struct Case {
    std::string text;
    std::string debug;
    std::string reference;
  };
  const std::vector<Case> cases = {
      {"  SCRATCH ", "Scratch", "scratch"},
      {"scratchy", R"(Registry { image: "scratchy", tag: None, digest: None })", "scratchy"},
      {"nginx:1.25", R"(Registry { image: "nginx", tag: Some("1.25"), digest: None })", "nginx:1.25"},
      {"img:", R"(Registry { image: "img", tag: Some(""), digest: None })", "img:"},
      {"localhost:5000/app", R"(Registry { image: "localhost:5000/app", tag: None, digest: None })", "localhost:5000/app"},
      {"localhost:5000/app:2.0", R"(Registry { image: "localhost:5000/app", tag: Some("2.0"), digest: None })", "localhost:5000/app:2.0"},
      {"app:1@sha256:ab", R"(Registry { image: "app:1", tag: None, digest: Some("sha256:ab") })", "app:1@sha256:ab"},
      {"a@b@c", R"(Registry { image: "a@b", tag: None, digest: Some("c") })", "a@b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ImageRef r = ImageRef::parse(c.text);
    EXPECT_EQ(debug_text(r), c.debug);
    EXPECT_EQ(r.reference_text(), c.reference);
  }
  EXPECT_EQ(ImageRef::stage("build").reference_text(), "build");
}

TEST(DockerfileModelTest, QualifyAddsTheDefaultRegistryOnlyToShortNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nginx", "docker.io/library/nginx"},
      {"team/app:1@sha256:ab", "docker.io/team/app:1@sha256:ab"},
      {"localhost/app", "localhost/app"},
      {"registry.example.com/app", "registry.example.com/app"},
      {"host:5000/app", "host:5000/app"},
      {"my.host", "my.host"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ImageRef::parse(in).qualify().reference_text(), out);
  }
  EXPECT_EQ(ImageRef::stage("x").qualify(), ImageRef::stage("x"));
  EXPECT_EQ(ImageRef::scratch().qualify(), ImageRef::scratch());
}

TEST(DockerfileModelTest, MountArguments) {
  const std::vector<std::pair<RunMount, std::string>> cases = {
      {BindMount{"/src", "/out", "builder", true}, "type=bind,target=/src,source=/out,from=builder,ro"},
      {BindMount{"/src", std::nullopt, std::nullopt, false}, "type=bind,target=/src"},
      {CacheMount{"/root/.cache", std::nullopt, CacheSharing::Locked, false}, "type=cache,target=/root/.cache"},
      {CacheMount{"/c", "pip", CacheSharing::Shared, true}, "type=cache,target=/c,id=pip,sharing=shared,ro"},
      {CacheMount{"/c", std::nullopt, CacheSharing::Private, false}, "type=cache,target=/c,sharing=private"},
      {TmpfsMount{"/t", 1024}, "type=tmpfs,target=/t,tmpfs-size=1024"},
      {SecretMount{"", "tok", false}, "type=secret,id=tok"},
      {SecretMount{"/run/s", "tok", true}, "type=secret,id=tok,target=/run/s,required"},
      {SshMount{"", std::nullopt, false}, "type=ssh"},
      {SshMount{"/s", "default", true}, "type=ssh,id=default,target=/s,required"},
  };
  for (const auto& [mount, arg] : cases) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(to_mount_arg(mount), arg);
  }
}

TEST(DockerfileModelTest, DebugTexts) {
  HealthCheck check;
  check.command = ShellOrExec::shell("true");
  check.interval = core::Duration::from_secs(30);
  const std::vector<std::pair<Instruction, std::string>> cases = {
      {Instruction::expose({8080, ExposeProtocol::Tcp}), "Expose(ExposeInstruction { port: 8080, protocol: Tcp })"},
      {Instruction::healthcheck({}), "Healthcheck(None)"},
      {Instruction::healthcheck({check}),
       R"(Healthcheck(Check { command: Shell("true"), interval: Some(30s), timeout: None, start_period: None, start_interval: None, retries: None }))"},
      {Instruction::workdir("/app"), R"(Workdir("/app"))"},
      {Instruction::user("a\tb\r\n\\\"'\x01\x7f" "\xcc\x81" "\xe2\x80\x8b" "\xc3\xa9" + std::string(1, '\0')),
       R"(User("a\tb\r\n\\\"'\u{1}\u{7f}\u{301}\u{200b}é\0"))"},
      {Instruction::label({}), "Label({})"},
      {Instruction::volume({}), "Volume([])"},
      {Instruction::onbuild(Instruction::run({ShellOrExec::exec({"x"}), {}, NetworkMode::Host, SecurityMode::Sandbox, {}})),
       R"(Onbuild(Run(RunInstruction { command: Exec(["x"]), mounts: [], network: Some(Host), security: Some(Sandbox) })))"},
      {Instruction::arg({"A", std::nullopt}), R"(Arg(ArgInstruction { name: "A", default: None }))"},
  };
  for (const auto& [instruction, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(instruction_debug_text(instruction), text);
  }
  // Copies are deep and compare equal.
  Instruction nested = Instruction::onbuild(Instruction::workdir("/x"));
  Instruction copy = nested;
  EXPECT_EQ(copy, nested);
  EXPECT_EQ(debug_text(CacheMount{"/root/.cache", "pip", CacheSharing::Shared, false}),
            R"(Cache { target: "/root/.cache", id: Some("pip"), sharing: Shared, readonly: false })");
}

TEST(DockerfileModelTest, ExposeArgument) {
  struct Case {
    std::string arg;
    std::optional<ExposeInstruction> expected;
  };
  const std::vector<Case> cases = {
      {"8080/UDP", ExposeInstruction{8080, ExposeProtocol::Udp}}, {"8080/tcp", ExposeInstruction{8080, ExposeProtocol::Tcp}},
      {"8080/sctp", ExposeInstruction{8080, ExposeProtocol::Tcp}}, {"8080", ExposeInstruction{8080, ExposeProtocol::Tcp}},
      {" 80 /udp", ExposeInstruction{80, ExposeProtocol::Udp}},    {"53/udp ", ExposeInstruction{53, ExposeProtocol::Tcp}},
      {"0", ExposeInstruction{0, ExposeProtocol::Tcp}},            {"+80", ExposeInstruction{80, ExposeProtocol::Tcp}},
      {"65535", ExposeInstruction{65535, ExposeProtocol::Tcp}},    {"65536", std::nullopt},
      {"70000", std::nullopt},                                     {"80 443", std::nullopt},
      {"", std::nullopt},                                          {"+", std::nullopt},
      {"-1", std::nullopt},                                        {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = ExposeInstruction::from_argument(c.arg);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().has(Errc::InvalidInstruction));
      std::string port = c.arg.substr(0, c.arg.find('/'));
      EXPECT_EQ(r.error().message(), "Invalid instruction 'EXPOSE': Invalid port number: " + port);
    }
  }
}

TEST(DockerfileModelTest, VolumeArgument) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["/data", "/logs"])", {"/data", "/logs"}},
      {"/data /logs", {"/data", "/logs"}},
      {"[/data", {"[/data"}},
      {R"( ["/a", 1])", {R"( ["/a", 1])"}},
      {"", {}},
  };
  for (const auto& [arg, paths] : cases) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(parse_volume_argument(arg), paths);
  }
}

TEST(DockerfileModelTest, StageIdentifiersAndImageNames) {
  Stage unnamed;
  unnamed.index = 2;
  EXPECT_EQ(unnamed.identifier(), "2");
  EXPECT_EQ(stage_image_name("0123456789ab", unnamed), "korvan-build-0123456789ab-stage-2");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build", "korvan-build-0123456789ab-stage-build"},
      {"42", "korvan-build-0123456789ab-stage-42"},
      {"Build", "korvan-build-0123456789ab-stage-build-3"},
      {"my_stage.v2", "korvan-build-0123456789ab-stage-my-stage-v2-3"},
      {"--x--", "korvan-build-0123456789ab-stage-x-3"},
      {"ÜBER", "korvan-build-0123456789ab-stage-ber-3"},
      {"$$$", "korvan-build-0123456789ab-stage-3"},
  };
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    Stage s;
    s.index = 3;
    s.name = name;
    EXPECT_EQ(s.identifier(), name);
    EXPECT_EQ(stage_image_name("0123456789ab", s), image);
  }
}

TEST(BuildErrorTest, DisplayTexts) {
  const std::vector<std::string> two = {"a", "b\"c"};
  const std::vector<std::pair<core::Error, std::string>> cases = {
      {build_error::dockerfile_parse("bad", 3), "Dockerfile parse error at line 3: bad"},
      {build_error::path_escape("/a/../b"), "Path escape attempt: '/a/../b' escapes build context"},
      {build_error::file_ignored("x"), "File 'x' is ignored by .dockerignore"},
      {build_error::stage_not_found("build"), "Stage 'build' not found in Dockerfile"},
      {build_error::run_failed("make", -1), "RUN command failed with exit code -1: make"},
      {build_error::buildah_execution("buildah rm c", -1, "oops\n"), "Buildah execution failed: buildah rm c (exit code -1): oops\n"},
      {build_error::context_too_large(10, 5), "Build context too large: 10 bytes (max: 5 bytes)"},
      {build_error::circular_dependency({}), "Circular dependency detected in multi-stage build: []"},
      {build_error::circular_dependency(two), R"(Circular dependency detected in multi-stage build: ["a", "b\"c"])"},
      {build_error::variable_expansion("x"), "Variable expansion failed: x"},
      {build_error::buildah_not_found("missing"), "Buildah not found: missing"},
      {build_error::pipeline_error("p"), "Pipeline error: p"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(err.code().category(), builder_category());
  }
  core::Error io = core::Error::from_errno(2);
  core::Error read = build_error::context_read("/ctx", io);
  EXPECT_EQ(read.message(), "Failed to read build context at '/ctx': " + io.message());
  EXPECT_TRUE(read.has(Errc::ContextRead));
  // The I/O error stays in the chain (its code is found) and is shown once,
  // in the text that already ends with it.
  EXPECT_TRUE(read.has(std::error_code(2, std::system_category())));
  EXPECT_TRUE(read.causes().empty());
  EXPECT_EQ(read.flat(), read.message());
  EXPECT_EQ(build_error::io(io).message(), "IO error: " + io.message());
}

}  // namespace
}  // namespace korvan::builder
