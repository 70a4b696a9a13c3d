#include "builder/src/context_sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "builder/src/error.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kSecretLine = "FIRST-LINE-OF-A-FILE-OUTSIDE";

// A context beside a directory outside it that holds a secret file and a
// FIFO (opening a FIFO to read it waits for a writer: a read of it would
// hang the test instead of passing).
struct ContextAndOutside {
  TempDir ctx;
  TempDir outside;
  ContextAndOutside() {
    write_file(outside / "secret", std::string(kSecretLine) + "\nroot:x:0:0\n");
    fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
  }
};

TEST(RecipeInContext, ARecipeLeadingOutOfTheContextIsNeverOpened) {
  ContextAndOutside t;
  const fs::path& ctx = t.ctx.path();
  write_file(ctx / "Dockerfile", "FROM scratch\n");
  write_file(ctx / "recipes" / "Dockerfile.real", "FROM real\n");
  fs::create_symlink("recipes/Dockerfile.real", ctx / "relative.link");
  fs::create_symlink(ctx / "recipes" / "Dockerfile.real", ctx / "absolute.link");
  fs::create_directory_symlink("recipes", ctx / "dirlink");
  fs::create_symlink(t.outside / "secret", ctx / "KImagefile");
  fs::create_symlink(t.outside / "fifo", ctx / "fifo.link");
  fs::create_symlink("../" + t.outside.path().filename().string() + "/secret", ctx / "climbing.link");
  fs::create_symlink("/nonexistent/recipe", ctx / "dangling.link");
  fs::create_directory_symlink(t.outside.path(), ctx / "outdir");
  fs::create_directory(ctx / "adir");
  ASSERT_EQ(::mkfifo((ctx / "inner.fifo").c_str(), 0600), 0);
  write_file(ctx / "latin1", std::string("FROM \xe9t\xe9\n"));

  struct Case {
    const char* name;
    fs::path path;
    std::string expected;  // the text read, or the error's message ("escape": the path escape naming `path`)
  };
  const std::string escape = "escape";
  const std::vector<Case> cases = {
      {"a file in the context", ctx / "Dockerfile", "FROM scratch\n"},
      {"a relative link inside", ctx / "relative.link", "FROM real\n"},
      {"an absolute link inside", ctx / "absolute.link", "FROM real\n"},
      {"through a directory link inside", ctx / "dirlink" / "Dockerfile.real", "FROM real\n"},
      {"dot-dot staying inside", ctx / "adir" / ".." / "Dockerfile", "FROM scratch\n"},
      {"a link out", ctx / "KImagefile", escape},
      {"a relative link climbing out", ctx / "climbing.link", escape},
      {"a link out to a FIFO", ctx / "fifo.link", escape},
      {"a dangling link out", ctx / "dangling.link", escape},
      {"through a directory link out", ctx / "outdir" / "secret", escape},
      {"a file outside", t.outside / "secret", escape},
      {"dot-dot out", ctx / ".." / t.outside.path().filename() / "secret", escape},
      {"missing", ctx / "none", "Failed to read build context at '" + (ctx / "none").string() +
                                    "': No such file or directory (os error 2)"},
      {"a directory", ctx / "adir", "Failed to read build context at '" + (ctx / "adir").string() +
                                        "': Is a directory (os error 21)"},
      {"a FIFO inside", ctx / "inner.fifo", "Failed to read build context at '" + (ctx / "inner.fifo").string() +
                                                "': not a regular file"},
      {"not UTF-8", ctx / "latin1", "Failed to read build context at '" + (ctx / "latin1").string() +
                                        "': stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_recipe_in_context(ctx, c.path);
    if (c.expected == escape) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().has(Errc::PathEscape)) << read.error().flat();
      EXPECT_EQ(read.error().message(), "Path escape attempt: '" + c.path.string() + "' escapes build context");
      continue;
    }
    if (c.expected.rfind("Failed", 0) == 0) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().has(Errc::ContextRead)) << read.error().flat();
      EXPECT_EQ(read.error().flat(), c.expected);
      continue;
    }
    ASSERT_TRUE(read) << read.error().flat();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(RecipeInContext, ALinkNamedAsTheRecipeIsChosenWhereverItLeadsButADanglingOneIsAbsent) {
  ContextAndOutside t;
  const fs::path& ctx = t.ctx.path();
  fs::create_symlink("/nonexistent/KImagefile", ctx / "dangling");
  fs::create_symlink(t.outside / "secret", ctx / "out");
  write_file(ctx / "file", "");
  EXPECT_TRUE(entry_exists(ctx / "file"));
  EXPECT_TRUE(entry_exists(ctx / "out")) << "a link is chosen wherever it leads, then confined";
  EXPECT_FALSE(entry_exists(ctx / "dangling")) << "a link to nothing names no recipe";
  EXPECT_FALSE(entry_exists(ctx / "none"));
}

TEST(ContextSources, WildcardsMatchingALinkOutAreRefusedByName) {
  ContextAndOutside t;
  const fs::path& ctx = t.ctx.path();
  write_file(ctx / "a.txt", "a\n");
  write_file(ctx / ".hidden", "h\n");
  write_file(ctx / "sub" / "b.txt", "b\n");
  fs::create_symlink("a.txt", ctx / "inlink");
  fs::create_symlink(ctx / "a.txt", ctx / "sub" / "abslink");
  fs::create_directories(ctx / "bad");
  fs::create_symlink(t.outside / "secret", ctx / "bad" / "out");
  fs::create_directories(ctx / "worse");
  fs::create_directory_symlink(t.outside.path(), ctx / "worse" / "dirlink");

  struct Case {
    std::string source;
    std::string escaping;  // the entry named by the refusal; empty: accepted
  };
  const std::vector<Case> cases = {
      // Accepted: every match stays inside (a directory holding a link out
      // is copied with the link as a link, never followed).
      {"*", ""},
      {"*.txt", ""},
      {"in*", ""},
      {".h*", ""},
      {"sub/*", ""},
      {"s?b/[ab]*", ""},
      {"nomatch*", ""},
      {"*/nomatch", ""},
      // Refused, naming what the wildcard matched.
      {"bad/*", "bad/out"},
      {"bad/o?t", "bad/out"},
      {"bad/[o]ut", "bad/out"},
      {"*/out", "bad/out"},
      {"worse/*", "worse/dirlink"},
      {"worse/*/secret", "worse/dirlink"},
      {"w*/d*/s*", "worse/dirlink"},
      // Without a wildcard, the source itself is named.
      {"bad/out", "bad/out"},
      {"worse/dirlink/secret", "worse/dirlink/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto confined = confine_sources({c.source}, ctx);
    if (c.escaping.empty()) {
      ASSERT_TRUE(confined) << confined.error().flat();
      EXPECT_EQ(*confined, std::vector<std::string>{(ctx / c.source).string()});
      continue;
    }
    ASSERT_FALSE(confined);
    EXPECT_TRUE(confined.error().has(Errc::PathEscape));
    EXPECT_EQ(confined.error().message(), "Path escape attempt: '" + c.escaping + "' escapes build context");
  }
  // Remote sources pass as written, beside local ones.
  auto mixed = confine_sources({"https://example.com/x", "a.txt"}, ctx);
  ASSERT_TRUE(mixed) << mixed.error().flat();
  EXPECT_EQ(*mixed, (std::vector<std::string>{"https://example.com/x", (ctx / "a.txt").string()}));
}

}  // namespace
}  // namespace korvan::builder
