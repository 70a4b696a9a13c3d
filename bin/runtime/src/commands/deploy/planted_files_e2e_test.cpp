// Another local user (nobody, uid 65534) plants files where korvan keeps its
// state and run-time records: a record listing root's file, directory and
// process; parts of the state directory made open to everyone; an owner file
// naming a state directory of its own; a lock it holds. `korvan deploy` and
// `korvan down` refuse them with the path, owner, mode and fix, and touch
// none of root's things; a held lock ends the wait with the holder's name.
// Real runc and wireguard-go, in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/src/creation_record.hpp"
#include "core/src/process.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli::planted_files_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void set_mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// Runs `script` with sh as nobody, with no supplementary groups, `input` on
// its standard input.
testing::CommandResult as_nobody(const std::string& script, const std::string& input = "") {
  return testing::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script}, {},
                              input);
}

std::string sh_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class PlantedFiles : public ::testing::Test {
 public:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
    KORVAN_REQUIRE(testing::have_program("setpriv") && testing::have_program("flock"), "setpriv and flock");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
    char name[16];
    std::snprintf(name, sizeof name, "p%04x", static_cast<unsigned>(::getpid()) & 0xffff);
    deployment_ = name;
    // Others may pass through (never write) the test's directory, so nobody
    // reaches what the cases open to it below.
    set_mode(dir_.path(), 0711);

    // Root's things a planted record names.
    victim_file_ = dir_ / "victim" / "file";
    victim_tree_ = dir_ / "victim" / "tree";
    testing::write_file(victim_file_, "root's");
    testing::write_file(victim_tree_ / "sub" / "f", "root's");
    victim_ = testing::TestProcess::start({"sleep", "300"}, {}, dir_ / "victim.log");
  }

  void TearDown() override {
    if (registry_) (void)testing::run_command(korvan({"down", deployment_}), env());
    victim_.reset();
    registry_.reset();
    netns_.reset();
  }

  fs::path state() const { return dir_ / "state"; }
  fs::path run_dir() const { return dir_ / "run"; }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // Bundles, volumes and the image cache in the state directory, where
    // they are by default.
    std::vector<std::string> out = {"NO_COLOR=1", "KORVAN_RUN_DIR=" + run_dir().string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  std::vector<std::string> korvan(std::vector<std::string> args) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string(), "--no-tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  fs::path write_spec(const std::string& extra = "") const {
    const fs::path file = dir_ / (deployment_ + ".korvan.yml");
    testing::write_file(file, "version: v1\ndeployment: " + deployment_ +
                                  "\napi: {enabled: false}\nservices:\n  idle:\n    image: {name: \"" + image_ +
                                  "\"}\n    command: {args: " + kIdle + "}\n    scale: {mode: fixed, replicas: 1}\n" +
                                  extra);
    return file;
  }

  // A record listing root's file, directory and process.
  std::string planted_record() const {
    const auto start = core::process_start_time(victim_->pid());
    return "{\"deployment\": \"" + deployment_ + "\", \"entries\": [" +
           "{\"kind\": \"file\", \"name\": \"" + victim_file_.string() + "\"}, " +
           "{\"kind\": \"directory\", \"name\": \"" + victim_tree_.string() + "\"}, " +
           "{\"kind\": \"process\", \"name\": \"sleep\", \"pid\": " + std::to_string(victim_->pid()) +
           ", \"start_time\": " + std::to_string(start.value_or(0)) + "}]}";
  }

  // Root's file, directory and process are all still there.
  void expect_victims_untouched() {
    EXPECT_TRUE(fs::exists(victim_file_));
    EXPECT_TRUE(fs::exists(victim_tree_ / "sub" / "f"));
    EXPECT_TRUE(victim_->running()) << "root's process was killed";
  }

  // Nothing of the deployment came up.
  void expect_nothing_started() {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    EXPECT_TRUE(listed.out.empty()) << listed.out;
    auto links = testing::run_command({"ip", "-br", "link"}).out;
    EXPECT_EQ(links.find(deployment_), std::string::npos) << links;
  }

  std::unique_ptr<testing::PrivateNetns> netns_;
  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::string deployment_;
  fs::path victim_file_;
  fs::path victim_tree_;
  std::unique_ptr<testing::TestProcess> victim_;
};

// Each row leaves the state directory as another user could have made it;
// the deploy must refuse it before it starts anything, naming the path, its
// owner and mode and the fix.
TEST_F(PlantedFiles, DeployRefusesAStateDirectoryAnotherUserCouldWrite) {
  struct Case {
    const char* name;
    // Run as nobody in an open state directory ({state} and {record} are
    // replaced), before root closes the state directory again (or not).
    std::string plant;
    bool closed_again;
    std::string refused;  // the path the error names
    std::vector<std::string> says;
  };
  const std::string record_path = (state() / "deployments" / (deployment_ + ".json")).string();
  const std::vector<Case> cases = {
      {"a state directory others can write, with a record in it",
       "mkdir {state}/deployments && cat > {record}", false, state().string(),
       {"owned by root (uid 0)", "mode 0777", "fix: chmod go-w " + state().string()}},
      {"deployments/ made by another user first",
       "mkdir -m 0755 {state}/deployments && cat > {record}", true, (state() / "deployments").string(),
       {"owned by nobody (uid 65534)", "mode 0755", "fix: chown root " + (state() / "deployments").string()}},
      {"bundles/ made open by another user",
       "mkdir -m 0777 {state}/bundles", true, (state() / "bundles").string(),
       {"owned by nobody (uid 65534)", "mode 0777", "chown root ", "chmod go-w "}},
      {"volumes/ made open by another user",
       "mkdir -m 0777 {state}/volumes", true, (state() / "volumes").string(),
       {"owned by nobody (uid 65534)", "mode 0777"}},
  };
  const auto spec = write_spec();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::create_directory(state());
    set_mode(state(), 0777);
    std::string script = c.plant;
    for (auto [key, value] : {std::pair{std::string("{state}"), sh_quoted(state())},
                              std::pair{std::string("{record}"), sh_quoted(record_path)}})
      for (auto at = script.find(key); at != std::string::npos; at = script.find(key))
        script.replace(at, key.size(), value);
    ASSERT_EQ(as_nobody(script, planted_record()).exit_code, 0);
    if (c.closed_again) set_mode(state(), 0700);

    auto deploy = testing::run_command(korvan({"deploy", spec.string()}), env());
    EXPECT_NE(deploy.exit_code, 0) << deploy.out << deploy.err;
    EXPECT_NE(deploy.err.find("Refusing " + c.refused + ": it is owned by "), std::string::npos) << deploy.err;
    for (const auto& s : c.says) EXPECT_NE(deploy.err.find(s), std::string::npos) << "missing '" << s << "' in " << deploy.err;
    expect_victims_untouched();
    expect_nothing_started();
    EXPECT_FALSE(fs::exists(run_dir() / "deployments" / (deployment_ + ".owner"))) << "owned before the refusal";
  }
}

// An older version under `umask 000` left the run directory open; another
// user planted an owner file naming a state directory of its own, whose
// record lists root's things. `down` refuses it and acts on nothing; so it
// does once the directory is closed again but the planted file stays.
TEST_F(PlantedFiles, DownRefusesAPlantedOwnerFile) {
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(run_dir() / "deployments");
  set_mode(run_dir(), 0777);
  set_mode(run_dir() / "deployments", 0777);
  fs::create_directory(theirs);
  set_mode(theirs, 0777);
  const auto start = core::process_start_time(victim_->pid());
  const std::string owner = "pid " + std::to_string(victim_->pid()) + "\nstart " + std::to_string(start.value_or(0)) +
                            "\nstate_dir " + (theirs / "state").string() + "\n";
  ASSERT_EQ(as_nobody("mkdir -p " + sh_quoted(theirs / "state" / "deployments")).exit_code, 0);
  // The planted texts, written as nobody through standard input.
  ASSERT_EQ(as_nobody("cat > " + sh_quoted(theirs / "state" / "deployments" / (deployment_ + ".json")), planted_record())
                .exit_code,
            0);
  ASSERT_EQ(as_nobody("cat > " + sh_quoted(run_dir() / "deployments" / (deployment_ + ".owner")), owner).exit_code, 0);

  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> says;
  };
  const fs::path owner_file = run_dir() / "deployments" / (deployment_ + ".owner");
  const std::vector<Case> cases = {
      {"in an open run directory", [] {},
       {"Refusing " + owner_file.string() + ": " + (run_dir() / "deployments").string() + " above it",
        "mode 0777", "chmod go-w"}},
      {"once the run directory is closed again",
       [&] {
         set_mode(run_dir(), 0755);
         set_mode(run_dir() / "deployments", 0755);
       },
       {"Refusing " + owner_file.string() + ": it is owned by nobody (uid 65534) and has mode 0",
        "chown root " + owner_file.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto down = testing::run_command(korvan({"down", deployment_}), env());
    EXPECT_NE(down.exit_code, 0) << down.out << down.err;
    for (const auto& s : c.says) EXPECT_NE(down.err.find(s), std::string::npos) << "missing '" << s << "' in " << down.err;
    expect_victims_untouched();
    EXPECT_TRUE(fs::exists(owner_file)) << "the planted file is the admin's to look at";
  }
  fs::remove(owner_file);
}

// Under `umask 000` every directory and file korvan makes in the state and
// run-time directories still has its own mode: none is open to others.
TEST_F(PlantedFiles, AnOpenUmaskLeavesNothingOthersCanWrite) {
  const mode_t old = ::umask(0);
  auto deploy = testing::run_command(
      korvan({"deploy", "--detach",
              write_spec("    storage:\n      - {type: named, name: keep, target: /data}\n"
                         "      - {type: anonymous, target: /scratch}\n")
                  .string()}),
      env());
  ::umask(old);
  ASSERT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;

  // Deeper: the volumes, the logs, each container's bundle and root. A
  // container's root takes the image's mode for "/" (0755 in this image;
  // 0755 too for an image that has none), never the umask's. What is inside
  // a root or a volume is the container's.
  std::vector<fs::path> deeper = {state() / "volumes" / "keep", state() / "bundles" / "_logs"};
  for (const auto& top : {state() / "volumes" / "_anon", state() / "bundles", state() / "bundles" / "_logs",
                          state() / "rootfs"}) {
    std::error_code ec;
    for (fs::directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) deeper.push_back(it->path());
  }
  std::size_t roots = 0;
  for (const auto& bundle : fs::directory_iterator(state() / "bundles")) {
    if (bundle.path().filename() == "_logs" || !bundle.is_directory()) continue;
    for (const char* part : {"upper", "rootfs"})
      if (fs::exists(bundle.path() / part)) deeper.push_back(bundle.path() / part);
    ++roots;
    EXPECT_EQ(mode_of(bundle.path() / "rootfs"), 0755u) << "the container's /";
  }
  EXPECT_EQ(roots, 1u);
  for (const auto& root : fs::directory_iterator(state() / "rootfs"))
    if (root.is_directory() && root.path().filename().string().front() != '.')
      EXPECT_EQ(mode_of(root.path()), 0755u) << root.path() << ": the image's /";
  for (const auto& p : deeper) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(mode_of(p) & 022, 0u) << std::oct << mode_of(p);
  }
  EXPECT_EQ(mode_of(state() / "volumes" / "keep"), 0755u);

  std::vector<fs::path> checked = {state(), run_dir(), run_dir() / "deployments"};
  for (const auto& dir : {state(), run_dir(), run_dir() / "deployments", state() / "deployments"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) checked.push_back(it->path());
  }
  for (const auto& p : checked) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(mode_of(p) & 022, 0u) << std::oct << mode_of(p);
  }
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(run_dir() / "deployments"), 0755u);
  EXPECT_EQ(mode_of(run_dir() / "deployments" / (deployment_ + ".owner")), 0644u);
  EXPECT_EQ(mode_of(run_dir() / "addresses.lock"), 0600u);
  EXPECT_EQ(mode_of(state() / "deployments" / (deployment_ + ".json")), 0600u);

  auto down = testing::run_command(korvan({"down", deployment_}), env());
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
  EXPECT_TRUE(listed.out.empty()) << listed.out;
  EXPECT_FALSE(fs::exists(run_dir() / "deployments" / (deployment_ + ".lock")));
}

// Lock files an older version left readable, opened and held by another
// user's process: the deploy neither hangs without a word nor blames a dead
// pid. It waits within KORVAN_LOCK_WAIT, says who holds the lock, and gives
// up naming that process.
TEST_F(PlantedFiles, ALockAnotherUserHoldsEndsTheWaitAndNamesTheHolder) {
  fs::create_directories(run_dir() / "deployments");
  set_mode(run_dir(), 0755);
  set_mode(run_dir() / "deployments", 0755);
  // An owner that ended long ago.
  core::ProcessOptions opts;
  opts.argv = {"true"};
  auto ended = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(ended.has_value());
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait().has_value());

  struct Case {
    const char* name;
    fs::path lock;
    std::string gave_up;  // the line that ends the wait
    std::vector<std::string> says;
    std::string never;
  };
  const fs::path table_lock = run_dir() / "addresses.lock";
  const fs::path own_lock = run_dir() / "deployments" / (deployment_ + ".lock");
  // Without its overlay the deploy goes on (its replicas unreachable
  // through it), as for any failed overlay set-up.
  const std::vector<Case> cases = {
      {"the host's address table", table_lock, "Gave up waiting for " + table_lock.string() + " after 3s: it is held by ",
       {"Waiting for " + table_lock.string() + ", held by process "}, ""},
      {"the deployment's own lock", own_lock,
       "Deployment '" + deployment_ + "' is locked: " + own_lock.string() + " is held by process ",
       {"Error:"},
       "already running in process " + std::to_string(dead)},
  };
  const auto spec = write_spec();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(run_dir() / "deployments" / (deployment_ + ".owner"),
                        "pid " + std::to_string(dead) + "\nstart 1\nstate_dir " + state().string() + "\n");
    testing::write_file(c.lock, "");
    set_mode(c.lock, 0644);
    auto holder = testing::TestProcess::start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock",
                                               "--exclusive", "--no-fork", c.lock.string(), "sh", "-c",
                                               "echo held; exec sleep 300"},
                                              {}, dir_ / "holder.log");
    ASSERT_TRUE(testing::wait_until([&] { return holder->log().find("held") != std::string::npos; }, 20s));
    const std::string who = "process " + std::to_string(holder->pid()) + " (sleep, run by nobody (uid 65534))";

    auto deploy = testing::TestProcess::start(korvan({"deploy", spec.string()}), env({"KORVAN_LOCK_WAIT=3s"}),
                                              dir_ / "deploy.log");
    ASSERT_TRUE(testing::wait_until(
        [&] { return deploy->log().find(c.gave_up) != std::string::npos || !deploy->running(); }, 180s))
        << "the deploy hangs: " << deploy->log();
    deploy->stop();
    const std::string log = deploy->log();
    EXPECT_NE(log.find(c.gave_up), std::string::npos) << log;
    for (const auto& s : c.says) EXPECT_NE(log.find(s), std::string::npos) << "missing '" << s << "' in " << log;
    EXPECT_NE(log.find(who), std::string::npos) << log;
    if (!c.never.empty()) EXPECT_EQ(log.find(c.never), std::string::npos) << log;
    EXPECT_EQ(mode_of(c.lock), 0600u) << "the older lock file is narrowed";
    holder->stop();
    auto down = testing::run_command(korvan({"down", deployment_}), env());
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    expect_nothing_started();
    fs::remove(c.lock);
  }
}

}  // namespace
}  // namespace korvan::cli::planted_files_e2e_test
