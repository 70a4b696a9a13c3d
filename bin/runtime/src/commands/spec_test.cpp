// `korvan spec dump` run as the program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "spec/src/json_reader.hpp"
#include "spec/src/reader.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

using korvan::testing::CommandResult;

constexpr const char* kSpec =
    "version: v1\n"
    "deployment: web\n"
    "services:\n"
    "  app:\n"
    "    image:\n"
    "      name: nginx:1.27\n"
    "    endpoints:\n"
    "      - name: http\n"
    "        protocol: http\n"
    "        port: 8080\n"
    "api:\n"
    "  jwt_secret: do-not-print-me\n";

class SpecDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
    korvan::testing::write_file(spec_path(), kSpec);
  }
  std::filesystem::path spec_path() const { return dir_ / "web.korvan.yml"; }
  CommandResult dump(std::vector<std::string> extra) {
    std::vector<std::string> argv = {korvan::testing::korvan_binary().string(), "spec", "dump", spec_path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return korvan::testing::run_command(argv);
  }
  korvan::testing::TempDir dir_;
};

TEST_F(SpecDumpTest, ChoosesJsonOnlyForJsonInAnyCase) {
  for (const char* format : {"json", "JSON", "Json"}) {
    SCOPED_TRACE(format);
    auto r = dump({"--format", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_TRUE(r.out.ends_with("\n}\n"));  // the print's line break only
    EXPECT_NE(r.out.find("  \"api\": {\n    \"enabled\": true,\n"), std::string::npos);
  }
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--format", "yml"}, {"-f", "xml"}}) {
    auto r = dump(extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("version: v1\ndeployment: web\nservices:\n  app:\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n  swagger: true\n\n")) << r.out;  // the last line is empty
    EXPECT_EQ(r.out.find("tunnels"), std::string::npos);
  }
}

TEST_F(SpecDumpTest, MasksSecretsButKeepsEveryOtherValue) {
  for (const char* format : {"yaml", "json"}) {
    SCOPED_TRACE(format);
    auto r = dump({"--format", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("do-not-print-me"), std::string::npos);
    EXPECT_NE(r.out.find("***"), std::string::npos);
  }
  // With the secret masked, the JSON text still reads back to the spec the file holds.
  auto r = dump({"--format", "json"});
  auto back = spec::read_deployment_spec_json(r.out);
  ASSERT_TRUE(back) << back.error().display();
  auto original = spec::parse_and_validate_spec(kSpec);
  ASSERT_TRUE(original);
  back->api.jwt_secret = original->api.jwt_secret;
  EXPECT_TRUE(*back == *original);
}

TEST_F(SpecDumpTest, ReportsUnreadableAndInvalidFilesWithoutOutput) {
  auto missing = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "spec", "dump", (dir_ / "absent.yml").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: Failed to read specification file\n\nCaused by:\n    IO error reading " +
                            (dir_ / "absent.yml").string() + ": No such file or directory (os error 2)\n");

  // Read as validate reads a spec: regular files only, at most 4 MiB, never
  // waiting for a writer or reading without end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yml").c_str(), 0600), 0);
  korvan::testing::write_file(dir_ / "big.yml", "version: v1\n");
  std::filesystem::resize_file(dir_ / "big.yml", 4 * 1024 * 1024 + 1);
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {"/dev/zero", "not a regular file"},
      {(dir_ / "fifo.yml").string(), "not a regular file"},
      {(dir_ / "big.yml").string(), "file is larger than the limit of 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = korvan::testing::run_command({korvan::testing::korvan_binary().string(), "spec", "dump", c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to read specification file\n\nCaused by:\n    IO error reading " + c.path +
                         ": " + c.cause + "\n");
  }

  korvan::testing::write_file(spec_path(), "version: v1\n");
  auto invalid = dump({});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err.rfind("Error: Failed to parse specification\n", 0), 0u) << invalid.err;
}

}  // namespace
}  // namespace korvan::cli
