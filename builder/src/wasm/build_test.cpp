#include "builder/src/wasm/build.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "builder/src/wasm/error.hpp"
#include "builder/testing/wasm_toolchains.hpp"
#include "core/src/async.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using wasm_testing::make_tree;
using wasm_testing::Tree;

bool have_wasi_c() {
  return testing::have_program("clang") && testing::have_program("wasm-ld") &&
         fs::exists("/usr/include/wasm32-wasi/stdio.h");
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once `pid` is gone or only a zombie waiting for its reaper.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(BuildWasm, RealCProjectBuildsAModule) {
  KORVAN_REQUIRE(have_wasi_c(), "clang, wasm-ld and wasi-libc (scripts/install-deps)");
  testing::TempDir dir;
  make_tree(dir.path(), {{"src/main.c", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n"},
                         {"Makefile", "all:\n"}});
  WasmBuildConfig config;
  config.optimize = true;
  auto built = core::block_on(build_wasm(dir.path(), config));
  ASSERT_TRUE(built.has_value()) << built.error().flat();
  EXPECT_EQ(built->wasm_path, dir.path() / "main.wasm");
  EXPECT_EQ(built->language, WasmLanguage::C);
  EXPECT_EQ(built->target, WasiTarget::Preview2);
  EXPECT_EQ(built->size, fs::file_size(dir.path() / "main.wasm"));
  const std::string bytes = read_bytes(built->wasm_path);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0asm\x01\0\0\0", 8));

  // Copied out: the result names the copy, exactly as configured.
  config.output = dir.path() / "out.wasm";
  config.language = WasmLanguage::C;
  built = core::block_on(build_wasm(dir.path(), config));
  ASSERT_TRUE(built.has_value()) << built.error().flat();
  EXPECT_EQ(built->wasm_path, dir.path() / "out.wasm");
  EXPECT_EQ(read_bytes(dir.path() / "out.wasm"), read_bytes(dir.path() / "main.wasm"));
  EXPECT_EQ(fs::status(dir.path() / "out.wasm").permissions(), fs::status(dir.path() / "main.wasm").permissions());
}

// Each toolchain absent here, through a stand-in that records its calls and
// writes what the real tool would: the presence check runs in our own
// directory, the build in the project's, and the lookup finds the file.
TEST(BuildWasm, StandInToolchains) {
  using L = WasmLanguage;
  using T = WasiTarget;
  struct Case {
    std::string name;
    L language;
    T target;
    bool optimize;
    Tree project;
    std::string tool;
    std::vector<std::string> writes;
    std::string version_arg;
    std::vector<std::string> build_args;
    std::string found;  // relative to the project
  };
  const std::vector<Case> cases = {
      {"rust, underscored name", L::Rust, T::Preview2, true, {{"Cargo.toml", "[package]\nname = \"my-app\"\n"}},
       "cargo", {"target/wasm32-wasip2/release/my_app.wasm"}, "--version",
       {"build", "--target", "wasm32-wasip2", "--release"}, "target/wasm32-wasip2/release/my_app.wasm"},
      {"rust, no name line", L::Rust, T::Preview1, false, {{"Cargo.toml", "[workspace]\n"}}, "cargo",
       {"target/wasm32-wasip1/debug/deps/dep-1234.wasm", "target/wasm32-wasip1/debug/tool.wasm"}, "--version",
       {"build", "--target", "wasm32-wasip1"}, "target/wasm32-wasip1/debug/tool.wasm"},
      {"component, preview 1 directory first", L::RustComponent, T::Preview2, false,
       {{"Cargo.toml", "[package]\nname = \"comp\"\n[package.metadata.component]\n"}}, "cargo",
       {"target/wasm32-wasip2/debug/comp.wasm", "target/wasm32-wasip1/debug/comp.wasm"}, "--version",
       {"component", "build"}, "target/wasm32-wasip1/debug/comp.wasm"},
      {"tinygo", L::Go, T::Preview2, true, {{"go.mod", "module x\n"}}, "tinygo", {"main.wasm"}, "version",
       {"build", "-target", "wasip2", "-o", "main.wasm", "-opt", "2", "."}, "main.wasm"},
      {"componentize-py", L::Python, T::Preview1, false, {{"pyproject.toml", ""}}, "componentize-py", {"app.wasm"},
       "--version", {"-d", "wit", "-w", "world", "componentize", "app", "-o", "app.wasm"}, "app.wasm"},
      {"jco", L::TypeScript, T::Preview2, false, {{"package.json", "{}"}}, "npx", {"dist/component.wasm"}, "--version",
       {"--no-install", "jco", "componentize", "src/index.js", "--wit", "wit", "-o", "dist/component.wasm"},
       "dist/component.wasm"},
      {"asc, debug still release.wasm", L::AssemblyScript, T::Preview1, false,
       {{"package.json", R"({"devDependencies":{"assemblyscript":"1"}})"}}, "npx",
       {"build/debug.wasm", "build/release.wasm"}, "--version",
       {"--no-install", "asc", "assembly/index.ts", "--target", "release", "-o", "build/release.wasm"},
       "build/release.wasm"},
      {"zig, named by build.zig", L::Zig, T::Preview2, true, {{"build.zig", ""}}, "zig", {"zig-out/bin/hello.wasm"},
       "version", {"build", "-Dtarget=wasm32-wasi", "-Doptimize=ReleaseFast"}, "zig-out/bin/hello.wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path project = dir / "project";
    make_tree(project, c.project);
    const fs::path record = dir / "record";
    wasm_testing::stand_in(dir / "bin" / c.tool, record, wasm_testing::writes(c.writes));
    WasmBuildConfig config;
    config.target = c.target;
    config.optimize = c.optimize;
    config.wit = dir / "elsewhere-wit";  // carried, never read
    WasmToolOptions options;
    options.search_path = wasm_testing::search_path(dir / "bin");
    auto built = core::block_on(build_wasm(project, config, options));
    ASSERT_TRUE(built.has_value()) << built.error().flat();
    EXPECT_EQ(built->wasm_path, project / c.found);
    EXPECT_EQ(built->language, c.language);
    EXPECT_EQ(built->target, c.target);
    EXPECT_EQ(built->size, 8u);
    auto calls = wasm_testing::read_calls(record);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{c.version_arg});
    EXPECT_EQ(calls[0].cwd, fs::canonical(fs::current_path()));
    EXPECT_EQ(calls[1].args, c.build_args);
    EXPECT_EQ(calls[1].cwd, fs::canonical(project));
  }
}

// The lookup looks only where tools write: the fixed candidates, then the
// usual output directories three levels deep, by name. A `.wasm` in
// node_modules, in the project directory itself or too deep in a cache is
// never taken for the build's.
TEST(FindWasmOutput, OnlyOutputPlacesInAStableOrder) {
  using L = WasmLanguage;
  struct Case {
    std::string name;
    L language;
    bool optimize;
    Tree project;
    std::string found;     // relative; empty when nothing is found
    std::string expected;  // the first candidate named by the error
  };
  const std::string m = std::string("\0asm\x01\0\0\0", 8);
  const std::vector<Case> cases = {
      {"go: a file left in out/ is found", L::Go, false,
       {{"out/x.wasm", m}, {"node_modules/pkg/y.wasm", m}, {"a.wasm", m}}, "out/x.wasm", ""},
      {"go: node_modules and the project directory are not outputs", L::Go, false,
       {{"node_modules/pkg/y.wasm", m}, {"a.wasm", m}, {"vendor/z.wasm", m}}, "", "main.wasm"},
      {"c: two directory levels below an output directory", L::C, false, {{"build/a/b/x.wasm", m}},
       "build/a/b/x.wasm", ""},
      {"c: three levels below is too deep", L::C, false, {{"dist/a/b/c/x.wasm", m}}, "", "main.wasm"},
      {"c: output directories in their order", L::C, false, {{"out/a.wasm", m}, {"build/z/z.wasm", m}},
       "build/z/z.wasm", ""},
      {"c: a directory is searched where its name sorts", L::C, false,
       {{"dist/b.wasm", m}, {"dist/a/x.wasm", m}, {"dist/c/y.wasm", m}}, "dist/a/x.wasm", ""},
      {"typescript: node_modules is not an output", L::TypeScript, false,
       {{"node_modules/@bytecodealliance/jco/obj/a.wasm", m}}, "", "dist/component.wasm"},
      {"typescript: second candidate", L::TypeScript, false, {{"component.wasm", m}}, "component.wasm", ""},
      {"rust: deps is a cache", L::Rust, true,
       {{"Cargo.toml", "name = \"app\"\n"}, {"target/wasm32-wasip2/release/deps/app-99.wasm", m}}, "",
       "target/wasm32-wasip2/release/app.wasm"},
      {"rust: name order, not listing order", L::Rust, true,
       {{"Cargo.toml", "name = \"app\"\n"}, {"target/wasm32-wasip2/release/zz.wasm", m},
        {"target/wasm32-wasip2/release/bb.wasm", m}, {"target/wasm32-wasip2/release/cc.wasm", m}},
       "target/wasm32-wasip2/release/bb.wasm", ""},
      {"rust: this build's directory before the rest of target", L::Rust, true,
       {{"Cargo.toml", "name = \"app\"\n"}, {"target/wasm32-wasip2/debug/app.wasm", m},
        {"target/wasm32-wasip2/release/other.wasm", m}},
       "target/wasm32-wasip2/release/other.wasm", ""},
      {"rust: another profile's file is found by the search of target", L::Rust, true,
       {{"Cargo.toml", "name = \"app\"\n"}, {"target/wasm32-wasip2/debug/app.wasm", m}},
       "target/wasm32-wasip2/debug/app.wasm", ""},
      {"rust: unreadable name falls back to output", L::Rust, false, {}, "", "target/wasm32-wasip2/debug/output.wasm"},
      {"rust: a directory named x.wasm is no file", L::Rust, false,
       {{"Cargo.toml", "name = \"app\"\n"}, {"target/wasm32-wasip2/debug/x.wasm/", ""}}, "",
       "target/wasm32-wasip2/debug/app.wasm"},
      {"zig: lib after bin", L::Zig, false, {{"zig-out/lib/main.wasm", m}}, "zig-out/lib/main.wasm", ""},
      {"assemblyscript: release before debug", L::AssemblyScript, false,
       {{"build/debug.wasm", m}, {"build/release.wasm", m}}, "build/release.wasm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    make_tree(dir.path(), c.project);
    auto got = find_wasm_output(dir.path(), c.language, WasiTarget::Preview2, c.optimize);
    if (!c.found.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, dir.path() / c.found);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), "WASM output not found at expected path: " + (dir.path() / c.expected).string());
      EXPECT_TRUE(got.error().has(WasmErrc::OutputNotFound));
    }
  }
}

TEST(GetPackageName, FirstNameLineWins) {
  struct Case {
    std::string cargo_toml;
    std::string expected;  // "!" + message for an error
  };
  const std::vector<Case> cases = {
      {"[package]\nname = \"my-app\"\n", "my-app"},
      {"[package]\r\n  name='single'\r\n", "single"},
      {"namespace = \"ns\"\nname = \"late\"\n", "ns"},
      {"name\nname = \"second\"\n", "second"},
      {"name = \"a\" = \"b\"\n", "a"},
      {"name =\n", ""},
      {"[package]\nversion = \"1\"\n", "!Failed to read project configuration: Could not find package name in Cargo.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cargo_toml);
    testing::TempDir dir;
    testing::write_file(dir / "Cargo.toml", c.cargo_toml);
    auto got = get_package_name(dir.path());
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.expected);
    }
  }
  testing::TempDir empty;
  auto missing = get_package_name(empty.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to read project configuration: Failed to read Cargo.toml: No such file or directory (os error 2)");
}

TEST(BuildWasm, Failures) {
  struct Case {
    std::string name;
    std::optional<WasmLanguage> language;
    std::string body;      // of the stand-in clang
    bool project = true;   // false: the project directory does not exist
    bool output_in_missing_dir = false;
    WasmErrc code;
    std::string message;
    std::string out = "";  // the standard output the error carries
  };
  const std::vector<Case> cases = {
      {"exit 101", WasmLanguage::C, "case \"$1\" in --version) exit 0;; esac\necho 'error: boom' >&2\necho out\nexit 101",
       true, false, WasmErrc::BuildFailed, "Build failed with exit code 101: error: boom\n", "out\n"},
      {"killed by a signal", WasmLanguage::C, "case \"$1\" in --version) exit 0;; esac\nkill -9 $$", true, false,
       WasmErrc::BuildFailed, "Build failed with exit code -1: "},
      {"wrote nothing", WasmLanguage::C, wasm_testing::writes({}), true, false, WasmErrc::OutputNotFound,
       "WASM output not found at expected path: {project}/main.wasm"},
      {"output directory missing", WasmLanguage::C, wasm_testing::writes({"main.wasm"}), true, true, WasmErrc::Io,
       "IO error: No such file or directory (os error 2)"},
      {"missing project, language given", WasmLanguage::C, wasm_testing::writes({"main.wasm"}), false, false,
       WasmErrc::Io, "IO error: No such file or directory (os error 2)"},
      {"missing project, detected", std::nullopt, wasm_testing::writes({"main.wasm"}), false, false,
       WasmErrc::LanguageNotDetected, "Could not detect source language in '{project}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path project = dir / "project";
    if (c.project) make_tree(project, {{"src/main.c", ""}});
    wasm_testing::stand_in(dir / "bin" / "clang", dir / "record", c.body);
    WasmBuildConfig config;
    config.language = c.language;
    if (c.output_in_missing_dir) config.output = dir / "no" / "such" / "out.wasm";
    WasmToolOptions options;
    options.search_path = wasm_testing::search_path(dir / "bin");
    auto got = core::block_on(build_wasm(project, config, options));
    ASSERT_FALSE(got.has_value());
    std::string expected = c.message;
    if (auto at = expected.find("{project}"); at != std::string::npos) expected.replace(at, 9, project.string());
    EXPECT_EQ(got.error().message(), expected);
    EXPECT_TRUE(got.error().has(c.code));
    EXPECT_EQ(wasm_build_error::build_failed_stdout(got.error()), c.out);
    EXPECT_EQ(core::render_error_report(got.error()).find("out\n"), std::string::npos) << "stdout is not shown";
    if (c.output_in_missing_dir) {
      EXPECT_TRUE(fs::exists(project / "main.wasm")) << "the built file stays";
    }
  }
}

TEST(BuildWasm, OutputNamingTheFoundFileLeavesItIntact) {
  testing::TempDir dir;
  const fs::path project = dir / "project";
  make_tree(project, {{"go.mod", ""}});
  wasm_testing::stand_in(dir / "bin" / "tinygo", dir / "record", wasm_testing::writes({"main.wasm"}));
  WasmBuildConfig config;
  config.output = project / "." / "main.wasm";
  WasmToolOptions options;
  options.search_path = wasm_testing::search_path(dir / "bin");
  auto built = core::block_on(build_wasm(project, config, options));
  ASSERT_TRUE(built.has_value()) << built.error().flat();
  EXPECT_EQ(built->wasm_path, project / "." / "main.wasm");
  EXPECT_EQ(built->size, 8u);
  EXPECT_EQ(read_bytes(project / "main.wasm"), std::string("\0asm\x01\0\0\0", 8));
}

// A build that outlives its time limit, or whose caller gives up, is killed
// with everything it started.
TEST(BuildWasm, TimeLimitAndCancellationKillTheProcessGroup) {
  testing::TempDir dir;
  make_tree(dir / "project", {{"src/main.c", ""}});
  const fs::path pid_file = dir / "child.pid";
  wasm_testing::stand_in(dir / "bin" / "clang", dir / "record",
                         "case \"$1\" in --version) exit 0;; esac\nsleep 60 &\necho $! > '" + pid_file.string() +
                             ".tmp'\nmv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'\nwait");
  WasmBuildConfig config;
  config.language = WasmLanguage::C;
  WasmToolOptions options;
  options.search_path = wasm_testing::search_path(dir / "bin");

  {
    SCOPED_TRACE("time limit");
    options.build_timeout = 500ms;
    auto got = core::block_on(build_wasm(dir / "project", config, options));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().has(WasmErrc::BuildFailed));
    EXPECT_EQ(got.error().message(), "Build failed with exit code -1: Build timed out after 500ms and was killed");
    ASSERT_TRUE(fs::exists(pid_file));
    const std::string pid = testing::read_file(pid_file);
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid.substr(0, pid.find('\n'))); }, 10s));
    fs::remove(pid_file);
  }
  {
    SCOPED_TRACE("cancellation");
    options.build_timeout = std::chrono::minutes(5);
    using namespace asio::experimental::awaitable_operators;
    auto started = [](fs::path file) -> core::Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    auto race = [&]() -> core::Task<bool> {
      auto first = co_await (build_wasm(dir / "project", config, options) || started(pid_file));
      co_return first.index() == 1;
    };
    // One thread: the race's two completions never land at once.
    auto rt = core::AsyncRuntime::create(1);
    ASSERT_TRUE(rt.has_value());
    EXPECT_TRUE((*rt)->block_on(race())) << "the build was abandoned, not finished";
    ASSERT_TRUE(fs::exists(pid_file));
    const std::string pid = testing::read_file(pid_file);
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid.substr(0, pid.find('\n'))); }, 10s));
  }
}

}  // namespace
}  // namespace korvan::builder
