#include "builder/src/runtime_templates.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvan::builder
