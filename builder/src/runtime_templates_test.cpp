#include "builder/src/runtime_templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "builder/src/dockerfile/parser.hpp"
#include "builder/src/dockerfile/translate.hpp"
#include "core/src/process.hpp"
#include "testing/src/support.hpp"

#include <string>
#include <vector>

namespace korvan::builder {
namespace {

TEST(RuntimeTemplatesTest, TableHoldsEightRowsInOrder) {
  auto rows = list_templates();
  ASSERT_EQ(rows.size(), 8u);
  const std::vector<std::string> names = {"node20", "node22", "python312", "python313", "rust", "go", "deno", "bun"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(static_cast<size_t>(rows[i].template_id), i);
    EXPECT_FALSE(rows[i].detect_files.empty());
    // Every canonical name selects its own row.
    EXPECT_EQ(runtime_template_from_name(rows[i].name), rows[i].template_id);
  }
  EXPECT_EQ(rows[2].detect_files.size(), 3u);
  EXPECT_TRUE(std::equal(rows[2].detect_files.begin(), rows[2].detect_files.end(), rows[3].detect_files.begin()));
}

TEST(RuntimeTemplatesTest, NamesAndAliasesSelectTemplates) {
  struct Case {
    std::string name;
    std::optional<RuntimeTemplate> expected;
  };
  const std::vector<Case> cases = {
      {"Node", RuntimeTemplate::Node20},      {"NODE20", RuntimeTemplate::Node20},
      {"NodeJS22", RuntimeTemplate::Node22},  {"Python3.13", RuntimeTemplate::Python313},
      {"python", RuntimeTemplate::Python312}, {"golang", RuntimeTemplate::Go},
      {"RS", RuntimeTemplate::Rust},          {"node 20", std::nullopt},
      {" node20", std::nullopt},              {"node20 ", std::nullopt},
      {"nodejs", std::nullopt},               {"python3", std::nullopt},
      {"python-3.12", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_template_from_name(c.name), c.expected);
  }
}

TEST(RuntimeTemplatesTest, DockerfilesNameTheirBaseImages) {
  EXPECT_NE(runtime_template_dockerfile(RuntimeTemplate::Node22).find("FROM node:22-alpine AS builder"),
            std::string_view::npos);
  EXPECT_EQ(runtime_template_dockerfile(RuntimeTemplate::Node22).find("node:20"), std::string_view::npos);
  EXPECT_NE(runtime_template_dockerfile(RuntimeTemplate::Python313).find("FROM python:3.13-slim\n"),
            std::string_view::npos);
  EXPECT_NE(runtime_template_dockerfile(RuntimeTemplate::Deno).find("FROM denoland/deno:latest"), std::string_view::npos);
}

// Every template parses, with and without build-argument substitution, into
// the stages it promises, and every instruction translates.
TEST(RuntimeTemplatesTest, EveryTemplateParsesAndTranslates) {
  for (const auto& row : list_templates()) {
    SCOPED_TRACE(std::string(row.name));
    for (bool expand : {false, true}) {
      ParseOptions options;
      options.expand_variables = expand;
      auto df = parse_dockerfile(runtime_template_dockerfile(row.template_id), options);
      ASSERT_TRUE(df) << df.error().flat();
      bool deno = row.template_id == RuntimeTemplate::Deno;
      ASSERT_EQ(df->stages.size(), deno ? 1u : 2u);
      if (!deno) {
        EXPECT_EQ(df->stages[0].name, "builder");
        EXPECT_FALSE(df->stages[1].name.has_value());
      }
      bool node = row.template_id == RuntimeTemplate::Node20 || row.template_id == RuntimeTemplate::Node22;
      ASSERT_EQ(df->global_args.size(), node ? 1u : 0u);
      if (node) EXPECT_EQ(debug_text(df->global_args[0]), R"(ArgInstruction { name: "NODE_ENV", default: Some("production") })");
      for (const auto& stage : df->stages) {
        EXPECT_EQ(stage.base_image.kind, ImageRef::Kind::Registry);
        EXPECT_FALSE(stage.instructions.empty());
        StageTranslation translation;
        for (const auto& i : stage.instructions) {
          auto commands = translation.commands("ctr", i);
          ASSERT_TRUE(commands) << debug_text(i) << ": " << commands.error().flat();
        }
      }
    }
  }
}

// The Node templates carry NODE_ENV into the image: substituted from the ARG
// default or the build argument, never left for buildah (which would write
// the variable's own name when the base image does not set it).
TEST(RuntimeTemplatesTest, NodeEnvironmentComesFromTheArgument) {
  for (auto [args, expected] : std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{}, "production"}, {{{"NODE_ENV", "staging"}}, "staging"}}) {
    ParseOptions options;
    options.expand_variables = true;
    options.build_args = args;
    auto df = parse_dockerfile(runtime_template_dockerfile(RuntimeTemplate::Node20), options);
    ASSERT_TRUE(df);
    bool found = false;
    for (const auto& i : df->stages[1].instructions)
      if (i.kind() == InstructionKind::Env) {
        EXPECT_EQ(i.get<InstructionKind::Env>().vars.at("NODE_ENV"), expected);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

// The Rust build step run by a real shell: a failing compiler fails the step;
// after a successful compile, missing release files do not.
TEST(RuntimeTemplatesTest, RustStepFailsWhenTheCompileFails) {
  auto df = parse_dockerfile(runtime_template_dockerfile(RuntimeTemplate::Rust));
  ASSERT_TRUE(df);
  std::string script;
  for (const auto& i : df->stages[0].instructions)
    if (i.kind() == InstructionKind::Run && !i.get<InstructionKind::Run>().mounts.empty())
      script = i.get<InstructionKind::Run>().command.shell_text();
  ASSERT_NE(script.find("cargo build --release"), std::string::npos);
  EXPECT_EQ(df->stages[0].instructions.back().get<InstructionKind::Run>().mounts.size(), 3u);

  for (int cargo_exit : {1, 0}) {
    SCOPED_TRACE(cargo_exit);
    korvan::testing::TempDir dir;
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream cargo(bin / "cargo");
      cargo << "#!/bin/sh\nexit " << cargo_exit << "\n";
    }
    std::filesystem::permissions(bin / "cargo", std::filesystem::perms::owner_all);
    std::ofstream(dir.path() / "Cargo.toml") << "[package]\nname = \"demo\"\n";
    core::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", script};
    opts.cwd = dir.path();
    opts.env = {"PATH=" + bin.string() + ":/usr/bin:/bin"};
    opts.clear_env = true;
    auto out = core::run_process_sync(opts);
    ASSERT_TRUE(out) << out.error().flat();
    EXPECT_EQ(out->status.success(), cargo_exit == 0) << out->describe();
  }
}

}  // namespace
}  // namespace korvan::builder
