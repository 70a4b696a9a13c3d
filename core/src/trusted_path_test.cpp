#include "core/src/trusted_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/src/support.hpp"

namespace korvan::core::trusted_path_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void make_dir(const fs::path& p, mode_t mode, uid_t owner = 0) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
}

void make_file(const fs::path& p, mode_t mode, uid_t owner = 0) {
  testing::write_file(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
}

// The umask of the calling thread's process, restored on destruction.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

class TrustedPath : public ::testing::Test {
 protected:
  void SetUp() override { KORVAN_REQUIRE(::geteuid() == 0, "root (to give files to another user)"); }
  testing::TempDir dir_;
};

TEST_F(TrustedPath, DirectoriesAreMadeWithTheirModeWhateverTheUmask) {
  Umask open_umask(0);
  const fs::path state = dir_ / "a" / "state";
  ASSERT_TRUE(ensure_trusted_dir(state, 0700).has_value());
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(state), 0700u);
  const fs::path run = dir_ / "run" / "deployments";
  ASSERT_TRUE(ensure_trusted_dir(run, 0755).has_value());
  EXPECT_EQ(mode_of(dir_ / "run"), 0755u);
  EXPECT_EQ(mode_of(run), 0755u);
  // An existing directory of ours that others may only read is narrowed.
  make_dir(dir_ / "open", 0755);
  ASSERT_TRUE(ensure_trusted_dir(dir_ / "open", 0700).has_value());
  EXPECT_EQ(mode_of(dir_ / "open"), 0700u);
}

// Each row: what another user could have made of a directory korvan is about
// to use, and what the refusal must say.
TEST_F(TrustedPath, DirectoriesAnotherUserOwnsOrCanWriteAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> plant;  // makes root/x/state one way or another
    std::string refused;                              // path the message names first
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"owned by another user",
       [](const fs::path& r) { make_dir(r / "x" / "state", 0700, kNobody); },
       "state",
       {"owned by nobody (uid 65534)", "mode 0700", "fix: chown root ", "korvan trusts only what root owns"}},
      {"writable by others",
       [](const fs::path& r) { make_dir(r / "x" / "state", 0777); },
       "state",
       {"owned by root (uid 0)", "mode 0777", "fix: chmod go-w "}},
      {"writable by its group",
       [](const fs::path& r) { make_dir(r / "x" / "state", 0770); },
       "state",
       {"mode 0770", "chmod go-w"}},
      {"another user's and open",
       [](const fs::path& r) { make_dir(r / "x" / "state", 0777, kNobody); },
       "state",
       {"fix: chown root " , " && chmod go-w "}},
      {"below a directory another user owns",
       [](const fs::path& r) {
         make_dir(r / "x", 0755, kNobody);
         make_dir(r / "x" / "state", 0700);
       },
       "x",
       {"above it is owned by nobody (uid 65534)", "another user could replace what is below it", "chown root"}},
      {"below a directory others can write",
       [](const fs::path& r) {
         make_dir(r / "x", 0777);
         make_dir(r / "x" / "state", 0700);
       },
       "x",
       {"mode 0777", "chmod go-w"}},
      {"a link another user made",
       [](const fs::path& r) {
         make_dir(r / "x", 0755);
         make_dir(r / "elsewhere", 0700);
         fs::create_symlink(r / "elsewhere", r / "x" / "state");
         ASSERT_EQ(::lchown((r / "x" / "state").c_str(), kNobody, kNobody), 0);
       },
       "state",
       {"symbolic link owned by nobody (uid 65534)", "remove the link"}},
      {"our link to another user's directory",
       [](const fs::path& r) {
         make_dir(r / "x", 0755);
         make_dir(r / "theirs", 0700, kNobody);
         fs::create_symlink(r / "theirs", r / "x" / "state");
       },
       "theirs",
       {"owned by nobody (uid 65534)"}},
      {"a file where a directory belongs",
       [](const fs::path& r) {
         make_dir(r / "x", 0755);
         make_file(r / "x" / "state", 0600);
       },
       "state",
       {"not a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    c.plant(root.path());
    const fs::path state = root / "x" / "state";
    const auto before = mode_of(state);
    auto made = ensure_trusted_dir(state, 0700);
    ASSERT_FALSE(made.has_value());
    const std::string text = made.error().message();
    EXPECT_EQ(text.rfind("Refusing ", 0), 0u) << text;
    EXPECT_NE(text.find(c.refused), std::string::npos) << text;
    for (const auto& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << "missing '" << s << "' in " << text;
    EXPECT_EQ(made.error().code(), std::errc::operation_not_permitted);
    // Nothing is made below it either.
    auto below = ensure_trusted_dir(state / "deployments", 0700);
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().message().rfind("Refusing ", 0), 0u) << below.error().message();
    EXPECT_FALSE(fs::exists(state / "deployments")) << "created below a refused directory";
    EXPECT_EQ(mode_of(state), before) << "a refused directory was changed";
  }
}

TEST_F(TrustedPath, StickyDirectoriesAndOurOwnLinksAreFine) {
  make_dir(dir_ / "shared", 01777);
  EXPECT_TRUE(ensure_trusted_dir(dir_ / "shared" / "state", 0700).has_value());
  make_dir(dir_ / "real", 0700);
  fs::create_symlink(dir_ / "real", dir_ / "link");
  EXPECT_TRUE(ensure_trusted_dir(dir_ / "link", 0700).has_value());
  EXPECT_TRUE(ensure_trusted_dir(dir_ / "link" / "deployments", 0700).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "deployments"));
}

TEST_F(TrustedPath, FilesAnotherUserOwnsOrCanWriteAreRefusedAndNewOnesGetTheirMode) {
  make_dir(dir_ / "d", 0700);
  make_file(dir_ / "d" / "theirs.owner", 0600, kNobody);
  make_file(dir_ / "d" / "open.owner", 0666);
  make_file(dir_ / "d" / "fine.owner", 0644);
  ASSERT_EQ(::mkfifo((dir_ / "d" / "fifo.owner").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "d" / "fine.owner", dir_ / "d" / "link.owner");

  struct Case {
    const char* file;
    std::string says;  // empty: read fine
  };
  for (const Case& c : std::vector<Case>{{"theirs.owner", "owned by nobody (uid 65534)"},
                                         {"open.owner", "mode 0666"},
                                         {"fifo.owner", "not a regular file"},
                                         {"link.owner", "symbolic link"},
                                         {"fine.owner", ""}}) {
    SCOPED_TRACE(c.file);
    auto read = read_trusted_file(dir_ / "d" / c.file, 1024);
    if (c.says.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().flat();
      EXPECT_EQ(**read, "x");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message().rfind("Refusing " + (dir_ / "d" / c.file).string() + ": ", 0), 0u)
        << read.error().message();
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << read.error().message();
  }
  auto missing = read_trusted_file(dir_ / "d" / "none.owner", 1024);
  ASSERT_TRUE(missing.has_value()) << missing.error().flat();
  EXPECT_FALSE(missing->has_value());

  // A file in a directory another user can write is not read at all.
  make_dir(dir_ / "open", 0777);
  make_file(dir_ / "open" / "x.owner", 0644);
  auto in_open = read_trusted_file(dir_ / "open" / "x.owner", 1024);
  ASSERT_FALSE(in_open.has_value());
  EXPECT_NE(in_open.error().message().find((dir_ / "open").string() + " above it"), std::string::npos)
      << in_open.error().message();

  // Created, or an older wider one narrowed: exactly the mode asked for.
  Umask open_umask(0);
  for (const char* name : {"new.lock", "open.owner"}) {
    SCOPED_TRACE(name);
    auto fd = open_trusted_file(dir_ / "d" / name, O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().flat();
    EXPECT_EQ(mode_of(dir_ / "d" / name), 0600u);
  }
  EXPECT_FALSE(open_trusted_file(dir_ / "d" / "theirs.owner", O_RDWR | O_CREAT, 0600).has_value());
}

// A store's files are read only when they are regular files of root's that
// no one else can write: a link is never followed, whatever it names.
TEST_F(TrustedPath, StoredFilesAreNeverReadThroughALinkNorFromAnotherUser) {
  const fs::path secret = dir_ / "secret";
  testing::write_file(secret, "root's secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  make_dir(dir_ / "blobs", 0700);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string says;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"root's regular file", [](const fs::path& p) { make_file(p, 0644); }, ""},
      {"a link to a root-only file",
       [&](const fs::path& p) { fs::create_symlink(secret, p); }, "it is a symbolic link"},
      {"a link another user made", [&](const fs::path& p) {
         fs::create_symlink(secret, p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       }, "it is a symbolic link"},
      {"another user's file", [](const fs::path& p) { make_file(p, 0644, kNobody); }, "owned by nobody (uid 65534)"},
      {"a file others may write", [](const fs::path& p) { make_file(p, 0666); }, "mode 0666"},
      {"a directory", [](const fs::path& p) { make_dir(p, 0700); }, "not a regular file"},
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blob = dir_ / "blobs" / std::to_string(i++);
    c.make(blob);
    auto fd = open_stored_file(blob);
    if (c.says.empty()) {
      EXPECT_TRUE(fd.has_value()) << fd.error().flat();
      continue;
    }
    ASSERT_FALSE(fd.has_value());
    EXPECT_NE(fd.error().flat().find("Refusing " + blob.string() + ": " ), std::string::npos) << fd.error().flat();
    EXPECT_NE(fd.error().flat().find(c.says), std::string::npos) << fd.error().flat();
    EXPECT_EQ(fd.error().flat().find("secret"), std::string::npos) << fd.error().flat();
  }
  auto missing = open_stored_file(dir_ / "blobs" / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().frames().back().code.value(), ENOENT);
}

// A module is loaded only from a file root owns and no one else can write,
// in directories no one else can write (sticky ones aside), reached through
// no link another user made.
TEST_F(TrustedPath, ModulesAreTrustedOnlyWhenNoOtherUserCanChangeThem) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the module's path, made below `base`
    std::string says;                               // empty: trusted
  };
  const std::vector<Case> cases = {
      {"root's module in root's directory",
       [](const fs::path& base) {
         make_file(base / "lib" / "m.so", 0755);
         return base / "lib" / "m.so";
       }, ""},
      {"below a sticky world-writable directory (/var/tmp)",
       [](const fs::path& base) {
         make_dir(base / "tmp", 01777);
         make_file(base / "tmp" / "build" / "m.so", 0644);
         return base / "tmp" / "build" / "m.so";
       }, ""},
      {"another user's module",
       [](const fs::path& base) {
         make_file(base / "lib" / "m.so", 0755, kNobody);
         return base / "lib" / "m.so";
       }, "owned by nobody (uid 65534)"},
      {"a module others may write",
       [](const fs::path& base) {
         make_file(base / "lib" / "m.so", 0777);
         return base / "lib" / "m.so";
       }, "mode 0777"},
      {"in a directory another user owns",
       [](const fs::path& base) {
         make_dir(base / "theirs", 0755, kNobody);
         make_file(base / "theirs" / "m.so", 0755);
         return base / "theirs" / "m.so";
       }, "above it is owned by nobody (uid 65534)"},
      {"in a world-writable directory that is not sticky",
       [](const fs::path& base) {
         make_dir(base / "open", 0777);
         make_file(base / "open" / "m.so", 0755);
         return base / "open" / "m.so";
       }, "mode 0777"},
      {"through another user's link",
       [](const fs::path& base) {
         make_file(base / "lib" / "m.so", 0755);
         fs::create_symlink(base / "lib" / "m.so", base / "link.so");
         EXPECT_EQ(::lchown((base / "link.so").c_str(), kNobody, kNobody), 0);
         return base / "link.so";
       }, "symbolic link owned by nobody"},
      {"through root's link into another user's directory",
       [](const fs::path& base) {
         make_dir(base / "theirs", 0755, kNobody);
         make_file(base / "theirs" / "m.so", 0755);
         fs::create_symlink(base / "theirs" / "m.so", base / "link.so");
         return base / "link.so";
       }, "above it is owned by nobody (uid 65534)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_ / ("m" + std::to_string(i++));
    make_dir(base, 0755);
    const fs::path module = c.make(base);
    auto trusted = check_trusted_module(module);
    if (c.says.empty()) {
      EXPECT_TRUE(trusted.has_value()) << trusted.error().flat();
    } else {
      ASSERT_FALSE(trusted.has_value());
      EXPECT_NE(trusted.error().flat().find(c.says), std::string::npos) << trusted.error().flat();
    }
  }
}

}  // namespace
}  // namespace korvan::core::trusted_path_test
