// Health checks, replica counts and the embedded API's phase through
// `korvan deploy` as a user runs it: the program in a child process, real runc
// containers of the busybox test image from the local registry fixture, all
// inside a network namespace of the test's own, stopped with Ctrl+C.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/src/process.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HealthEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    // Everything below (registry, korvan, its containers, listeners and
    // interfaces) lives in this namespace, entered by this thread only.
    netns_.emplace();
    KORVAN_REQUIRE(netns_->ok(), "a network namespace of the test's own");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }

  void TearDown() override {
    if (deploy_) deploy_->stop();
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const { return testing::korvan_dirs_env(dir_.path()); }
  fs::path state() const { return dir_ / "state"; }

  void start_deploy(const std::string& spec_text, const std::string& name, bool host_network) {
    const fs::path spec = dir_ / (name + ".korvan.yml");
    testing::write_file(spec, spec_text);
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string()};
    if (host_network) argv.push_back("--host-network");
    for (const char* arg : {"--no-tui", "deploy"}) argv.push_back(arg);
    argv.push_back(spec.string());
    deploy_ = testing::TestProcess::start(argv, env(), dir_ / (name + ".log"));
  }

  // Waits for the summary; false (with the log reported) when the deploy
  // ended first.
  bool wait_for_summary() {
    const bool summary = testing::wait_until(
        [&] { return deploy_->log().find("=== Deployment Summary ===") != std::string::npos || !deploy_->running(); },
        300s);
    return summary && deploy_->running();
  }

  // Ctrl+C, then the teardown leaves no container and no interface but
  // loopback in the namespace.
  void stop_and_expect_nothing_left() {
    ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 120s)) << deploy_->log();
    EXPECT_NE(deploy_->log().find("Shutdown complete."), std::string::npos) << deploy_->log();
    EXPECT_TRUE(containers().empty()) << deploy_->log();
    auto links = testing::run_command({"ip", "-br", "link"});
    std::istringstream in(links.out);
    for (std::string line; std::getline(in, line);)
      EXPECT_EQ(line.rfind("lo ", 0), 0u) << "left behind: " << line;
  }

  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }

  // What a shell line prints inside a container.
  std::string in_container(const std::string& container, const std::string& line) const {
    return testing::run_command(
               {"runc", "--root", (state() / "runc").string(), "exec", container, "/bin/sh", "-c", line})
        .out;
  }

  std::optional<testing::PrivateNetns> netns_;
  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::unique_ptr<testing::TestProcess> deploy_;
};

// A replica's init process ignores signals it has no handler for, so the
// commands trap SIGTERM to stop at once instead of after the stop timeout.
constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

std::string web_command(int port) {
  const std::string p = std::to_string(port);
  return "[/bin/sh, -c, \"mkdir -p /www && echo ok >/www/index.html && trap 'exit 0' TERM; httpd -f -p " + p +
         " -h /www & wait\"]";
}

// One table of health checks, each service with a dependant waiting for
// `healthy` and one waiting for `ready`: every check passes against the
// replica (on the overlay, at its own address), so every dependant starts
// and the proxy answers from the checked replicas.
TEST_F(HealthEndToEnd, EveryKindOfCheckPassesAndItsDependantsStart) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  struct Case {
    std::string service;
    int port;
    std::string check;  // the `check` of the health section, with {port}
  };
  const int http_port = testing::free_port();
  int tcp_port = testing::free_port();
  while (tcp_port == http_port) tcp_port = testing::free_port();
  int cmd_port = testing::free_port();
  while (cmd_port == http_port || cmd_port == tcp_port) cmd_port = testing::free_port();
  const std::vector<Case> cases = {
      {"hweb", http_port, "{type: http, url: \"http://localhost:" + std::to_string(http_port) + "/index.html\"}"},
      {"tweb", tcp_port, "{type: tcp, port: " + std::to_string(tcp_port) + "}"},
      {"cweb", cmd_port,
       "{type: command, command: \"test -s /www/index.html && wget -q -O /dev/null http://127.0.0.1:" +
           std::to_string(cmd_port) + "/\"}"},
  };
  // Unique per test process: interface names carry the deployment's name.
  const std::string deployment = "hc" + std::to_string(::getpid() % 100000);
  std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n";
  for (const auto& c : cases) {
    const std::string p = std::to_string(c.port);
    spec += "  " + c.service + ":\n    image: {name: \"" + image_ + "\"}\n    command: {args: " + web_command(c.port) +
            "}\n    endpoints:\n      - {name: http, protocol: http, port: " + p + ", path: /, expose: public}\n" +
            "    scale: {mode: fixed, replicas: 2}\n" +
            "    health: {interval: 1s, timeout: 5s, retries: 2, check: " + c.check + "}\n";
    for (const char* condition : {"healthy", "ready"}) {
      spec += "  " + c.service + "-" + condition + ":\n    image: {name: \"" + image_ + "\"}\n" +
              "    command: {args: " + kIdle + "}\n    scale: {mode: fixed, replicas: 1}\n" +
              "    depends:\n      - {service: " + c.service + ", condition: " + condition +
              ", timeout: 120s, on_timeout: fail}\n";
    }
  }
  start_deploy(spec, "checks", /*host_network=*/false);
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  const std::string log = deploy_->log();
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_NE(log.find("v " + c.service + " (2 replicas)"), std::string::npos) << log;
    EXPECT_NE(log.find("v " + c.service + "-healthy (1 replicas)"), std::string::npos) << log;
    EXPECT_NE(log.find("v " + c.service + "-ready (1 replicas)"), std::string::npos) << log;
    // The proxy keeps both checked replicas as backends: every request is
    // answered while probes go on every second.
    const std::string url = "http://127.0.0.1:" + std::to_string(c.port) + "/index.html";
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
      auto got = testing::run_command({"curl", "-fsS", "--max-time", "5", url});
      if (got.exit_code == 0 && got.out == "ok\n") ++answered;
    }
    EXPECT_EQ(answered, 10) << log;
  }
  EXPECT_EQ(containers().size(), 12u) << deploy_->log();
  stop_and_expect_nothing_left();
}

// What the plain lines and the summary say of health is what the checks say:
// replicas that run but fail their command check are not shown healthy; a
// service whose check passes is.
TEST_F(HealthEndToEnd, RunningReplicasThatFailTheirCheckAreNotHealthy) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  const std::string deployment = "hv" + std::to_string(::getpid() % 100000);
  std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n";
  for (const auto& [service, command] : {std::pair<std::string, std::string>{"failing", "test -e /nothing-here"},
                                         std::pair<std::string, std::string>{"passing", "test -d /bin"}}) {
    spec += "  " + service + ":\n    image: {name: \"" + image_ + "\"}\n    command: {args: " + kIdle +
            "}\n    scale: {mode: fixed, replicas: 2}\n" +
            "    health: {interval: 1s, timeout: 5s, retries: 1, check: {type: command, command: \"" + command +
            "\"}}\n";
  }
  start_deploy(spec, "verdicts", /*host_network=*/false);
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  const std::string log = deploy_->log();
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  // Progress while the deploy waits, then the summary.
  EXPECT_NE(log.find(".. failing 2/2 running, 0 healthy"), std::string::npos) << log;
  EXPECT_NE(log.find("x failing (2/2 running, 0 healthy)"), std::string::npos) << log;
  EXPECT_EQ(log.find("v failing (2 replicas)"), std::string::npos) << log;
  EXPECT_NE(log.find("v passing (2 replicas)"), std::string::npos) << log;
  EXPECT_EQ(log.find("x passing"), std::string::npos) << log;
  stop_and_expect_nothing_left();
}

// Init steps run in korvan's process on the host; a host name of the
// deployment, in each of its forms, resolves to the service's replicas,
// which the host reaches over the overlay.
TEST_F(HealthEndToEnd, InitStepsReachTheDeploymentsServicesByName) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  const std::string deployment = "iw" + std::to_string(::getpid() % 100000);
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  std::string steps;
  for (const std::string host : {std::string("db.service.local"), std::string("db"), std::string("2.db.service.local"),
                                 "db.service.local." + deployment + ".local", "DB.Service.Local." + deployment +
                                 ".local."}) {
    steps += "        - {id: \"wait " + host + "\", uses: init.wait_tcp, with: {host: \"" + host + "\", port: " + p +
             ", timeout: 30}, on_failure: fail}\n";
  }
  const std::string spec =
      "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
      "  db:\n    image: {name: \"" + image_ + "\"}\n    command: {args: " + web_command(port) + "}\n"
      "    scale: {mode: fixed, replicas: 2}\n"
      "  app:\n    image: {name: \"" + image_ + "\"}\n    command: {args: " + kIdle + "}\n"
      "    scale: {mode: fixed, replicas: 1}\n"
      "    depends:\n      - {service: db, condition: started, timeout: 60s, on_timeout: fail}\n"
      "    init:\n      steps:\n" + steps;
  start_deploy(spec, "init", /*host_network=*/false);
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  const std::string log = deploy_->log();
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_NE(log.find("v app (1 replicas)"), std::string::npos) << log;
  EXPECT_NE(log.find("v db (2 replicas)"), std::string::npos) << log;
  stop_and_expect_nothing_left();
}

// Stand-ins for the example's images: the busybox test image plus a layer of
// the programs the example's commands, checks and init steps name.
struct ExampleImage {
  std::string name;  // as the example writes it
  std::string repository;  // in the test registry
  std::vector<std::pair<std::string, std::string>> files;  // path, script or content
  std::vector<std::string> cmd;
};

std::string push_example_image(const testing::RegistryFixture& registry, const fs::path& work, const ExampleImage& image) {
  // skopeo reads "oci:DIR:TAG": no colon in the directory names.
  std::string dir_name = image.repository;
  std::replace(dir_name.begin(), dir_name.end(), ':', '-');
  const fs::path layout = work / ("layout-" + dir_name);
  const fs::path extra = work / ("extra-" + dir_name);
  for (const auto& [path, content] : image.files) {
    const fs::path file = extra / path.substr(1);
    fs::create_directories(file.parent_path());
    testing::write_file(file, content);
    if (content.rfind("#!", 0) == 0) fs::permissions(file, fs::perms(0755));
  }
  // A busybox layer, the extra files on top.
  testing::OciLayoutBuilder builder(layout);
  const fs::path busybox_root = work / ("busybox-" + dir_name);
  fs::create_directories(busybox_root / "bin");
  fs::create_directories(busybox_root / "etc");
  fs::create_directories(busybox_root / "tmp");
  fs::copy_file(*testing::busybox_binary(), busybox_root / "bin" / "busybox");
  fs::permissions(busybox_root / "bin" / "busybox", fs::perms(0755));
  for (const char* applet : {"sh", "cat", "echo", "sleep", "true", "false", "mkdir", "wget", "nc", "httpd", "test"})
    fs::create_symlink("busybox", busybox_root / "bin" / applet);
  testing::write_file(busybox_root / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  testing::write_file(busybox_root / "etc" / "group", "root:x:0:\n");
  const auto lower = builder.add_layer_from_dir(busybox_root);
  const auto upper = builder.add_layer_from_dir(extra);
  testing::OciImageConfig config;
  config.cmd = image.cmd;
  config.env = {"PATH=/usr/bin:/bin"};
  builder.tag("example", builder.add_image({lower, upper}, config));
  registry.push(layout, "example", "korvan/" + image.repository);
  return registry.host() + "/korvan/" + image.repository;
}

// The shipped example deploys as it is written, with only its image
// references pointing at stand-ins: its API's init step waits for
// db.service.local from the host, and every service comes up healthy.
TEST_F(HealthEndToEnd, ShippedWebappExampleDeploys) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  KORVAN_REQUIRE(testing::have_program("unshare"), "unshare (util-linux)");
  const std::string serve = "trap 'exit 0' TERM; ";
  const std::vector<ExampleImage> images = {
      {"docker.io/library/postgres:16", "postgres:16",
       {{"/usr/bin/pg_isready", "#!/bin/sh\nexec wget -q -O /dev/null http://127.0.0.1:5432/\n"},
        {"/www/index.html", "db\n"}},
       {"/bin/sh", "-c", serve + "httpd -f -p 5432 -h /www & wait"}},
      {"ghcr.io/example/webapp-api:1.4.2", "webapp-api:1.4.2",
       {{"/usr/bin/api",
         "#!/bin/sh\n[ \"$1\" = migrate ] && exit 0\n" + serve +
             "httpd -f -p 8080 -h /www & httpd -f -p 9090 -h /www & wait\n"},
        {"/www/healthz", "ok\n"},
        {"/srv/.keep", ""}},
       {"/bin/sh"}},
      {"docker.io/library/nginx:1.27", "nginx:1.27", {{"/www/index.html", "web\n"}},
       {"/bin/sh", "-c", serve + "httpd -f -p 80 -h /usr/share/nginx/html & httpd -f -p 443 -h /www & wait"}},
  };
  std::string spec = testing::read_file(testing::source_dir() / "examples" / "webapp.korvan.yml");
  for (const auto& image : images) {
    const auto at = spec.find("name: " + image.name);
    ASSERT_NE(at, std::string::npos) << image.name;
    spec.replace(at + 6, image.name.size(), push_example_image(*registry_, dir_.path(), image));
  }
  const fs::path spec_path = dir_ / "webapp.korvan.yml";
  testing::write_file(spec_path, spec);

  // The web service bind-mounts /srv/webapp/static from the host: korvan runs
  // in a mount namespace of its own where that directory exists on a tmpfs,
  // so the host's /srv is not touched.
  const std::string korvan = testing::korvan_binary().string();
  const std::string line = "mount -t tmpfs tmpfs /srv && mkdir -p /srv/webapp/static && "
                           "echo static >/srv/webapp/static/index.html && exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", line, korvan,
                                   "--runtime", "oci", "--state-dir", state().string(), "--no-tui", "deploy",
                                   spec_path.string()};
  auto env_vars = env();
  env_vars.push_back("WEBAPP_DB_PASSWORD=not-a-real-password");
  deploy_ = testing::TestProcess::start(argv, env_vars, dir_ / "webapp.log");
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  const std::string log = deploy_->log();
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_NE(log.find("v db (1 replicas)"), std::string::npos) << log;
  EXPECT_NE(log.find("v api (2 replicas)"), std::string::npos) << log;
  EXPECT_NE(log.find("v web (1 replicas)"), std::string::npos) << log;
  // The proxy answers from the web front end's replica.
  auto got = testing::run_command({"curl", "-fsS", "--max-time", "5", "http://127.0.0.1:80/index.html"});
  EXPECT_EQ(got.out, "static\n") << got.err << log;
  stop_and_expect_nothing_left();
}

// An adaptive service that burns CPU scales up within its cooldown, its load
// read from its containers' own cgroups (whichever cgroup version the host
// has); a failure to read metrics would be warned about once, not on every
// evaluation.
TEST_F(HealthEndToEnd, AnAdaptiveServiceUnderLoadScalesUp) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  const std::string deployment = "as" + std::to_string(::getpid() % 100000);
  // Two busy loops: a quarter of an eight-CPU host, far above the target.
  const std::string spec =
      "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
      "  burn:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; while :; do :; done & while :; do :; done & wait\"]}\n"
      "    scale: {mode: adaptive, min: 1, max: 3, cooldown: 60s, targets: {cpu: 2}}\n";
  start_deploy(spec, "autoscale", /*host_network=*/false);
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  auto replicas = [&] {
    std::size_t n = 0;
    for (const auto& c : containers())
      if (c.find(".burn.") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(replicas(), 1u);
  // Evaluations every 10 s; the first sample of a container has no rate yet.
  EXPECT_TRUE(testing::wait_until([&] { return replicas() >= 2; }, 60s, 500ms)) << deploy_->log();
  const std::string log = deploy_->log();
  std::size_t warned = 0;
  for (auto at = log.find("Failed to collect metrics"); at != std::string::npos;
       at = log.find("Failed to collect metrics", at + 1))
    ++warned;
  EXPECT_LE(warned, 1u) << log;
  stop_and_expect_nothing_left();
}

// A listener on 127.0.0.1:`port` that serves nothing: the port is taken.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0)
      ADD_FAILURE() << "Failed to hold port " << port;
  }

 private:
  core::UniqueFd fd_;
};

// What korvan reports matches what runs: an API whose port is taken is a
// failed phase and the deployment goes on; a replica whose command exits is
// not counted running, neither while the deploy waits nor in the summary;
// command checks that hang past their deadline leave no process behind in
// the container, whatever the shell line starts.
TEST_F(HealthEndToEnd, ReportsMatchWhatRuns) {
  const int api_port = testing::free_port();
  PortHolder holder(api_port);
  // Unique per test process: a replica's cgroup is named after its
  // container, so a run of this test elsewhere on the machine (another
  // checkout's suite) must not share its containers' cgroups, where the
  // other run's teardown would signal these replicas too.
  const std::string deployment = "truth" + std::to_string(::getpid() % 100000);
  const std::string probe_log = "echo x >>/tmp/probes; ";
  const std::string hang = "    health: {interval: 1s, timeout: 1s, retries: 1, check: {type: command, command: \"";
  const std::string spec =
      "version: v1\ndeployment: " + deployment + "\napi: {enabled: true, bind: \"127.0.0.1:" +
      std::to_string(api_port) +
      "\"}\nservices:\n"
      "  crash:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: [/bin/sh, -c, \"exit 1\"]}\n"
      "    scale: {mode: fixed, replicas: 1}\n"
      "    errors: {on_panic: {action: isolate}}\n"
      "  seq:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: " + kIdle + "}\n"
      "    scale: {mode: fixed, replicas: 1}\n" +
      hang + probe_log + "sleep 307; echo late\"}}\n"
      "  pipe:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: " + kIdle + "}\n"
      "    scale: {mode: fixed, replicas: 1}\n" +
      hang + probe_log + "sleep 308 | cat\"}}\n";
  start_deploy(spec, "truth", /*host_network=*/true);
  ASSERT_TRUE(wait_for_summary()) << deploy_->log();
  const std::string log = deploy_->log();
  const std::string api = "127.0.0.1:" + std::to_string(api_port);
  EXPECT_NE(log.find("x API Server failed: Failed to bind " + api + ": Address already in use"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("v API Server"), std::string::npos) << log;
  // The stabilisation saw the crashed replica missing, and the summary says so.
  EXPECT_NE(log.find("crash 0/1 replicas"), std::string::npos) << log;
  EXPECT_NE(log.find("x crash (0/1 replicas running)"), std::string::npos) << log;
  EXPECT_EQ(log.find("v crash (1 replicas)"), std::string::npos) << log;
  // Its checks never answer in time: it runs, and is not shown healthy.
  EXPECT_NE(log.find("x seq (1/1 running, 0 healthy)"), std::string::npos) << log;

  // A sleep's own command line is "sleep\0307"; the shell lines that name
  // it have a space there.
  for (const auto& [service, needle] : {std::pair<std::string, std::string>{"seq", std::string("sleep\0" "307", 9)},
                                        std::pair<std::string, std::string>{"pipe", std::string("sleep\0" "308", 9)}}) {
    SCOPED_TRACE(service);
    const std::string container = "korvan." + deployment + "." + service + ".1";
    // Several probes have run and timed out ...
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto probes = in_container(container, "cat /tmp/probes");
          return std::count(probes.begin(), probes.end(), '\n') >= 4;
        },
        120s))
        << deploy_->log();
    // ... and at most the current probe's command is alive: the others were
    // ended with everything they started.
    auto count_sleeps = [&] {
      auto listed = in_container(container, "cat /proc/[0-9]*/cmdline");
      std::size_t n = 0;
      for (std::size_t at = listed.find(needle); at != std::string::npos; at = listed.find(needle, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 5; ++i) EXPECT_LE(count_sleeps(), 1u);
  }
  stop_and_expect_nothing_left();
}

}  // namespace
}  // namespace korvan::cli
