// `korvan wasm build`, `wasm validate` and `wasm info` as a user runs them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bin/runtime/src/commands/wasm_inspect.hpp"
#include "builder/testing/wasm_toolchains.hpp"
#include "core/src/process.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

testing::CommandResult run_korvan(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), testing::korvan_binary().string());
  env.push_back("NO_COLOR=1");
  return testing::run_command(args, env);
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

bool have_wasi_c() {
  return testing::have_program("clang") && testing::have_program("wasm-ld") &&
         fs::exists("/usr/include/wasm32-wasi/stdio.h");
}

std::string info_text(const std::string& file, const std::string& size_line, const std::string& type,
                      const std::string& wasi, const std::string& version, const std::string& media,
                      const std::string& triple) {
  return "WASM Binary Information\n=======================\n\nFile: " + file + "\n" + size_line +
         "\n\nFormat:\n  Type: " + type + "\n  WASI Version: " + wasi + "\n  Binary Version: " + version +
         "\n\nOCI Artifact:\n  Media Type: " + media + "\n  Target Triple: " + triple + "\n";
}

const std::string kBadMagicBlock =
    "\nValidation FAILED!\n  Error: Not a valid WASM binary (invalid magic bytes)\n"
    "  Expected: \\0asm (0x00, 0x61, 0x73, 0x6d)\n";

// Every file shape `validate` and `info` tell apart: the lines printed and
// the error returned, exactly.
TEST(WasmValidateAndInfo, TableOfFiles) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  std::string core_module("\0asm\x01\0\0\0\x01", 9);
  core_module.resize(1536, '\0');
  std::string component("\0asm\x0d\0\x01\0\x07", 9);
  component.resize(100, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string validate_out;  // after the first line
    std::string validate_err;  // the returned error, "" for success
    std::string info_out;      // "" when info fails
    std::string info_cause;    // info's cause when it fails
  };
  const std::string too_short = "WASM binary too short: expected at least 8 bytes";
  const std::vector<Case> cases = {
      {"empty", "", kBadMagicBlock + "  Got: file too short (0 bytes)\n", "Invalid WASM binary", "", too_short},
      {"three bytes", std::string("\0as", 3), kBadMagicBlock + "  Got: file too short (3 bytes)\n",
       "Invalid WASM binary", "", too_short},
      {"zip archive", "PK\x03\x04", kBadMagicBlock + "  Got: 50 4b 03 04\n", "Invalid WASM binary", "", too_short},
      {"bad magic", std::string("\0asx\x01\0\0\0", 8), kBadMagicBlock + "  Got: 00 61 73 78\n", "Invalid WASM binary",
       "", "invalid WASM magic bytes: expected \\0asm (0x00, 0x61, 0x73, 0x6d)"},
      {"six bytes", std::string("\0asm\x01\0", 6), "\nValidation FAILED!\n  Error: " + too_short + "\n",
       "Invalid WASM binary: " + too_short, "", too_short},
      {"version 0", std::string("\0asm\0\0\0\0", 8),
       "\nValidation FAILED!\n  Error: invalid WASM structure: WASM version cannot be 0\n",
       "Invalid WASM binary: invalid WASM structure: WASM version cannot be 0", "",
       "invalid WASM structure: WASM version cannot be 0"},
      {"header only", std::string("\0asm\x01\0\0\0", 8),
       "\nValidation PASSED!\n  WASI version: unknown\n  Type: Core Module (WASIp1)\n  Binary version: 1\n"
       "  Size: 8 bytes\n",
       "",
       info_text("{file}", "Size: 8 bytes (0.01 KB)", "Core Module (WASIp1)", "unknown", "1",
                 "application/vnd.wasm.module.v1+wasm", "wasm32-wasi"),
       ""},
      {"core module", core_module,
       "\nValidation PASSED!\n  WASI version: wasip1\n  Type: Core Module (WASIp1)\n  Binary version: 1\n"
       "  Size: 1536 bytes\n",
       "",
       info_text("{file}", "Size: 1536 bytes (1.50 KB)", "Core Module (WASIp1)", "wasip1", "1",
                 "application/vnd.wasm.module.v1+wasm", "wasm32-wasip1"),
       ""},
      {"component", component,
       "\nValidation PASSED!\n  WASI version: wasip2\n  Type: Component (WASIp2)\n  Binary version: 65549\n"
       "  Size: 100 bytes\n",
       "",
       info_text("{file}", "Size: 100 bytes (0.10 KB)", "Component Model (WASIp2)", "wasip2", "65549",
                 "application/vnd.wasm.component.v1+wasm", "wasm32-wasip2"),
       ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir / (c.name + ".wasm")).string();
    write_bytes(file, c.bytes);

    auto validate = run_korvan({"wasm", "validate", file});
    EXPECT_EQ(validate.out, "Validating WASM binary: " + file + "\n" + c.validate_out);
    if (c.validate_err.empty()) {
      EXPECT_EQ(validate.exit_code, 0) << validate.err;
    } else {
      EXPECT_EQ(validate.exit_code, 1);
      EXPECT_NE(validate.err.find("Error: " + c.validate_err + "\n"), std::string::npos) << validate.err;
      EXPECT_EQ(validate.err.find("Caused by"), std::string::npos) << validate.err;
    }

    auto info = run_korvan({"wasm", "info", file});
    if (c.info_cause.empty()) {
      EXPECT_EQ(info.exit_code, 0) << info.err;
      std::string expected = c.info_out;
      expected.replace(expected.find("{file}"), 6, file);
      EXPECT_EQ(info.out, expected);
    } else {
      EXPECT_EQ(info.exit_code, 1);
      EXPECT_EQ(info.out, "");
      EXPECT_NE(info.err.find("Error: Failed to parse WASM binary: " + file + "\n\nCaused by:\n    " + c.info_cause),
                std::string::npos)
          << info.err;
    }
  }

  const std::string missing = (dir / "missing.wasm").string();
  auto validate = run_korvan({"wasm", "validate", missing});
  EXPECT_EQ(validate.exit_code, 1);
  EXPECT_EQ(validate.out, "Validating WASM binary: " + missing + "\n");
  EXPECT_NE(validate.err.find("Error: Failed to read file: " + missing + "\n\nCaused by:\n    No such file or directory"),
            std::string::npos)
      << validate.err;
  auto info = run_korvan({"wasm", "info", missing});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_NE(info.err.find("Error: Failed to read file: " + missing), std::string::npos) << info.err;
}

// Hostile files are refused at once, with the memory of a small file: a
// section that claims more than the file holds, an unknown version, a cut
// header, and things that are no regular file (an endless device, a FIFO
// nobody writes to, a directory). Each command runs under an address-space
// limit and a time limit, so a fault shows as a failure, not as a test that
// eats the machine or never ends.
TEST(WasmValidateAndInfo, HostileFilesAreRefusedQuickly) {
  // A sanitizer reserves terabytes of address space for its shadow memory
  // at start: no sanitized program starts under a 4 GiB limit.
  KORVAN_SKIP_UNDER_SANITIZER("the commands run under a 4 GiB address-space limit");
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  KORVAN_REQUIRE(testing::have_program("prlimit"), "prlimit (util-linux)");
  testing::TempDir dir;
  const std::string header("\0asm\x01\0\0\0", 8);
  struct Case {
    std::string name;
    std::string bytes;     // written to a file; unused when `path` is set
    std::string path;      // an existing path to inspect
    std::string reason;    // the refusal's text
    bool read_error = false;  // refused as unreadable rather than malformed
  };
  const std::string fifo = (dir / "fifo.wasm").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "dir.wasm");
  const std::vector<Case> cases = {
      // 14 bytes whose first section claims 4 GiB - 1.
      {"huge section size", header + std::string("\x01\xff\xff\xff\xff\x0f", 6), "",
       "invalid WASM structure: section 1 at offset 8 claims 4294967295 bytes but only 0 remain in the file"},
      {"section one byte past the end", header + std::string("\x01\x03\x00\x00", 4), "",
       "invalid WASM structure: section 1 at offset 8 claims 3 bytes but only 2 remain in the file"},
      {"second section past the end", header + std::string("\x00\x01\x00\x0a\x10", 5), "",
       "invalid WASM structure: section 10 at offset 11 claims 16 bytes but only 0 remain in the file"},
      {"truncated section size", header + std::string("\x01\x80\x80", 3), "",
       "invalid WASM structure: truncated section header at offset 8"},
      {"section size longer than 32 bits", header + std::string("\x01\x80\x80\x80\x80\x80\x01", 7), "",
       "invalid WASM structure: section size at offset 8 is longer than 5 bytes"},
      {"version 0xffffffff", std::string("\0asm\xff\xff\xff\xff", 8), "",
       "invalid WASM structure: unknown WASM binary version 0xffffffff"},
      {"version 2", std::string("\0asm\x02\0\0\0", 8), "", "invalid WASM structure: unknown WASM binary version 0x2"},
      {"component layer 2", std::string("\0asm\x0d\0\x02\0", 8), "",
       "invalid WASM structure: unknown WASM binary version 0x2000d"},
      {"/dev/zero", "", "/dev/zero", "Not a regular file: a character device", true},
      {"a FIFO nobody writes to", "", fifo, "Not a regular file: a FIFO", true},
      {"a directory", "", (dir / "dir.wasm").string(), "Not a regular file: a directory", true},
  };
  auto run_limited = [](std::vector<std::string> args) {
    core::ProcessOptions opts;
    opts.argv = {"prlimit", "--as=" + std::to_string(4ull << 30), "--", testing::korvan_binary().string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {"NO_COLOR=1"};
    opts.timeout = std::chrono::seconds(120);
    auto out = core::run_process_sync(opts);
    KORVAN_CHECK(out.has_value());
    return *out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.path;
    if (file.empty()) {
      file = (dir / (c.name + ".wasm")).string();
      write_bytes(file, c.bytes);
    }
    auto validate = run_limited({"wasm", "validate", file});
    ASSERT_FALSE(validate.timed_out);
    EXPECT_EQ(validate.status, (core::ExitStatus{1, 0})) << validate.err;
    auto info = run_limited({"wasm", "info", file});
    ASSERT_FALSE(info.timed_out);
    EXPECT_EQ(info.status, (core::ExitStatus{1, 0})) << info.err;
    EXPECT_EQ(info.out, "");
    if (c.read_error) {
      EXPECT_EQ(validate.out, "Validating WASM binary: " + file + "\n");
      EXPECT_NE(validate.err.find("Error: Failed to read file: " + file + "\n\nCaused by:\n    " + c.reason),
                std::string::npos)
          << validate.err;
      EXPECT_NE(info.err.find("Error: Failed to read file: " + file + "\n\nCaused by:\n    " + c.reason),
                std::string::npos)
          << info.err;
    } else {
      EXPECT_EQ(validate.out, "Validating WASM binary: " + file + "\n\nValidation FAILED!\n  Error: " + c.reason + "\n");
      EXPECT_NE(validate.err.find("Error: Invalid WASM binary: " + c.reason + "\n"), std::string::npos)
          << validate.err;
      EXPECT_NE(info.err.find("Error: Failed to parse WASM binary: " + file + "\n\nCaused by:\n    " + c.reason),
                std::string::npos)
          << info.err;
    }
  }
}

TEST(WasmValidateAndInfo, ComponentMadeByJco) {
  const fs::path component = testing::binary_dir() / "agent" / "wasm-guests" / "component_hello.wasm";
  KORVAN_REQUIRE(fs::exists(component), "the test guests (wat2wasm, jco from scripts/install-node-deps)");
  auto info = run_korvan({"wasm", "info", component.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("  Type: Component Model (WASIp2)\n  WASI Version: wasip2\n"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("  Media Type: application/vnd.wasm.component.v1+wasm\n  Target Triple: wasm32-wasip2\n"),
            std::string::npos)
      << info.out;
  auto validate = run_korvan({"wasm", "validate", component.string()});
  ASSERT_EQ(validate.exit_code, 0) << validate.err;
  EXPECT_NE(validate.out.find("  Type: Component (WASIp2)\n"), std::string::npos) << validate.out;
}

// Option errors come before anything is printed; the target is parsed first.
TEST(WasmBuildCommand, RefusesUnknownTargetsAndLanguages) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-t", "wasm32-wasip1"},
       "Invalid WASI target 'wasm32-wasip1'. Valid options: preview1, preview2, wasip1, wasip2, p1, p2"},
      {{"--language", "java"},
       "Unknown language 'java'. Supported: rust, rust-component, go, python, typescript, assemblyscript, c, zig"},
      {{"--language", "Java", "--target", "P3"},
       "Invalid WASI target 'P3'. Valid options: preview1, preview2, wasip1, wasip2, p1, p2"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"wasm", "build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.path().string());
    auto run = run_korvan(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Error: " + c.error + "\n"), std::string::npos) << run.err;
  }
}

// The command's lines around a build by stand-in toolchains found on the
// child's PATH.
TEST(WasmBuildCommand, PrintsTheBuildAndItsResult) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path record = dir / "record";
  builder::wasm_testing::stand_in(bin / "tinygo", record, builder::wasm_testing::writes({"main.wasm"}));
  builder::wasm_testing::stand_in(bin / "clang", record, builder::wasm_testing::writes({"main.wasm"}));
  const std::string path_env = "PATH=" + bin.string() + ":/usr/bin:/bin";
  const fs::path go = dir / "go-app";
  builder::wasm_testing::make_tree(go, {{"go.mod", "module x\n"}});

  struct Case {
    std::vector<std::string> options;
    std::string header;
    std::string result;
  };
  // The stand-ins write a core module: the result states the target the
  // output has (preview 1), whatever was asked for.
  const std::vector<Case> cases = {
      {{},
       "  Target: WASI Preview 2\n  Language: auto-detect\n  Mode: debug\n",
       "  Output: " + (go / "main.wasm").string() + "\n  Language: Go (TinyGo)\n  Target: WASI Preview 1\n"},
      {{"-t", "P1", "--language", "TinyGo", "--optimize", "--wit", "nowhere"},
       "  Target: WASI Preview 1\n  Language: Go (TinyGo)\n  Mode: release (optimized)\n",
       "  Output: " + (go / "main.wasm").string() + "\n  Language: Go (TinyGo)\n  Target: WASI Preview 1\n"},
      {{"--language", "c", "-o", (dir / "copy.wasm").string()},
       "  Target: WASI Preview 2\n  Language: C\n  Mode: debug\n",
       "  Output: " + (dir / "copy.wasm").string() + "\n  Language: C\n  Target: WASI Preview 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> args = {"wasm", "build"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(go.string());
    auto run = run_korvan(args, {path_env});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Building WASM from " + go.string() + "...\n" + c.header + "\nBuild successful!\n" + c.result +
                           "  Size: 8 bytes\n");
  }
  auto calls = builder::wasm_testing::read_calls(record);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"build", "-target", "wasip1", "-o", "main.wasm", "-opt", "2", "."}));

  // A failing build: the start lines, then the error with its cause.
  auto run = run_korvan({"wasm", "build", "--language", "zig", go.string()}, {path_env});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Building WASM from " + go.string() +
                         "...\n  Target: WASI Preview 2\n  Language: Zig\n  Mode: debug\n");
  EXPECT_NE(run.err.find("Error: WASM build failed\n\nCaused by:\n    Build tool 'zig' not found: Not found in PATH: "),
            std::string::npos)
      << run.err;
}

// A tool that leaves its file somewhere other than the expected path: a Go
// build writing into out/ is found there; a module of a dependency in the
// project directory is never delivered as the build's output.
TEST(WasmBuildCommand, FindsAFileLeftInAnOutputDirectoryButNotADependencys) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  const fs::path go = dir / "go-app";
  builder::wasm_testing::make_tree(go, {{"go.mod", "module x\n"},
                                        {"dep.wasm", std::string("\0asm\x01\0\0\0", 8)},
                                        {"node_modules/pkg/dep.wasm", std::string("\0asm\x01\0\0\0", 8)}});
  const std::string path_env = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";

  builder::wasm_testing::stand_in(dir / "bin" / "tinygo", dir / "record", builder::wasm_testing::writes({}));
  auto none = run_korvan({"wasm", "build", go.string()}, {path_env});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("WASM output not found at expected path: " + (go / "main.wasm").string()),
            std::string::npos)
      << none.err;

  builder::wasm_testing::stand_in(dir / "bin" / "tinygo", dir / "record",
                                  builder::wasm_testing::writes({"out/wasm/app.wasm"}));
  auto found = run_korvan({"wasm", "build", go.string()}, {path_env});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_NE(found.out.find("  Output: " + (go / "out" / "wasm" / "app.wasm").string() + "\n"), std::string::npos)
      << found.out;
}

// Ctrl+C ends the command and the toolchain with everything it started: the
// tool runs in a process group of its own, which the terminal's signal does
// not reach.
TEST(WasmBuildCommand, CtrlCKillsTheToolchain) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  const fs::path pid_file = dir / "child.pid";
  builder::wasm_testing::stand_in(dir / "bin" / "clang", dir / "record",
                                  "case \"$1\" in --version) exit 0;; esac\nsleep 60 &\necho $! > '" +
                                      pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                                      pid_file.string() + "'\nwait");
  builder::wasm_testing::make_tree(dir / "app", {{"main.c", ""}});
  auto build = testing::TestProcess::start(
      {testing::korvan_binary().string(), "wasm", "build", (dir / "app").string()},
      {"NO_COLOR=1", "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"}, dir / "build.log");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(pid_file) || !build->running(); }, 30s)) << build->log();
  ASSERT_TRUE(build->running()) << build->log();
  std::string pid = testing::read_file(pid_file);
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_EQ(::kill(build->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !build->running(); }, 30s)) << build->log();
  EXPECT_NE(build->log().find("Error: WASM build failed\n\nCaused by:\n    Build interrupted"), std::string::npos)
      << build->log();
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  };
  EXPECT_TRUE(testing::wait_until(gone, 10s)) << "the toolchain's child " << pid << " still runs";
}

// A real C project: built with clang for wasm32-wasi, then read by validate
// and info.
TEST(WasmBuildCommand, RealCBuildThatValidateAndInfoRead) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  KORVAN_REQUIRE(have_wasi_c(), "clang, wasm-ld and wasi-libc (scripts/install-deps)");
  testing::TempDir dir;
  builder::wasm_testing::make_tree(
      dir / "hello", {{"src/main.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n"},
                      {"Makefile", "all:\n\tclang --target=wasm32-wasi -o main.wasm src/main.c\n"}});
  auto built = run_korvan({"wasm", "build", "--optimize", (dir / "hello").string()});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  const fs::path module = dir / "hello" / "main.wasm";
  EXPECT_NE(built.out.find("\nBuild successful!\n  Output: " + module.string() + "\n  Language: C\n"),
            std::string::npos)
      << built.out;
  EXPECT_NE(built.out.find("  Size: " + std::to_string(fs::file_size(module)) + " bytes\n"), std::string::npos);

  auto validate = run_korvan({"wasm", "validate", module.string()});
  ASSERT_EQ(validate.exit_code, 0) << validate.err;
  EXPECT_NE(validate.out.find("Validation PASSED!\n  WASI version: wasip1\n  Type: Core Module (WASIp1)\n"
                              "  Binary version: 1\n"),
            std::string::npos)
      << validate.out;
  auto info = run_korvan({"wasm", "info", module.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("  Media Type: application/vnd.wasm.module.v1+wasm\n  Target Triple: wasm32-wasip1\n"),
            std::string::npos)
      << info.out;
}

TEST(WasmCommandHelp, LongHelpTexts) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  struct Case {
    std::string command;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"build",
       "Build WASM from source code\n\nCompiles source code to a WebAssembly binary using the appropriate\n"
       "compiler for the detected or specified language.\n\nExamples:\n  korvan wasm build .\n"
       "  korvan wasm build --language rust ./my-rust-app\n  korvan wasm build --target wasip2 -o output.wasm .\n"},
      {"validate",
       "Validate a WASM binary\n\nChecks that a file is a valid WebAssembly binary by verifying\n"
       "its magic bytes and structure.\n\nExamples:\n  korvan wasm validate ./app.wasm\n"},
      {"info",
       "Show information about a WASM binary\n\nDisplays detailed information about a WASM binary including\n"
       "WASI version, size, and whether it's a component or core module.\n\nExamples:\n"
       "  korvan wasm info ./app.wasm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto run = run_korvan({"wasm", c.command, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind(c.text, 0), 0u) << run.out;
  }
}

}  // namespace
}  // namespace korvan::cli
