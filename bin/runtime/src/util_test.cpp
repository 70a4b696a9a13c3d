#include "bin/runtime/src/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using korvan::testing::write_file;

constexpr const char* kValid = "version: v1\ndeployment: demo\n";

TEST(FindSpecFile, ChoosesByNameOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::string result;              // the chosen file name, or the error
  };
  const Case cases[] = {
      {"dot name wins without scanning", {".korvan.yml", "app.korvan.yml"}, ".korvan.yml"},
      {".korvan.yaml before korvan.yaml", {"korvan.yaml", ".korvan.yaml"}, ".korvan.yaml"},
      {"korvan.yml", {"korvan.yml", "korvan.yaml"}, "korvan.yml"},
      {"a directory candidate is returned", {".korvan.yml/"}, ".korvan.yml"},
      {"single suffixed file", {"app.korvan.yaml", "notes.yml", "korvan.yml.bak"}, "app.korvan.yaml"},
      {"suffixed directory does not count", {"x.korvan.yml/"},
       "No deployment spec found. Create a <name>.korvan.yml file (e.g. myapp.korvan.yml), or specify a path "
       "explicitly."},
      {"nothing", {},
       "No deployment spec found. Create a <name>.korvan.yml file (e.g. myapp.korvan.yml), or specify a path "
       "explicitly."},
      {"several, sorted by name", {"b.korvan.yml", "a.korvan.yaml"},
       "Multiple deployment specs found. Specify which one to use:\n  - DIR/a.korvan.yaml\n  - DIR/b.korvan.yml"},
      {"names are case-sensitive", {"X.korvan.yml", "x.korvan.yml"},
       "Multiple deployment specs found. Specify which one to use:\n  - DIR/X.korvan.yml\n  - DIR/x.korvan.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.back() == '/') fs::create_directory(dir / f.substr(0, f.size() - 1));
      else write_file(dir / f, kValid);
    }
    auto found = find_spec_file(std::nullopt, dir.path());
    std::string got = found ? found->filename().string() : found.error().message();
    std::string want = c.result;
    for (auto pos = want.find("DIR"); pos != std::string::npos; pos = want.find("DIR"))
      want.replace(pos, 3, dir.path().string());
    EXPECT_EQ(got, want);
  }
}

TEST(FindSpecFile, SymlinksAreNotScannedAndExplicitPathsAreNotChecked) {
  TempDir dir;
  write_file(dir / "real.yml", kValid);
  fs::create_symlink(dir / "real.yml", dir / "app.korvan.yml");
  auto found = find_spec_file(std::nullopt, dir.path());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message().rfind("No deployment spec found.", 0), 0u);

  auto explicit_path = find_spec_file(fs::path("/nowhere/x.korvan.yml"), dir.path());
  ASSERT_TRUE(explicit_path.has_value());
  EXPECT_EQ(*explicit_path, fs::path("/nowhere/x.korvan.yml"));

  auto unreadable = find_spec_file(std::nullopt, dir / "missing");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "Failed to read directory: " + (dir / "missing").string());
  EXPECT_EQ(unreadable.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(LoadSpec, FailuresNameTheFileAndTheCause) {
  TempDir dir;
  write_file(dir / "ok.korvan.yml", kValid);
  write_file(dir / "empty.korvan.yml", "");
  write_file(dir / "bad.korvan.yml", "version: v2\ndeployment: demo\n");
  write_file(dir / "latin1.korvan.yml", "version: v1\ndeployment: d\xe9mo\n");
  fs::create_directory(dir / "dir.korvan.yml");
  ASSERT_EQ(::mkfifo((dir / "fifo.korvan.yml").c_str(), 0600), 0);
  write_file(dir / "big.korvan.yml", kValid);
  fs::resize_file(dir / "big.korvan.yml", kMaxSpecBytes + 1);
  struct Case {
    std::string file;
    std::vector<std::string> causes;
  };
  // The spec error's own cause repeats the end of its text and is shown
  // once, as part of it.
  const Case cases[] = {
      {"missing.korvan.yml", {"IO error reading PATH: No such file or directory (os error 2)"}},
      {"empty.korvan.yml", {"YAML parse error: missing field `version` at line 1 column 1"}},
      {"bad.korvan.yml", {"Validation error: version: version must be 'v1', found 'v2' at "}},
      {"latin1.korvan.yml", {"IO error reading PATH: stream did not contain valid UTF-8"}},
      {"dir.korvan.yml", {"IO error reading PATH: Is a directory (os error 21)"}},
      // A FIFO would block a plain read forever; it is refused without waiting for a writer.
      {"fifo.korvan.yml", {"IO error reading PATH: not a regular file"}},
      {"big.korvan.yml", {"IO error reading PATH: file is larger than the limit of 4194304 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto loaded = load_spec(dir / c.file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "Failed to parse spec file: " + (dir / c.file).string());
    // I/O errors name the file they are about.
    auto causes = c.causes;
    for (auto& cause : causes)
      if (auto at = cause.find("PATH"); at != std::string::npos) cause.replace(at, 4, (dir / c.file).string());
    EXPECT_EQ(loaded.error().causes(), causes);
  }
  auto ok = load_spec(dir / "ok.korvan.yml");
  ASSERT_TRUE(ok.has_value()) << ok.error().flat();
  EXPECT_EQ(ok->deployment, "demo");
  EXPECT_EQ(format_spec_list({"./a.korvan.yml", "./b.korvan.yml"}),
            (std::vector<std::string>{"  - ./a.korvan.yml", "  - ./b.korvan.yml"}));
}

}  // namespace
}  // namespace korvan::cli
