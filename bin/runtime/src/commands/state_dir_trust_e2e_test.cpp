// Another local user (nobody, uid 65534) in root's image store: a state
// directory or store directory of theirs, a blob replaced by a link to a
// root-only file. `korvan pull`, `export` and `import` refuse them before
// they read or write anything there, never read through the link, and leave
// nothing they make open to others whatever the umask; an export's file is
// private until it is complete. Real registry (the test fixture).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <poll.h>

#include "core/src/sha256.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli::state_dir_trust_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every path below `dir` (and `dir`) with its mode and owner, without
// following links: what a command changed there.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  auto note = [&out](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0)
      out[p.string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_size);
  };
  note(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) note(it->path());
  return out;
}

class StoreTrust : public ::testing::Test {
 public:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
    // Others may pass through (never write) the test's directory.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    secret_text_ = "root-only-secret-" + std::to_string(::getpid());
    testing::write_file(secret_file(), secret_text_ + "\n");
    ASSERT_EQ(::chmod(secret_file().c_str(), 0600), 0);
  }

  fs::path state() const { return dir_ / "state"; }
  fs::path secret_file() const { return dir_ / "secret"; }

  testing::CommandResult korvan(std::vector<std::string> args, const fs::path& state_dir) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--state-dir", state_dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv, {"NO_COLOR=1"});
  }

  // A store holding the fixture's image, pulled as root.
  void pull_into(const fs::path& state_dir) const {
    auto pulled = korvan({"pull", image_}, state_dir);
    ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
  }

  // The largest stored blob: the image's layer.
  fs::path layer_blob(const fs::path& state_dir) const {
    fs::path best;
    std::uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator(state_dir / "registry" / "blobs" / "sha256"))
      if (e.is_regular_file() && e.file_size() > size) {
        size = e.file_size();
        best = e.path();
      }
    return best;
  }

  // Neither the secret nor its digest shows anywhere.
  void expect_no_secret(const std::string& text) const {
    EXPECT_EQ(text.find(secret_text_), std::string::npos) << text;
    const std::string digest = core::sha256_hex(secret_text_ + "\n");
    EXPECT_EQ(text.find(digest), std::string::npos) << "the secret's digest: " << text;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::string secret_text_;
};

// A layer blob replaced by a link to a root-only file (made by another user
// or not): the export fails naming the blob, and no file it wrote, no
// message it printed holds anything of the secret.
TEST_F(StoreTrust, ExportNeverReadsABlobThroughALink) {
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "a link another user made" : "a link root made");
    fs::remove_all(state());
    pull_into(state());
    const fs::path blob = layer_blob(state());
    ASSERT_FALSE(blob.empty());
    fs::remove(blob);
    fs::create_symlink(secret_file(), blob);
    if (theirs) ASSERT_EQ(::lchown(blob.c_str(), kNobody, kNobody), 0);

    const fs::path out_dir = dir_ / "out";
    fs::remove_all(out_dir);
    fs::create_directory(out_dir);
    auto exported = korvan({"export", image_, "-o", (out_dir / "image.tar").string()}, state());
    EXPECT_NE(exported.exit_code, 0) << exported.out << exported.err;
    EXPECT_NE(exported.err.find("Refusing " + blob.string() + ": it is a symbolic link"), std::string::npos)
        << exported.err;
    expect_no_secret(exported.out + exported.err);
    EXPECT_TRUE(fs::is_empty(out_dir)) << "the export left a file";
    for (const auto& e : fs::directory_iterator(out_dir)) expect_no_secret(testing::read_file(e.path()));
  }
}

// A state directory, or a directory of the store, that another user owns:
// pull, export and import refuse it before they read or write anything
// there, naming it.
TEST_F(StoreTrust, AStateOrStoreDirectoryAnotherUserOwnsIsRefusedBeforeAnyAccess) {
  // An archive to import, exported from a sound store.
  const fs::path good = dir_ / "good";
  pull_into(good);
  const fs::path archive = dir_ / "image.tar";
  auto exported = korvan({"export", image_, "-o", archive.string()}, good);
  ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  EXPECT_EQ(mode_of(archive), 0644u);

  struct Case {
    const char* name;
    fs::path theirs;  // chowned to nobody after a sound pull
  };
  const std::vector<Case> cases = {
      {"the state directory", state()},
      {"registry/", state() / "registry"},
      {"registry/blobs/sha256/", state() / "registry" / "blobs" / "sha256"},
      {"registry/manifests/", state() / "registry" / "manifests"},
      {"cache/", state() / "cache"},
  };
  const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"pull", {"pull", image_}},
      {"export", {"export", image_, "-o", (dir_ / "out.tar").string()}},
      {"import", {"import", archive.string(), "--tag", "again:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    pull_into(state());
    ASSERT_EQ(::lchown(c.theirs.c_str(), kNobody, kNobody), 0);
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(command);
      const auto before = listing(state());
      auto ran = korvan(args, state());
      EXPECT_NE(ran.exit_code, 0) << ran.out << ran.err;
      EXPECT_NE(ran.err.find("Refusing " + c.theirs.string() + ": it is owned by nobody (uid 65534)"),
                std::string::npos)
          << ran.err;
      EXPECT_EQ(listing(state()), before) << "the state directory changed";
      EXPECT_FALSE(fs::exists(dir_ / "out.tar"));
    }
  }
}

// Under `umask 000` every directory and file pull makes has its own mode:
// nothing is open to others, the state directory is 0700. One an older
// version left readable is narrowed.
TEST_F(StoreTrust, PullUnderAnOpenUmaskLeavesNothingOthersCanWrite) {
  const mode_t old = ::umask(0);
  auto pulled = korvan({"pull", image_}, state());
  ::umask(old);
  ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
  EXPECT_EQ(mode_of(state()), 0700u);
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(state()), end; it != end; ++it) {
    SCOPED_TRACE(it->path().string());
    ++seen;
    EXPECT_EQ(mode_of(it->path()) & 022, 0u) << std::oct << mode_of(it->path());
  }
  EXPECT_GE(seen, 7u);  // cache, registry, blobs, sha256, manifests, the blobs, ...

  ASSERT_EQ(::chmod(state().c_str(), 0755), 0);
  auto again = korvan({"pull", image_}, state());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(mode_of(state()), 0700u);
}

// The export's file is 0600 from its creation until it is complete and
// checked, whatever the umask; then it takes its final mode. Each new file
// in the output's directory, and each write to it, is looked at while the
// export is stopped. A small image's export can be over before the watcher
// looks (a busy machine): it is then run again, a few times.
TEST_F(StoreTrust, AnExportsFileIsPrivateWhileItIsWritten) {
  pull_into(state());
  const fs::path out_dir = dir_ / "out";
  fs::create_directory(out_dir);
  const std::string program = testing::korvan_binary().string();
  const std::string state_dir = state().string();
  const std::string output = (out_dir / "image.tar").string();

  std::vector<mode_t> seen;
  for (int attempt = 0; attempt < 10 && seen.empty(); ++attempt) {
    fs::remove(out_dir / "image.tar");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out_dir.c_str(), IN_CREATE | IN_MODIFY), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "--state-dir", state_dir.c_str(), "export", image_.c_str(), "-o",
              output.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      pollfd p{watch, POLLIN, 0};
      (void)::poll(&p, 1, 50);
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        const std::string name = e->len > 0 ? e->name : "";
        if (name.find(".tmp.") != std::string::npos) {
          ::kill(pid, SIGSTOP);
          struct stat st {};
          if (::lstat((out_dir / name).c_str(), &st) == 0) seen.push_back(st.st_mode & 07777);
          ::kill(pid, SIGCONT);
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the export hangs";
    }
    ::close(watch);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(mode_of(out_dir / "image.tar"), 0644u);
  }
  ASSERT_FALSE(seen.empty()) << "the temporary file was never seen";
  for (const mode_t m : seen) EXPECT_EQ(m, 0600u) << std::oct << m;
}

}  // namespace
}  // namespace korvan::cli::state_dir_trust_e2e_test
