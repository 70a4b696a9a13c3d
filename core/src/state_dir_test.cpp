#include "core/src/state_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/src/support.hpp"

namespace korvan::core::state_dir_test {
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

struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override { KORVAN_REQUIRE(::geteuid() == 0, "root (to give files to another user)"); }
  fs::path state() const { return dir_ / "state"; }
  // A store as pull leaves it, every directory root's and private.
  void make_store() {
    for (const char* d : {"", "cache", "registry", "registry/blobs", "registry/blobs/sha256", "registry/manifests",
                          "registry/manifests/app", "registry/manifests/app/sha256", "registry/manifests/app/tags",
                          "bundles", "bundles/_logs", "deployments"})
      make_dir(state() / d, 0700);
  }
  testing::TempDir dir_;
};

TEST_F(StateDir, CreateMakesItPrivateWhateverTheUmaskAndExistingLeavesAMissingOneMissing) {
  Umask open_umask(0);
  auto looked = open_state_dir(state(), StateDirAccess::Existing);
  ASSERT_TRUE(looked.has_value()) << looked.error().flat();
  EXPECT_FALSE(looked->exists());
  EXPECT_FALSE(fs::exists(state()));

  auto made = open_state_dir(dir_ / "new" / "state", StateDirAccess::Create);
  ASSERT_TRUE(made.has_value()) << made.error().flat();
  EXPECT_TRUE(made->exists());
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "new" / "state"), 0700u);
}

TEST_F(StateDir, AnExistingOneOthersMayReadIsNarrowedByEveryCommand) {
  for (auto access : {StateDirAccess::Existing, StateDirAccess::Create}) {
    make_store();
    ASSERT_EQ(::chmod(state().c_str(), 0755), 0);
    auto opened = open_state_dir(state(), access);
    ASSERT_TRUE(opened.has_value()) << opened.error().flat();
    EXPECT_EQ(mode_of(state()), 0700u);
  }
}

// Another user's hand anywhere in the store's own directories, however deep,
// is refused naming the entry; root's private store passes.
TEST_F(StateDir, TheStoreIsCheckedAllTheWayDown) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refused;  // the entry named; empty: accepted
    std::string says;
  };
  const auto chown_to_nobody = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0); };
  const std::vector<Case> cases = {
      {"root's private store", [] {}, "", ""},
      {"the state directory another user's",
       [&] { chown_to_nobody(state()); }, state().string(), "owned by nobody (uid 65534)"},
      {"the state directory others may write", [&] { ASSERT_EQ(::chmod(state().c_str(), 0777), 0); },
       state().string(), "fix: chmod go-w " + state().string()},
      {"registry/ another user's", [&] { chown_to_nobody(state() / "registry"); },
       (state() / "registry").string(), "owned by nobody (uid 65534)"},
      {"blobs/sha256/ another user's", [&] { chown_to_nobody(state() / "registry" / "blobs" / "sha256"); },
       (state() / "registry" / "blobs" / "sha256").string(), "owned by nobody (uid 65534)"},
      {"blobs/sha256/ others may write",
       [&] { ASSERT_EQ(::chmod((state() / "registry" / "blobs" / "sha256").c_str(), 0777), 0); },
       (state() / "registry" / "blobs" / "sha256").string(), "mode 0777"},
      {"a manifest's tags/ another user's", [&] { chown_to_nobody(state() / "registry" / "manifests" / "app" / "tags"); },
       (state() / "registry" / "manifests" / "app" / "tags").string(), "owned by nobody (uid 65534)"},
      {"a link another user put among the manifests",
       [&] {
         fs::create_symlink("/etc", state() / "registry" / "manifests" / "etc");
         chown_to_nobody(state() / "registry" / "manifests" / "etc");
       },
       (state() / "registry" / "manifests" / "etc").string(), "symbolic link"},
      {"a blob replaced by a link root made",
       [&] {
         testing::write_file(dir_ / "secret", "root's");
         fs::create_symlink(dir_ / "secret", state() / "registry" / "blobs" / "sha256" / "ab");
       },
       (state() / "registry" / "blobs" / "sha256" / "ab").string(), "symbolic link"},
      {"a directory of the blob cache another user's", [&] { make_dir(state() / "cache" / "blobs", 0755, kNobody); },
       (state() / "cache" / "blobs").string(), "owned by nobody (uid 65534)"},
      {"deployments/ another user's", [&] { chown_to_nobody(state() / "deployments"); },
       (state() / "deployments").string(), "owned by nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_store();
    c.plant();
    for (auto access : {StateDirAccess::Existing, StateDirAccess::Create}) {
      const mode_t before = mode_of(state());
      auto opened = open_state_dir(state(), access);
      if (c.refused.empty()) {
        EXPECT_TRUE(opened.has_value()) << opened.error().flat();
        continue;
      }
      ASSERT_FALSE(opened.has_value());
      const std::string text = opened.error().flat();
      EXPECT_NE(text.find("Refusing " + c.refused + ": it is "), std::string::npos) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_EQ(opened.error().frames().back().code, std::make_error_code(std::errc::operation_not_permitted));
      if (c.refused == state().string()) EXPECT_EQ(mode_of(state()), before) << "changed on a refusal";
    }
  }
}

// What a container controls is not judged: a root file system's /tmp and a
// volume's content may be open to everyone.
TEST_F(StateDir, WhatContainersControlIsNotWalked) {
  make_store();
  make_dir(state() / "rootfs" / "abc" / "tmp", 01777);
  make_dir(state() / "volumes" / "data" / "shared", 0777, kNobody);
  make_dir(state() / "bundles" / "web-1" / "upper" / "tmp", 01777, kNobody);
  ASSERT_EQ(::chmod((state() / "rootfs").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((state() / "volumes").c_str(), 0700), 0);
  auto opened = open_state_dir(state(), StateDirAccess::Existing);
  EXPECT_TRUE(opened.has_value()) << opened.error().flat();
}

}  // namespace
}  // namespace korvan::core::state_dir_test
