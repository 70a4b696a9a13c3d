// `korvan status` run as the program.

#include <gtest/gtest.h>

#include <sstream>

#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

using korvan::testing::TempDir;
using korvan::testing::TestHttpRequest;
using korvan::testing::TestHttpResponse;
using korvan::testing::TestHttpServer;

// The command's own lines: log events (JSON lines when the output is not a
// terminal) are left out.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (line.rfind("{", 0) != 0) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The in-process OCI runtime cannot come up where its state directory
// cannot be created.
const std::vector<std::string> kBrokenOci = {"KORVAN_STATE_DIR=/proc/korvan-no-such-dir/containers"};
// The automatic choice lays the OCI runtime out under --state-dir: one it
// cannot create breaks it.
const char* const kBrokenStateDir = "/proc/korvan-no-such-dir/containers";

TEST(StatusCommandTest, DockerWithoutDaemon) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  TempDir dir;
  auto r = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "--runtime", "docker", "status"},
      {"DOCKER_HOST=unix://" + (dir / "missing.sock").string()});
  // An unavailable back-end fails the command: the verdict on standard
  // output, the error once on standard error, exit status 1.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(joined(lines(r.out)),
            "\n=== Korvan Runtime Status ===\nRuntime: Docker\nStatus: Docker runtime unavailable\n\n");
  const auto err = lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_EQ(err[0].rfind("Error: Internal error: Docker ping failed: ", 0), 0u) << r.err;
}

TEST(StatusCommandTest, AutoFallsBackToAnAnsweringDaemon) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  TempDir dir;
  auto socket = dir / "docker.sock";
  TestHttpServer daemon(socket, [](const TestHttpRequest& req) {
    return req.target == "/_ping" ? TestHttpResponse::text(200, "OK") : TestHttpResponse::text(404, "");
  });
  auto env = kBrokenOci;
  env.push_back("DOCKER_HOST=unix://" + socket.string());
  auto r = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "--state-dir", kBrokenStateDir, "status"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 5u) << r.out;
  EXPECT_EQ(out[2], "Runtime: Auto");
  EXPECT_EQ(out[3], "Status: Auto-detect mode");
  // The daemon answered the availability ping, so Docker was chosen and
  // contacted again by its own constructor.
  std::size_t pings = 0;
  for (const auto& req : daemon.requests()) pings += req.target == "/_ping";
  EXPECT_EQ(pings, 2u);
  // Whatever the Docker back-end then makes of this stand-in, the verdict is
  // its own, not the "nothing available" configuration error.
  for (const auto& line : out) EXPECT_EQ(line.rfind("Error: Configuration error", 0), std::string::npos) << r.out;
  EXPECT_EQ(out.back(), "");
}

TEST(StatusCommandTest, AutoWithNothingAvailable) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  TempDir dir;
  auto env = kBrokenOci;
  env.push_back("DOCKER_HOST=unix://" + (dir / "missing.sock").string());
  auto r = korvan::testing::run_command(
      {korvan::testing::korvan_binary().string(), "--state-dir", kBrokenStateDir, "status"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(joined(lines(r.out)),
            "\n=== Korvan Runtime Status ===\n"
            "Runtime: Auto\n"
            "Status: Auto-detect mode\n"
            "Status: No suitable runtime found\n"
            "\n");
  EXPECT_EQ(joined(lines(r.err)),
            "Error: Configuration error: The in-process OCI runtime failed to initialize and the Docker "
            "daemon is not available.\n\nCaused by:\n    Failed to create container 'runtime': directory " +
                std::string(kBrokenStateDir) + "/runc cannot be created in /proc: Permission denied (os error 13)\n");
}

TEST(StatusCommandTest, OciUsesTheStateDirectoryOption) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  // A state directory that cannot be created: the verdict names the failure
  // and shows which directory was used.
  auto r = korvan::testing::run_command({korvan::testing::korvan_binary().string(), "--state-dir",
                                         "/proc/korvan-no-such-dir/x", "--runtime", "oci", "status"},
                                        {"KORVAN_STATE_DIR=/tmp"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[2], "Runtime: Oci");
  EXPECT_EQ(out[3], "State Dir: /proc/korvan-no-such-dir/x");
  EXPECT_EQ(out[4], "Status: In-process OCI runtime unavailable");
  EXPECT_EQ(r.err.rfind("Error: Failed to create container 'runtime': ", 0), 0u) << r.err;
}

// The "Fetching logs" event records the instance when one is given and
// leaves the field out otherwise (events are JSON lines on a piped stderr).
TEST(StatusCommandTest, FetchingLogsEventCarriesTheInstance) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  struct Case {
    std::vector<std::string> extra;
    bool has_instance;
  };
  const Case cases[] = {{{"--instance", "2"}, true}, {{}, false}};
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {korvan::testing::korvan_binary().string(), "-v", "--runtime", "oci",
                                     "--state-dir", (dir / "state").string(), "logs", "--deployment", "demo", "web"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = korvan::testing::run_command(argv);
    std::string event;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
      if (line.find("\"Fetching logs\"") != std::string::npos) event = line;
    ASSERT_FALSE(event.empty()) << r.err;
    EXPECT_NE(event.find("\"deployment\":\"demo\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"follow\":false"), std::string::npos) << event;
    if (c.has_instance)
      EXPECT_NE(event.find("\"instance\":\"2\""), std::string::npos) << event;
    else
      EXPECT_EQ(event.find("\"instance\""), std::string::npos) << event;
  }
}

// Looking is not changing: status and logs with a state directory that does
// not exist leave it missing, whether the back-end comes up or not.
TEST(StatusCommandTest, InspectingCommandsCreateNothing) {
  KORVAN_REQUIRE(std::filesystem::exists(korvan::testing::korvan_binary()), "the korvan binary");
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"--runtime", "oci", "status"},
      {"--runtime", "wasm", "status"},
      {"logs", "--deployment", "demo", "web"},
      {"--runtime", "oci", "logs", "--deployment", "demo", "web"},
      {"validate", "missing.korvan.yml"},
      {"runtimes"},
      {"spec", "dump", "missing.korvan.yml"},
      {"--help"},
  };
  for (const auto& args : commands) {
    TempDir dir;
    const auto state = dir / "state";
    // The back-end's other directories follow --state-dir; the environment
    // must not point them elsewhere.
    std::vector<std::string> argv = {korvan::testing::korvan_binary().string(), "--state-dir", state.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> full = {"/bin/sh", "-c", "cd \"$0\" && shift && exec \"$@\"", dir.path().string(), "x"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto ran = korvan::testing::run_command(full, {"DOCKER_HOST=unix://" + (dir / "missing.sock").string()});
    EXPECT_FALSE(std::filesystem::exists(state)) << ran.out << ran.err;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 0u) << "the working directory gained files";
  }
}

}  // namespace
}  // namespace korvan::cli
