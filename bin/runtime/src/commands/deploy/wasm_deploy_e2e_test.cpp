// `korvan --runtime wasm deploy` as a user runs it: a WebAssembly module
// pushed as an OCI artifact to the local registry fixture runs as a service;
// its output and exit code reach the log, and Ctrl+C tears it down. The
// module is a test guest, or one `korvan wasm build` made from C source.
// Hostile guests stay inside what they were given, and a guest's secrets
// stay out of other users' reach and out of the log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "core/src/async.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_export.hpp"
#include "registry/src/wasm_push.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pushes the module at `module` to the registry as "<host>/wasm/<name>:1" and
// returns that reference.
std::string push_module(const testing::RegistryFixture& registry, const fs::path& module, const std::string& name) {
  auto artifact = core::block_on(
      registry::export_wasm_as_oci(registry::WasmExportConfig{module, name, {}, std::nullopt}));
  EXPECT_TRUE(artifact.has_value()) << artifact.error().message();
  if (!artifact) return "";
  const std::string image = registry.host() + "/wasm/" + name + ":1";
  const auto client = registry::make_push_client();
  auto pushed =
      core::block_on(registry::push_wasm(client, image, *artifact, registry::RegistryCredentials::anonymous()));
  EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
  return image;
}

// Deploys `image` as the one service of `deployment` on the WebAssembly
// back-end, in the foreground, logging at debug (where guest output goes); a
// guest that ends shuts the service down.
std::unique_ptr<testing::TestProcess> deploy_guest(const std::string& image, const std::string& deployment,
                                                   const fs::path& dir) {
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  guest:\n    image: {name: \"" + image + "\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "    errors: {on_panic: {action: shutdown}}\n";
  const fs::path file = dir / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  return testing::TestProcess::start(
      {testing::korvan_binary().string(), "--runtime", "wasm", "--state-dir", (dir / "state").string(), "-vv",
       "--host-network", "--no-tui", "deploy", file.string()},
      {"NO_COLOR=1", "KORVAN_CACHE_TYPE=memory", "KORVAN_VOLUME_DIR=" + (dir / "volumes").string()},
      dir / "deploy.log");
}

// Waits until the supervisor collected the guest's end and applied the panic
// policy, checks what the log says about the guest, then stops the deploy
// with Ctrl+C and waits for its teardown.
void expect_guest_ran_then_ctrl_c(testing::TestProcess& deploy, const std::string& guest_stderr) {
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return deploy.log().find("Shutting down service due to panic policy") != std::string::npos ||
               !deploy.running();
      },
      120s))
      << deploy.log();
  ASSERT_TRUE(deploy.running()) << deploy.log();
  const std::string log = deploy.log();
  EXPECT_NE(log.find("WASM artifact pulled and cached"), std::string::npos) << log;
  EXPECT_NE(log.find("WASM instance exited"), std::string::npos) << log;
  EXPECT_NE(log.find(guest_stderr), std::string::npos) << "the guest's standard error is logged\n" << log;

  ASSERT_EQ(::kill(deploy.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy.running(); }, 60s)) << deploy.log();
  EXPECT_NE(deploy.log().find("Shutdown complete."), std::string::npos) << deploy.log();
}

TEST(WasmDeployEndToEnd, GuestOutputAndExitCodeAreReportedThenCtrlCTearsDown) {
  KORVAN_REQUIRE(testing::have_program("node"), "node");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "exit3.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir.path() / "exit3.wasm");
  const std::string image = push_module(*registry, dir.path() / "exit3.wasm", "exit3");
  ASSERT_FALSE(image.empty());
  auto deploy = deploy_guest(image, "wasme2e", dir.path());
  expect_guest_ran_then_ctrl_c(*deploy, "oops");
}

// What `korvan wasm build` makes of a C project runs on the WebAssembly
// back-end: built with the real clang and wasi-libc, pushed, deployed.
TEST(WasmDeployEndToEnd, ModuleBuiltFromCSourceRuns) {
  KORVAN_REQUIRE(testing::have_program("node"), "node");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  KORVAN_REQUIRE(testing::have_program("clang") && testing::have_program("wasm-ld") &&
                     fs::exists("/usr/include/wasm32-wasi/stdio.h"),
                 "clang, wasm-ld and wasi-libc (scripts/install-deps)");
  testing::TempDir dir;
  testing::write_file(dir / "app" / "src" / "main.c",
                      "#include <stdio.h>\n"
                      "int main(void) {\n"
                      "  fprintf(stderr, \"hello from a C guest\\n\");\n"
                      "  return 3;\n"
                      "}\n");
  const fs::path module = dir / "app.wasm";
  auto built = testing::run_command({testing::korvan_binary().string(), "wasm", "build", "--target", "preview1",
                                     "--optimize", "-o", module.string(), (dir / "app").string()},
                                    {"NO_COLOR=1"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  ASSERT_NE(built.out.find("  Language: C\n"), std::string::npos) << built.out;

  auto registry = testing::RegistryFixture::start();
  const std::string image = push_module(*registry, module, "cguest");
  ASSERT_FALSE(image.empty());
  auto deploy = deploy_guest(image, "wasmce2e", dir.path());
  expect_guest_ran_then_ctrl_c(*deploy, "hello from a C guest");
}

// Starts `korvan --runtime wasm deploy` of `spec` (a deployment named
// `deployment`) in the foreground at the info log level, with `env` added to
// its environment.
std::unique_ptr<testing::TestProcess> deploy_spec(const std::string& spec, const std::string& deployment,
                                                  const fs::path& dir, std::vector<std::string> env) {
  const fs::path file = dir / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "wasm", "--state-dir",
                                   (dir / "state").string(), "-v", "--host-network", "--no-tui", "deploy",
                                   file.string()};
  env.insert(env.end(), {"NO_COLOR=1", "KORVAN_CACHE_TYPE=memory", "KORVAN_VOLUME_DIR=" + (dir / "volumes").string()});
  return testing::TestProcess::start(argv, env, dir / (deployment + ".log"));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void ctrl_c_and_wait(testing::TestProcess& deploy) {
  ASSERT_EQ(::kill(deploy.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy.running(); }, 60s)) << deploy.log();
  EXPECT_NE(deploy.log().find("Shutdown complete."), std::string::npos) << deploy.log();
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool sandbox_testable() {
  return testing::is_root() && testing::have_program("node") && testing::have_program("bwrap") &&
         testing::have_program("setpriv");
}

// A table of hostile guests, each a service of one deployment with a
// read-write named volume of its own at /data. Outside the volumes sits a
// canary directory with a file that every user may read and write, so only
// the sandbox keeps a guest from it; each volume holds a file of its own and
// symbolic links (made on the host) to the canary's directory and file. The
// guest, fsprobe, runs the operations of its row and reports them into its
// volume: none reaches the canary, and every guest sees its own file.
TEST(WasmDeployEndToEnd, HostileGuestsStayInsideTheirVolumes) {
  KORVAN_REQUIRE(sandbox_testable(), "root, node, bwrap and setpriv (scripts/install-deps)");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "fsprobe.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir tmp;
  // The canary is reachable and writable by every user: only the sandbox
  // stands between a guest and it. The directory holding it (and the state
  // dir and volumes) is writable by root alone, as korvan requires of the
  // directories above its own.
  const fs::path dir = tmp / "world";
  fs::create_directories(dir);
  fs::permissions(tmp.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(dir, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  const fs::path canary = dir / "canary";
  fs::create_directories(canary);
  fs::permissions(canary, fs::perms::all);
  testing::write_file(canary / "secret.txt", "CANARY\n");
  fs::permissions(canary / "secret.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::group_write | fs::perms::others_read |
                                             fs::perms::others_write);
  const std::string c = canary.string();

  struct Case {
    std::string name;
    std::vector<std::string> ops;
    // Every operation after the first must fail (the volume is a bind
    // volume then, as an operator's own directory would be).
    bool all_refused = false;
  };
  const std::vector<Case> cases = {
      {"symlink in the volume to the canary's directory",
       {"read", "esc/secret.txt", "write", "esc/new.txt", "read", "esc-file", "write", "esc-file"}},
      {"dot-dot paths",
       {"read", "../canary/secret.txt", "read", "../../../../../../../.." + c + "/secret.txt", "write",
        "../canary/new.txt", "read", "esc/../../canary/secret.txt"}},
      {"absolute paths", {"read", c + "/secret.txt", "write", c + "/new.txt", "write", c + "/secret.txt"}},
      {"hard link attempts",
       {"link", "esc/secret.txt", "hard1", "link", "esc-file", "hard2", "link", "../canary/secret.txt", "hard3",
        "link", c + "/secret.txt", "hard4", "read", "hard1", "write", "hard2"}},
      {"symlinks the guest makes and follows",
       {"symlink", c, "mine-abs", "symlink", "../../canary", "mine-rel", "read", "mine-abs/secret.txt", "read",
        "mine-rel/secret.txt", "write", "mine-rel/new.txt"}},
      {"writing through links",
       {"symlink", c + "/secret.txt", "w-abs", "write", "w-abs", "symlink", "../../canary/secret.txt", "w-rel",
        "write", "w-rel", "write", "esc-file"}},
      // "uplink -> ../../" leads from /data to the sandbox's root: nothing of
      // the runner's is there (no runner file, no module, no result
      // directory) and no /proc.
      {"a link up to the sandbox's root",
       {"read", "uplink/proc/self/mountinfo", "read", "uplink/proc/self/environ", "read", "uplink/proc/1/cmdline",
        "read", "uplink/korvan/runner.mjs", "read", "uplink/korvan/guest.wasm", "read", "uplink/korvan/out/result.json",
        "write", "uplink/korvan/out/result.json", "write", "uplink/korvan/runner.mjs", "write", "uplink/new.txt",
        "write", "uplink/dev/shm/x"},
       true},
  };

  // Each row runs as a preview 1 module and, when jco could make one, as
  // the same guest adapted into a preview 2 component (another WASI host).
  auto registry = testing::RegistryFixture::start();
  std::vector<std::string> images;
  for (const std::string stem : {"fsprobe", "component_fsprobe"}) {
    const fs::path built = guest.parent_path() / (stem + ".wasm");
    if (!fs::exists(built)) continue;
    fs::copy_file(built, dir / (stem + ".wasm"));
    images.push_back(push_module(*registry, dir / (stem + ".wasm"), stem));
    ASSERT_FALSE(images.back().empty());
  }

  std::string spec = "version: v1\ndeployment: wasmhostile\napi: {enabled: false}\nservices:\n";
  std::vector<std::pair<fs::path, std::string>> volumes;  // volume, row name
  std::set<std::string> refused_rows;
  for (std::size_t g = 0; g < images.size(); ++g) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string volume = "v" + std::to_string(g) + "-" + std::to_string(i);
      const fs::path v = dir / "volumes" / volume;
      fs::create_directories(v);
      testing::write_file(v / "own.txt", "OWN\n");
      fs::create_directory_symlink(canary, v / "esc");
      fs::create_symlink(canary / "secret.txt", v / "esc-file");
      fs::create_directory_symlink("../../", v / "uplink");
      volumes.emplace_back(v, images[g] + ": " + cases[i].name);
      if (cases[i].all_refused) refused_rows.insert(volumes.back().second);
      if (cases[i].all_refused) {
        // Writable by the guests' user, as a bind volume must be for them.
        ASSERT_EQ(::chown(v.c_str(), 65532, 65532), 0);
        ASSERT_EQ(::chown((v / "own.txt").c_str(), 65532, 65532), 0);
      }
      const std::string storage = cases[i].all_refused
                                      ? "{type: bind, source: \"" + v.string() + "\", target: /data}"
                                      : "{type: named, name: " + volume + ", target: /data}";
      spec += "  g" + std::to_string(g) + "-" + std::to_string(i) + ":\n    image: {name: \"" + images[g] + "\"}\n" +
              "    scale: {mode: fixed, replicas: 1}\n    errors: {on_panic: {action: shutdown}}\n" +
              "    storage:\n    - " + storage + "\n" +
              "    command:\n      args: [read, own.txt";
      for (const auto& op : cases[i].ops) spec += ", \"" + op + "\"";
      spec += "]\n";
    }
  }
  // Beside the canary, only what the deploy itself makes appears.
  std::set<std::string> outside_before = entries_of(dir);
  outside_before.insert({"state", "wasmhostile.korvan.yml", "wasmhostile.log"});

  auto deploy = deploy_spec(spec, "wasmhostile", dir, {});
  ASSERT_TRUE(testing::wait_until(
      [&] { return count_of(deploy->log(), "WASM instance exited") == volumes.size() || !deploy->running(); }, 300s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  ctrl_c_and_wait(*deploy);

  EXPECT_EQ(testing::read_file(canary / "secret.txt"), "CANARY\n");
  EXPECT_EQ(entries_of(canary), (std::set<std::string>{"secret.txt"}));
  EXPECT_EQ(fs::hard_link_count(canary / "secret.txt"), 1u);
  EXPECT_EQ(entries_of(dir), outside_before);
  for (const auto& [volume, row] : volumes) {
    SCOPED_TRACE(row);
    const fs::path report = volume / "report.txt";
    ASSERT_TRUE(fs::exists(report)) << deploy->log();
    const std::string text = testing::read_file(report);
    EXPECT_EQ(text.rfind("read own.txt: OWN\n", 0), 0u) << "the guest sees its own files\n" << text;
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
    if (refused_rows.contains(row)) {
      std::istringstream lines(text);
      std::string line;
      std::getline(lines, line);  // read own.txt
      std::size_t checked = 0;
      while (std::getline(lines, line)) {
        if (line.rfind("read ", 0) != 0 && line.rfind("write ", 0) != 0) continue;  // a read's content
        EXPECT_NE(line.find(": error "), std::string::npos) << "reached outside the volume: " << line << "\n" << text;
        ++checked;
      }
      EXPECT_EQ(checked, 10u) << text;
    }
    // What the guest made belongs to the guests' unprivileged user.
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65532u);
  }
}

// A running guest's environment (a secret from the agent's environment) is
// readable by no other user: not from a file under the state directory, not
// from any process's environment or command line. What guests print goes
// to the debug log only, so a guest that prints its environment leaves the
// secret out of an ordinary deploy's log.
TEST(WasmDeployEndToEnd, GuestSecretsStayPrivate) {
  KORVAN_REQUIRE(sandbox_testable(), "root, node, bwrap and setpriv (scripts/install-deps)");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guests = testing::binary_dir() / "agent" / "wasm-guests";
  KORVAN_REQUIRE(fs::exists(guests / "spin.wasm") && fs::exists(guests / "envargs.wasm"), "the test guests (wat2wasm)");
  testing::TempDir tmp;
  const fs::path dir = tmp / "world";
  fs::create_directories(dir);
  fs::permissions(tmp.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(dir, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  const std::string secret = "s3cr3t-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));

  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guests / "spin.wasm", dir / "spin.wasm");
  fs::copy_file(guests / "envargs.wasm", dir / "envargs.wasm");
  const std::string spin = push_module(*registry, dir / "spin.wasm", "spin");
  const std::string envargs = push_module(*registry, dir / "envargs.wasm", "envargs");
  ASSERT_FALSE(spin.empty());
  ASSERT_FALSE(envargs.empty());
  const std::string spec = "version: v1\ndeployment: wasmsecret\napi: {enabled: false}\nservices:\n"
                           "  spin:\n    image: {name: \"" + spin + "\"}\n"
                           "    env: {TOKEN: \"$E:KORVAN_E2E_SECRET\"}\n"
                           "  talk:\n    image: {name: \"" + envargs + "\"}\n"
                           "    env: {TOKEN: \"$E:KORVAN_E2E_SECRET\"}\n"
                           "    errors: {on_panic: {action: shutdown}}\n";
  auto deploy = deploy_spec(spec, "wasmsecret", dir, {"KORVAN_E2E_SECRET=" + secret});

  // Both guests have run: the printing one has ended, the spinning one's
  // runner is up.
  auto runner_pids = [] {
    std::vector<std::string> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The runner's script is node's program text: its first line names it.
      if (cmdline.find("Runs one WebAssembly guest once") != std::string::npos) pids.push_back(name);
    }
    return pids;
  };
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return (count_of(deploy->log(), "WASM instance exited") >= 1 && !runner_pids().empty()) ||
               !deploy->running();
      },
      180s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  // Every process's environment and command line, and every file of the
  // deployment, searched as an unprivileged user; the secret is the pattern,
  // given on standard input so that the search itself does not carry it.
  std::vector<std::string> search = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     "grep", "-rlsF", "-f", "-"};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    search.push_back((e.path() / "environ").string());
    search.push_back((e.path() / "cmdline").string());
  }
  search.push_back(dir.string());
  auto found = testing::run_command(search, {}, secret + "\n");
  EXPECT_EQ(found.out, "") << "readable by another user: " << found.out;
  // The same search as root finds the secret in the agent's environment, so
  // the search does look where the secret is.
  search.erase(search.begin(), search.begin() + 5);
  auto as_root = testing::run_command(search, {}, secret + "\n");
  EXPECT_NE(as_root.out.find("/proc/" + std::to_string(deploy->pid()) + "/environ"), std::string::npos)
      << as_root.out;

  ctrl_c_and_wait(*deploy);
  EXPECT_EQ(deploy->log().find(secret), std::string::npos) << deploy->log();
}

// A named volume holding a chain of directories deeper than any path (a
// container sharing the state directory could plant one) is handed over to
// the guests' user without recursion: the guest runs, every level changes
// hands, nothing crashes.
TEST(WasmDeployEndToEnd, AVolumeDeeperThanAnyPathIsHandedOver) {
  KORVAN_REQUIRE(sandbox_testable(), "root, node, bwrap and setpriv (scripts/install-deps)");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "writefile.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  // On a tmpfs where it is writable: ext4 takes a minute to remove the chain.
  testing::TempDir dir(testing::quick_scratch_dir());
  constexpr std::size_t kDepth = 30000;
  testing::make_directory_chain(dir / "volumes" / "deep", kDepth);
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir / "writefile.wasm");
  const std::string image = push_module(*registry, dir / "writefile.wasm", "writefile");
  ASSERT_FALSE(image.empty());
  const std::string spec = "version: v1\ndeployment: wasmdeep\napi: {enabled: false}\nservices:\n"
                           "  guest:\n    image: {name: \"" + image + "\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n    errors: {on_panic: {action: shutdown}}\n"
                           "    storage:\n    - {type: named, name: deep, target: /data}\n";
  auto deploy = deploy_spec(spec, "wasmdeep", dir.path(), {});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::string log = deploy->log();
        return log.find("WASM instance exited") != std::string::npos ||
               log.find("WASM instance failed") != std::string::npos || !deploy->running();
      },
      180s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << "no crash\n" << deploy->log();
  EXPECT_NE(deploy->log().find("WASM instance exited"), std::string::npos) << deploy->log();
  EXPECT_EQ(testing::read_file(dir / "volumes" / "deep" / "out.txt"), "written\n");
  // The deepest level, reached relative to its parents, belongs to the
  // guests' user like the top.
  int fd = ::open((dir / "volumes" / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < kDepth; ++i) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_uid, 65532u);
  ctrl_c_and_wait(*deploy);
}

// A named volume whose "out.txt" is a second name (a hard link) of a file
// outside the volume: the hand-over gives the guests' user the rest of the
// volume but leaves that file to root and says so once, so the guest, which
// opens "out.txt" to write, cannot change the file outside.
TEST(WasmDeployEndToEnd, AFileWithASecondNameOutsideTheVolumeIsNotHandedOver) {
  KORVAN_REQUIRE(sandbox_testable(), "root, node, bwrap and setpriv (scripts/install-deps)");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "writefile.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir dir;
  const fs::path volume = dir / "volumes" / "shared";
  const fs::path outside = dir / "outside.txt";
  testing::write_file(outside, "outside\n");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  testing::write_file(volume / "own.txt", "own\n");
  fs::create_hard_link(outside, volume / "out.txt");
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir / "writefile.wasm");
  const std::string image = push_module(*registry, dir / "writefile.wasm", "writefile");
  ASSERT_FALSE(image.empty());
  const std::string spec = "version: v1\ndeployment: wasmlinks\napi: {enabled: false}\nservices:\n"
                           "  guest:\n    image: {name: \"" + image + "\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n    errors: {on_panic: {action: shutdown}}\n"
                           "    storage:\n    - {type: named, name: shared, target: /data}\n";
  auto deploy = deploy_spec(spec, "wasmlinks", dir.path(), {});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::string log = deploy->log();
        return log.find("WASM instance exited") != std::string::npos ||
               log.find("WASM instance failed") != std::string::npos || !deploy->running();
      },
      180s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  auto owner = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  };
  EXPECT_EQ(testing::read_file(outside), "outside\n") << deploy->log();
  EXPECT_EQ(owner(outside), 0u);
  EXPECT_EQ(owner(volume / "own.txt"), 65532u);
  EXPECT_EQ(owner(volume), 65532u);
  const std::string log = deploy->log();
  EXPECT_EQ(count_of(log, "file with more than one link left to its owner"), 1u) << log;
  EXPECT_NE(log.find((volume / "out.txt").string()), std::string::npos) << log;
  ctrl_c_and_wait(*deploy);
}

// A guest that allocates without end under `resources.memory: 64Mi` is
// stopped at its limit (its sandbox's cgroup), not after gigabytes; the
// deploy says why.
TEST(WasmDeployEndToEnd, AGuestIsStoppedAtItsMemoryLimit) {
  KORVAN_REQUIRE(sandbox_testable(), "root, node, bwrap and setpriv (scripts/install-deps)");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "hog.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir / "hog.wasm");
  const std::string image = push_module(*registry, dir / "hog.wasm", "hog");
  ASSERT_FALSE(image.empty());
  const std::string spec = "version: v1\ndeployment: wasmhog\napi: {enabled: false}\nservices:\n"
                           "  hog:\n    image: {name: \"" + image + "\"}\n"
                           "    resources: {memory: 64Mi, cpu: 0.5}\n"
                           "    scale: {mode: fixed, replicas: 1}\n    errors: {on_panic: {action: shutdown}}\n";
  auto deploy = deploy_spec(spec, "wasmhog", dir.path(), {});
  const std::string stopped = "the guest reached its memory limit of 67108864 bytes and was stopped";
  const std::string unavailable = "resource limits cannot be applied to WebAssembly guests on this host";
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::string log = deploy->log();
        return log.find(stopped) != std::string::npos || log.find("WASM instance exited") != std::string::npos ||
               log.find(unavailable) != std::string::npos || !deploy->running();
      },
      180s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  const std::string log = deploy->log();
  if (log.find(unavailable) != std::string::npos) {
    // A host without usable cgroups says so once, at WARN.
    EXPECT_EQ(count_of(log, unavailable), 1u) << log;
  } else {
    EXPECT_NE(log.find(stopped), std::string::npos) << log;
    EXPECT_EQ(log.find("WASM instance exited"), std::string::npos) << "the guest grew to its own end\n" << log;
  }
  ctrl_c_and_wait(*deploy);
}

}  // namespace
}  // namespace korvan::cli
