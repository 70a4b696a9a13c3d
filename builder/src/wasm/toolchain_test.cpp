#include "builder/src/wasm/toolchain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "builder/src/wasm/error.hpp"
#include "builder/testing/wasm_toolchains.hpp"
#include "core/src/async.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
using wasm_testing::make_tree;
using wasm_testing::Tree;

// One project tree per row; "dir/" entries are directories, other entries
// files with the given content.
TEST(DetectLanguage, ProjectTrees) {
  struct Case {
    std::string name;
    Tree tree;
    std::optional<WasmLanguage> expected;
    std::string error_prefix;  // when no language is expected
  };
  const std::string bad_utf8("name = \"\xff\xfe\"\n", 13);
  const std::vector<Case> cases = {
      {"cargo beats package.json", {{"Cargo.toml", "[package]\nname = \"a\"\n"}, {"package.json", "{}"}},
       WasmLanguage::Rust, ""},
      {"go.mod beats setup.py", {{"go.mod", "module x\n"}, {"setup.py", ""}}, WasmLanguage::Go, ""},
      {"go.mod beats package.json", {{"go.mod", ""}, {"package.json", "{"}}, WasmLanguage::Go, ""},
      {"wit-bindgen in a comment", {{"Cargo.toml", "[package]\n# wit-bindgen later\n"}}, WasmLanguage::RustComponent,
       ""},
      {"component metadata", {{"Cargo.toml", "[package.metadata.component]\npackage = \"x\"\n"}},
       WasmLanguage::RustComponent, ""},
      {"cargo-component-bindings", {{"Cargo.toml", "[dependencies]\ncargo-component-bindings = \"0.6\"\n"}},
       WasmLanguage::RustComponent, ""},
      {"empty cargo-component.toml beside", {{"Cargo.toml", "[package]\n"}, {"cargo-component.toml", ""}},
       WasmLanguage::RustComponent, ""},
      {"letter case matters", {{"Cargo.toml", "# WIT-BINDGEN\n"}}, WasmLanguage::Rust, ""},
      {"Cargo.toml is a directory", {{"Cargo.toml/", ""}}, std::nullopt,
       "Failed to read project configuration: Failed to read Cargo.toml: Is a directory (os error 21)"},
      {"Cargo.toml not UTF-8", {{"Cargo.toml", bad_utf8}}, std::nullopt,
       "Failed to read project configuration: Failed to read Cargo.toml: "},
      {"pyproject", {{"pyproject.toml", ""}, {"package.json", "{"}}, WasmLanguage::Python, ""},
      {"requirements", {{"requirements.txt", ""}}, WasmLanguage::Python, ""},
      {"setup.py", {{"setup.py", ""}, {"main.c", ""}}, WasmLanguage::Python, ""},
      {"asc run directly", {{"package.json", R"({"scripts":{"build":"asc assembly/index.ts"}})"}},
       WasmLanguage::AssemblyScript, ""},
      {"asc through npx", {{"package.json", R"({"scripts":{"build":"npx asc x.ts"}})"}}, WasmLanguage::AssemblyScript,
       ""},
      {"begins with asc", {{"package.json", R"({"scripts":{"art":"ascii-art"}})"}}, WasmLanguage::AssemblyScript, ""},
      {"ends with asc", {{"package.json", R"({"scripts":{"build":"tsc && asc"}})"}}, WasmLanguage::TypeScript, ""},
      {"non-string script skipped", {{"package.json", R"({"scripts":{"x":1,"y":"node asc"}})"}},
       WasmLanguage::TypeScript, ""},
      {"dependency", {{"package.json", R"({"dependencies":{"assemblyscript":"^0.27"}})"}},
       WasmLanguage::AssemblyScript, ""},
      {"dev dependency", {{"package.json", R"({"devDependencies":{"assemblyscript":null}})"}},
       WasmLanguage::AssemblyScript, ""},
      {"dependencies as a list", {{"package.json", R"({"dependencies":["assemblyscript"]})"}},
       WasmLanguage::TypeScript, ""},
      {"JSON list", {{"package.json", "[1,2]"}}, WasmLanguage::TypeScript, ""},
      {"empty object", {{"package.json", "{}"}}, WasmLanguage::TypeScript, ""},
      {"lone brace", {{"package.json", "{"}}, std::nullopt, "Failed to read project configuration: Invalid package.json: "},
      {"build.zig", {{"build.zig", ""}, {"main.c", ""}}, WasmLanguage::Zig, ""},
      {"main.c only", {{"main.c", ""}}, WasmLanguage::C, ""},
      {"Makefile and src/lib.h", {{"Makefile", ""}, {"src/lib.h", ""}}, WasmLanguage::C, ""},
      {"CMakeLists and a.c", {{"CMakeLists.txt", ""}, {"a.c", ""}}, WasmLanguage::C, ""},
      {"subdirectory named lib.c", {{"lib.c/", ""}}, WasmLanguage::C, ""},
      // Names too long for a string's inline buffer, beside others that are not C.
      {"long file names", {{"CMakeLists.txt", ""}, {"a_rather_long_readme_file_name.txt", ""},
                           {"a_rather_long_source_file_name.c", ""}}, WasmLanguage::C, ""},
      {"long names, none C", {{"Makefile", ""}, {"a_rather_long_source_file_name.cc", ""},
                              {"another_long_header_file_name.hpp", ""}}, std::nullopt,
       "Could not detect source language"},
      {"Makefile alone", {{"Makefile", ""}}, std::nullopt, "Could not detect source language in '"},
      {"C two levels down", {{"Makefile", ""}, {"src/sub/x.c", ""}}, std::nullopt, "Could not detect source language"},
      {"not C sources", {{".c", ""}, {"x.C", ""}, {"x.cc", ""}, {"src/y.cpp", ""}}, std::nullopt,
       "Could not detect source language"},
      {"src is a file", {{"src", ""}}, std::nullopt, "Could not detect source language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    make_tree(dir.path(), c.tree);
    auto got = detect_language(dir.path());
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(wasm_language_debug(*got), wasm_language_debug(*c.expected));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
      EXPECT_TRUE(got.error().has(c.error_prefix.starts_with("Could not") ? WasmErrc::LanguageNotDetected
                                                                           : WasmErrc::ProjectConfigError));
    }
  }
}

TEST(DetectLanguage, EmptyDirectoryNamesIt) {
  testing::TempDir dir;
  auto got = detect_language(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Could not detect source language in '" + dir.path().string() + "'");
}

TEST(WasmBuildCommand, ExactArgumentLists) {
  using L = WasmLanguage;
  using T = WasiTarget;
  struct Case {
    L language;
    T target;
    bool optimize;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {L::Rust, T::Preview1, false, {"cargo", "build", "--target", "wasm32-wasip1"}},
      {L::Rust, T::Preview2, true, {"cargo", "build", "--target", "wasm32-wasip2", "--release"}},
      {L::RustComponent, T::Preview1, false, {"cargo", "component", "build"}},
      {L::RustComponent, T::Preview2, true, {"cargo", "component", "build", "--release"}},
      {L::Go, T::Preview1, false, {"tinygo", "build", "-target", "wasip1", "-o", "main.wasm", "."}},
      {L::Go, T::Preview2, true, {"tinygo", "build", "-target", "wasip2", "-o", "main.wasm", "-opt", "2", "."}},
      {L::Python, T::Preview1, true,
       {"componentize-py", "-d", "wit", "-w", "world", "componentize", "app", "-o", "app.wasm"}},
      {L::TypeScript, T::Preview2, false,
       {"npx", "--no-install", "jco", "componentize", "src/index.js", "--wit", "wit", "-o", "dist/component.wasm"}},
      {L::AssemblyScript, T::Preview1, false,
       {"npx", "--no-install", "asc", "assembly/index.ts", "--target", "release", "-o", "build/release.wasm"}},
      {L::AssemblyScript, T::Preview2, true,
       {"npx", "--no-install", "asc", "assembly/index.ts", "--target", "release", "-o", "build/release.wasm",
        "--optimize"}},
      {L::C, T::Preview1, false, {"clang", "--target=wasm32-wasi", "-o", "main.wasm", "src/main.c"}},
      {L::C, T::Preview2, true, {"clang", "--target=wasm32-wasi", "-o", "main.wasm", "-O2", "src/main.c"}},
      {L::Zig, T::Preview2, false, {"zig", "build", "-Dtarget=wasm32-wasi"}},
      {L::Zig, T::Preview1, true, {"zig", "build", "-Dtarget=wasm32-wasi", "-Doptimize=ReleaseFast"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wasm_language_debug(c.language)) + " " + std::string(wasi_target_debug(c.target)) +
                 (c.optimize ? " optimize" : ""));
    EXPECT_EQ(wasm_build_command(c.language, c.target, c.optimize), c.argv);
  }
}

TEST(WasmNames, AcceptedSpellingsAndTexts) {
  struct Case {
    std::string text;
    std::optional<WasmLanguage> language;
  };
  const std::vector<Case> languages = {
      {"rust", WasmLanguage::Rust},          {"Rust-Component", WasmLanguage::RustComponent},
      {"cargo-component", WasmLanguage::RustComponent}, {"TinyGo", WasmLanguage::Go},
      {"go", WasmLanguage::Go},              {"PY", WasmLanguage::Python},
      {"ts", WasmLanguage::TypeScript},      {"as", WasmLanguage::AssemblyScript},
      {"C", WasmLanguage::C},                {"zig", WasmLanguage::Zig},
      {"java", std::nullopt},                {"", std::nullopt},
      {"c++", std::nullopt},
  };
  for (const auto& c : languages) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_wasm_language(c.text), c.language);
  }
  EXPECT_EQ(parse_wasi_target("P1"), WasiTarget::Preview1);
  EXPECT_EQ(parse_wasi_target("WASIP1"), WasiTarget::Preview1);
  EXPECT_EQ(parse_wasi_target("preview2"), WasiTarget::Preview2);
  EXPECT_EQ(parse_wasi_target("wasm32-wasip1"), std::nullopt);

  EXPECT_EQ(wasm_language_display(WasmLanguage::RustComponent), "Rust (cargo-component)");
  EXPECT_EQ(wasm_language_display(WasmLanguage::Go), "Go (TinyGo)");
  EXPECT_EQ(wasm_language_debug(std::optional<WasmLanguage>{}), "None");
  EXPECT_EQ(wasm_language_debug(std::optional<WasmLanguage>{WasmLanguage::Zig}), "Some(Zig)");
  EXPECT_EQ(wasi_target_display(WasiTarget::Preview1), "WASI Preview 1");
  EXPECT_EQ(wasi_target_debug(WasiTarget::Preview2), "Preview2");
}

TEST(CheckTool, RunsTheVersionArgumentAndReportsFailures) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path record = dir / "record";
  wasm_testing::stand_in(bin / "tinygo", record, "");
  wasm_testing::stand_in(bin / "zig", record, "echo 'zig: broken install' >&2; exit 3");
  wasm_testing::stand_in(bin / "cargo", record, "exec /bin/sleep 30");
  testing::write_file(bin / "clang", "#!/bin/sh\n");  // not executable
  ::chmod((bin / "clang").c_str(), 0644);
  WasmToolOptions options;
  // Only the stand-ins: the real clang must not stand in for the broken one.
  options.search_path = bin.string();
  options.check_timeout = std::chrono::milliseconds(300);

  auto ok = core::block_on(check_tool(WasmLanguage::Go, options));
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  auto calls = wasm_testing::read_calls(record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"version"}));
  EXPECT_EQ(calls[0].cwd, fs::canonical(fs::current_path())) << "the check runs in our own directory";

  struct Case {
    WasmLanguage language;
    std::string message;
  };
  const std::vector<Case> cases = {
      {WasmLanguage::Zig, "Build tool 'zig' not found: Command failed: zig: broken install\n"},
      {WasmLanguage::Python,
       "Build tool 'componentize-py' not found: Not found in PATH: No such file or directory (os error 2)"},
      {WasmLanguage::C, "Build tool 'clang' not found: Not found in PATH: Permission denied (os error 13)"},
      {WasmLanguage::RustComponent, "Build tool 'cargo' not found: Command failed: timed out after 300ms and was killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = core::block_on(check_tool(c.language, options));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().has(WasmErrc::ToolNotFound));
  }
}

}  // namespace
}  // namespace korvan::builder
