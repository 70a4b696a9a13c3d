// `korvan runtimes` run as the program.

#include <gtest/gtest.h>

#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

TEST(RuntimesCommandTest, ListsEveryTemplateWithAlignedColumns) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  auto r = korvan::testing::run_command({korvan::testing::korvan_binary().string(), "runtimes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Available runtime templates:\n"
            "\n"
            "  node20       - Node.js 20 (LTS) - Alpine-based, production optimized\n"
            "               Detects: package.json\n"
            "\n"
            "  node22       - Node.js 22 (Current) - Alpine-based, production optimized\n"
            "               Detects: package.json\n"
            "\n"
            "  python312    - Python 3.12 - Slim Debian-based with pip\n"
            "               Detects: requirements.txt, pyproject.toml, setup.py\n"
            "\n"
            "  python313    - Python 3.13 - Slim Debian-based with pip\n"
            "               Detects: requirements.txt, pyproject.toml, setup.py\n"
            "\n"
            "  rust         - Rust - Static musl binary, minimal Alpine runtime\n"
            "               Detects: Cargo.toml\n"
            "\n"
            "  go           - Go - Static binary, minimal Alpine runtime\n"
            "               Detects: go.mod\n"
            "\n"
            "  deno         - Deno - Official runtime with TypeScript support\n"
            "               Detects: deno.json, deno.jsonc\n"
            "\n"
            "  bun          - Bun - Fast JavaScript runtime and bundler\n"
            "               Detects: bun.lockb\n"
            "\n"
            "Usage:\n"
            "  korvan build --runtime node20 .\n"
            "  korvan build --runtime-auto .   # auto-detect from project files\n"
            "\n"
            "All runtimes: node20, node22, python312, python313, rust, go, deno, bun\n");
}

}  // namespace
}  // namespace korvan::cli
