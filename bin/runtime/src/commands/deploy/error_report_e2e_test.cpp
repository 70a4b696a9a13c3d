// What `korvan deploy` prints when it cannot deploy, as a user sees it: the
// program in a child process against the local registry fixture. Each
// failure is reported once, each context once in its chain, and the exit
// status is 1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;

// A loopback port nothing listens on: bound once by the kernel's choice,
// then closed.
int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Standard error without the log events (JSON lines when it is not a terminal).
std::string report_lines(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("{", 0) != 0) out += line + "\n";
  return out;
}

std::string spec_with_image(const std::string& image) {
  return "version: v1\ndeployment: errors\napi: {enabled: false}\nservices:\n  a:\n    image: {name: \"" + image +
         "\"}\n    scale: {mode: fixed, replicas: 1}\n";
}

TEST(DeployErrorReport, EachFailureOnceWithEachContextOnce) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  testing::build_busybox_image(dir / "layout");
  registry->push(dir / "layout", "latest", "korvan/busybox:1");
  const std::string host = registry->host();
  const std::string unreachable = "127.0.0.1:" + std::to_string(unused_loopback_port());

  const std::string missing = host + "/korvan/nosuch:2";
  const std::string unknown_tag = host + "/korvan/busybox:9";
  const std::string nowhere = unreachable + "/korvan/busybox:1";
  const auto pull_failure = [](const std::string& image, const std::string& why) {
    return "  x a FAILED: Failed to scale service: Failed to pull image '" + image +
           "': OCI distribution error: Failed to fetch manifest " + image + ": " + why +
           "\nError: Deployment completed with 1 failed service(s): a\n";
  };
  struct Case {
    std::string name;
    std::optional<std::string> spec;  // absent: the file does not exist
    std::string report;               // with PATH for the spec's path
  };
  const Case cases[] = {
      {"missing image", spec_with_image(missing),
       pull_failure(missing, "404 Not Found: MANIFEST_UNKNOWN: manifest unknown")},
      {"unknown tag", spec_with_image(unknown_tag),
       pull_failure(unknown_tag, "404 Not Found: MANIFEST_UNKNOWN: manifest unknown")},
      {"unreachable registry", spec_with_image(nowhere),
       pull_failure(nowhere, "Failed to connect to https://" + unreachable + ": Connection refused")},
      {"spec typo", "version: v1\ndeployment: errors\nservices:\n  a:\n    imag: {name: busybox}\n",
       "Error: Failed to parse spec file: PATH\n\nCaused by:\n"
       "    YAML parse error: services.a: unknown field `imag`, expected one of `rtype`, `schedule`, `image`, "
       "`resources`, `env`, `command`, `network`, `endpoints`, `scale`, `depends`, `health`, `init`, `errors`, "
       "`devices`, `storage`, `capabilities`, `privileged`, `node_mode`, `node_selector`, `service_type`, "
       "`wasm_http` at line 5 column 5\n"},
      {"missing file", std::nullopt,
       "Error: Failed to parse spec file: PATH\n\nCaused by:\n"
       "    IO error reading PATH: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    const fs::path spec = run / "errors.korvan.yml";
    if (c.spec) testing::write_file(spec, *c.spec);
    auto r = testing::run_command(
        {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir", (run / "state").string(),
         "--host-network", "--no-tui", "deploy", spec.string()},
        {"KORVAN_ROOTFS_DIR=" + (run / "rootfs").string(), "KORVAN_BUNDLE_DIR=" + (run / "bundles").string(),
         "KORVAN_CACHE_DIR=" + (run / "cache").string(), "KORVAN_VOLUME_DIR=" + (run / "volumes").string(),
         "NO_COLOR=1"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string expected = c.report;
    for (auto at = expected.find("PATH"); at != std::string::npos; at = expected.find("PATH"))
      expected.replace(at, 4, spec.string());
    EXPECT_EQ(report_lines(r.err), expected) << r.out;
  }
}

// A deploy that meets a damaged image index (cut short by a full disk, say)
// names the file and what to do, and leaves the file as it is.
TEST(DeployErrorReport, DamagedImageIndexIsNamedWithTheRemedy) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  const std::string image = testing::push_busybox_image(*registry, dir.path());
  const fs::path index = dir / "state" / "registry" / "index.json";
  const std::string torn = "{\n  \"schema_version\": 1,\n  \"images\": {\n    \"app\": {\n      \"name\": \"ap";
  testing::write_file(index, torn);
  const fs::path spec = dir / "errors.korvan.yml";
  testing::write_file(spec, spec_with_image(image));
  auto r = testing::run_command({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                 (dir / "state").string(), "--host-network", "--no-tui", "deploy", spec.string()},
                                testing::korvan_dirs_env(dir.path()));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string report = report_lines(r.err);
  EXPECT_NE(report.find("The image index " + index.string() + " is damaged: move it aside (for example to " +
                        index.string() + ".damaged) and pull or import the images again"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("JSON error: "), std::string::npos) << report;
  EXPECT_EQ(testing::read_file(index), torn);
}

}  // namespace
}  // namespace korvan::cli
