#include "agent/src/storage_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;

class StorageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = StorageManager::create(dir_ / "volumes" / "nested");
    ASSERT_TRUE(m.has_value()) << m.error().flat();
    manager_.emplace(std::move(*m));
  }
  korvan::testing::TempDir dir_;
  std::optional<StorageManager> manager_;
};

TEST_F(StorageManagerTest, NamedVolumesAreCheckedCreatedOnceAndAttached) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {"data-1", true}, {"a", true},        {std::string(63, 'v'), true}, {"Data", false},
      {"-data", false}, {"data-", false},   {"", false},                  {std::string(64, 'v'), false},
      {"..", false},    {"a/b", false},     {"a_b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = manager_->ensure_volume(c.name);
    EXPECT_EQ(path.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*path, manager_->volume_dir() / c.name);
      EXPECT_TRUE(fs::is_directory(*path));
    } else {
      EXPECT_EQ(path.error().flat(), "Invalid volume name: " + c.name);
    }
  }
  // Only the valid names reached the disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(manager_->volume_dir()), fs::directory_iterator()), 3);

  fs::remove(manager_->volume_dir() / "data-1");
  auto again = manager_->ensure_volume("data-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(fs::exists(*again)) << "a known volume is returned without touching the disk";

  auto missing = manager_->attach_volume("db", "web-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().flat(), "Volume 'db' not found");
  ASSERT_TRUE(manager_->attach_volume("a", "web-1").has_value());
  ASSERT_TRUE(manager_->attach_volume("a", "web-1").has_value());
  EXPECT_EQ(manager_->volumes().at("a").users, std::set<std::string>{"web-1"});
}

TEST_F(StorageManagerTest, AnonymousVolumeKeys) {
  struct Case {
    std::string target;
    std::string key;
  };
  std::vector<Case> cases = {
      {"/var/lib/data", "_anon_var_lib_data"}, {"var/lib/data", "_anon_var_lib_data"},
      {"/data/", "_anon_data_"},               {"///", "_anon_"},
      {"data", "_anon_data"},
      // Targets that differ only where '/' and '_' meet keep distinct keys.
      {"/data/db", "_anon_data_db"},           {"/data_db", "_anon_data%5Fdb"},
      {"/a%5Fb", "_anon_a%255Fb"},             {"/a_/b", "_anon_a%5F_b"},
      {"/a/_b", "_anon_a_%5Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(anonymous_volume_name(c.target), c.key);
  }
}

TEST_F(StorageManagerTest, MountsS3BucketsOnceWithS3fsArguments) {
  // s3fs itself needs a bucket service; a stand-in records what it was given.
  auto record = dir_ / "args";
  auto fake = dir_ / "fake-s3fs";
  korvan::testing::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + record.string() + "\n");
  fs::permissions(fake, fs::perms::owner_all);
  manager_->set_s3fs_program_for_test(fake.string());

  const std::optional<std::string> endpoint = "http://127.0.0.1:9000";
  auto path = manager_->mount_s3("b", std::string("/x/y"), endpoint, "web-1");
  ASSERT_TRUE(path.has_value()) << path.error().flat();
  EXPECT_EQ(*path, manager_->volume_dir() / "s3mounts" / s3_mount_name("b", "/x/y", endpoint));
  EXPECT_TRUE(fs::is_directory(*path));
  EXPECT_EQ(korvan::testing::read_file(record),
            "b:/x/y\n" + path->string() + "\n-o\nallow_other,mp_umask=022,url=http://127.0.0.1:9000,use_path_request_style\n");
  auto again = manager_->mount_s3("b", std::string("/x/y"), endpoint, "web-2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(manager_->s3_mounts().at(s3_volume_key("b", "/x/y", endpoint)).users,
            (std::set<std::string>{"web-1", "web-2"}));
  auto recorded = korvan::testing::read_file(record);
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 4) << "the second call runs nothing";

  auto plain = manager_->mount_s3("logs", std::nullopt, std::nullopt, "web-1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(korvan::testing::read_file(record).find("logs\n" + plain->string() + "\n-o\nallow_other,mp_umask=022\n"),
            std::string::npos);
}

// Mounts that only look alike are different mounts: each gets its own
// directory and its own s3fs run.
TEST_F(StorageManagerTest, S3MountsDifferByBucketPrefixAndEndpoint) {
  auto record = dir_ / "args";
  auto fake = dir_ / "fake-s3fs";
  korvan::testing::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + record.string() + "\n");
  fs::permissions(fake, fs::perms::owner_all);
  manager_->set_s3fs_program_for_test(fake.string());
  using Opt = std::optional<std::string>;
  struct Mount {
    const char* what;
    std::string bucket;
    Opt prefix, endpoint;
  };
  const std::vector<Mount> mounts = {
      {"prefix a/b", "data", "a/b", std::nullopt},
      {"prefix a_b (once the same key as a/b)", "data", "a_b", std::nullopt},
      {"no prefix", "data", std::nullopt, std::nullopt},
      {"empty prefix", "data", "", std::nullopt},
      {"endpoint one", "data", "a/b", "http://127.0.0.1:9000"},
      {"endpoint two", "data", "a/b", "http://127.0.0.1:9001"},
      {"bucket whose name holds the prefix", "data_a", "b", std::nullopt},
  };
  std::set<fs::path> paths;
  std::set<std::string> keys;
  for (const auto& m : mounts) {
    SCOPED_TRACE(m.what);
    auto path = manager_->mount_s3(m.bucket, m.prefix, m.endpoint, "web-1");
    ASSERT_TRUE(path.has_value()) << path.error().flat();
    EXPECT_EQ(path->parent_path(), manager_->volume_dir() / "s3mounts");
    EXPECT_EQ(path->filename().string().rfind(m.bucket + "-", 0), 0u) << *path;
    paths.insert(*path);
    keys.insert(s3_volume_key(m.bucket, m.prefix, m.endpoint));
  }
  EXPECT_EQ(paths.size(), mounts.size());
  EXPECT_EQ(keys.size(), mounts.size());
  EXPECT_EQ(manager_->s3_mounts().size(), mounts.size());
}

TEST_F(StorageManagerTest, S3FailuresAndUnsafeInput) {
  auto failing = dir_ / "failing-s3fs";
  korvan::testing::write_file(failing, "#!/bin/sh\necho 'bucket not found' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string program, bucket;
    std::optional<std::string> prefix, endpoint;
    std::string error;
  };
  std::vector<Case> cases = {
      {"s3fs fails", failing.string(), "b", std::nullopt, std::nullopt, "IO error: s3fs mount failed: bucket not found\n"},
      {"s3fs missing", "/nonexistent/s3fs", "b2", std::nullopt, std::nullopt, "IO error: failed to execute s3fs: "},
      {"bucket climbing out", failing.string(), "..", std::nullopt, std::nullopt, "IO error: invalid S3 bucket name '..'"},
      {"bucket as an option", failing.string(), "-oallow_root", std::nullopt, std::nullopt,
       "IO error: invalid S3 bucket name '-oallow_root'"},
      {"endpoint adding options", failing.string(), "b3", std::nullopt, std::string("http://e,passwd_file=/x"),
       "IO error: invalid S3 endpoint 'http://e,passwd_file=/x'"},
      {"bucket adding options", failing.string(), "b,allow_root", std::nullopt, std::nullopt,
       "IO error: invalid S3 bucket name 'b,allow_root'"},
      {"bucket with a blank", failing.string(), "b x", std::nullopt, std::nullopt,
       "IO error: invalid S3 bucket name 'b x'"},
      {"bucket naming a prefix itself", failing.string(), "b:/x", std::nullopt, std::nullopt,
       "IO error: invalid S3 bucket name 'b:/x'"},
      {"bucket climbing with a slash", failing.string(), "../b", std::nullopt, std::nullopt,
       "IO error: invalid S3 bucket name '../b'"},
      {"prefix adding options", failing.string(), "b4", std::string("x,allow_root"), std::nullopt,
       "IO error: invalid S3 prefix 'x,allow_root'"},
      {"prefix with a newline", failing.string(), "b4", std::string("x\ny"), std::nullopt,
       "IO error: invalid S3 prefix 'x\ny'"},
      {"prefix climbing out", failing.string(), "b4", std::string("/../../etc"), std::nullopt,
       "IO error: invalid S3 prefix '/../../etc'"},
      {"prefix as an option", failing.string(), "b4", std::string("/-o"), std::nullopt,
       "IO error: invalid S3 prefix '/-o'"},
      {"endpoint as an option", failing.string(), "b5", std::nullopt, std::string("-ourl=x"),
       "IO error: invalid S3 endpoint '-ourl=x'"},
      {"endpoint with a blank", failing.string(), "b5", std::nullopt, std::string("http://e x"),
       "IO error: invalid S3 endpoint 'http://e x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->set_s3fs_program_for_test(c.program);
    auto r = manager_->mount_s3(c.bucket, c.prefix, c.endpoint, "web-1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().flat().substr(0, c.error.size()), c.error) << r.error().flat();
  }
  EXPECT_TRUE(manager_->s3_mounts().empty()) << "a failed mount records nothing";
  EXPECT_TRUE(fs::is_directory(manager_->volume_dir() / "s3mounts" / s3_mount_name("b", std::nullopt, std::nullopt)))
      << "and leaves its mount point";
  // Refused input makes no mount point at all: only the two mounts that
  // were tried have one.
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(manager_->volume_dir() / "s3mounts")) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{s3_mount_name("b", std::nullopt, std::nullopt),
                                         s3_mount_name("b2", std::nullopt, std::nullopt)}));
}

TEST_F(StorageManagerTest, S3MountDirectoryIsClosedToOtherHostUsers) {
  auto fake = dir_ / "ok-s3fs";
  korvan::testing::write_file(fake, "#!/bin/sh\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  manager_->set_s3fs_program_for_test(fake.string());
  // Even when the directory was left open by someone else.
  fs::create_directories(manager_->volume_dir() / "s3mounts");
  fs::permissions(manager_->volume_dir() / "s3mounts", fs::perms::all);
  ASSERT_TRUE(manager_->mount_s3("b", std::nullopt, std::nullopt, "web-1").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((manager_->volume_dir() / "s3mounts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Records every entry written and struck out.
class ListRecord final : public core::CreationRecord {
 public:
  core::Status will_create(const core::CreatedThing& thing) override {
    entries.push_back(thing.name);
    return core::ok();
  }
  void removed(const core::CreatedThing& thing) override { std::erase(entries, thing.name); }
  std::vector<std::string> entries;
};

// An anonymous volume is its replica's: the same container name and target
// give the same directory, contents and all, whoever made it; it goes only
// with the replica, never through a link planted inside it.
TEST_F(StorageManagerTest, AnonymousVolumesBelongToTheirReplica) {
  auto record = std::make_shared<ListRecord>();
  manager_->set_record(record);
  const std::string web1 = "korvan.shop.web.1";
  auto data = manager_->ensure_anonymous_volume(web1, "/data");
  ASSERT_TRUE(data.has_value()) << data.error().flat();
  EXPECT_EQ(*data, manager_->volume_dir() / "_anon" / web1 / "_anon_data");
  EXPECT_EQ(manager_->anonymous_volumes_of(web1), data->parent_path());
  EXPECT_EQ(record->entries, std::vector<std::string>{data->parent_path().string()}) << "written down";
  korvan::testing::write_file(*data / "kept", "before the crash");

  struct Case {
    const char* name;
    std::string container;
    std::string target;
    bool same_as_data;
  };
  const Case cases[] = {
      {"the same replica again", web1, "/data", true},
      {"the same replica, another target", web1, "/cache", false},
      {"another replica", "korvan.shop.web.2", "/data", false},
      {"another deployment's replica", "korvan.blog.web.1", "/data", false},
      {"a target too long for a file name", web1, "/" + std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = manager_->ensure_anonymous_volume(c.container, c.target);
    ASSERT_TRUE(path.has_value()) << path.error().flat();
    EXPECT_TRUE(fs::is_directory(*path));
    EXPECT_EQ(*path == *data, c.same_as_data);
    EXPECT_EQ(path->parent_path(), manager_->anonymous_volumes_of(c.container));
  }
  // Another process (a new run of the deployment) finds the data too.
  auto other = StorageManager::create(manager_->volume_dir());
  ASSERT_TRUE(other.has_value());
  auto again = other->ensure_anonymous_volume(web1, "/data");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(korvan::testing::read_file(*again / "kept"), "before the crash");

  // Going for good: a link planted in the volume leads nowhere outside, an
  // older version's "{container}-{ulid}" directory goes too, others stay.
  korvan::testing::write_file(dir_ / "outside" / "keep", "x");
  fs::create_symlink(dir_ / "outside", *data / "link");
  const auto older = manager_->volume_dir() / "_anon" / (web1 + "-01hzy3k5q8w2m4n6p7r9s0t1v2");
  const auto not_older = manager_->volume_dir() / "_anon" / (web1 + "0-01hzy3k5q8w2m4n6p7r9s0t1v2");
  fs::create_directories(older);
  fs::create_directories(not_older);
  ASSERT_TRUE(manager_->ensure_volume("shared").has_value());
  ASSERT_TRUE(manager_->attach_volume("shared", web1).has_value());
  ASSERT_TRUE(manager_->remove_anonymous_volumes(web1).has_value());
  EXPECT_FALSE(fs::exists(manager_->anonymous_volumes_of(web1)));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(not_older));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(manager_->anonymous_volumes_of("korvan.shop.web.2")));
  EXPECT_TRUE(fs::exists(manager_->volume_dir() / "shared")) << "named volumes are never deleted";
  EXPECT_EQ(std::count(record->entries.begin(), record->entries.end(), manager_->anonymous_volumes_of(web1).string()), 0)
      << "struck out";
  EXPECT_TRUE(manager_->remove_anonymous_volumes(web1).has_value()) << "nothing left is no error";

  // A name that is no plain file name never becomes a path.
  for (const std::string bad : {"../escape", "a/b", "", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(manager_->ensure_anonymous_volume(bad, "/x").has_value());
  }
  // Something not a directory where the replica's directory goes is refused, not followed.
  fs::create_symlink(dir_ / "outside", manager_->anonymous_volumes_of("korvan.shop.db.1"));
  EXPECT_FALSE(manager_->ensure_anonymous_volume("korvan.shop.db.1", "/data").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "_anon_data"));
}

// A deployment's bucket mount is its own, written down before s3fs runs, and
// goes (unmounted, struck out, its mount point removed) with its last user.
TEST_F(StorageManagerTest, S3MountsAreRecordedAndGoWithTheirLastUser) {
  auto fake = dir_ / "ok-s3fs";
  korvan::testing::write_file(fake, "#!/bin/sh\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  manager_->set_s3fs_program_for_test(fake.string());
  auto record = std::make_shared<ListRecord>();
  manager_->set_record(record);

  auto shop = manager_->mount_s3("b", std::nullopt, std::nullopt, "korvan.shop.web.1");
  ASSERT_TRUE(shop.has_value()) << shop.error().flat();
  EXPECT_EQ(*shop, manager_->volume_dir() / "s3mounts" / "shop" / s3_mount_name("b", std::nullopt, std::nullopt));
  ASSERT_TRUE(manager_->mount_s3("b", std::nullopt, std::nullopt, "korvan.shop.web.2").has_value());
  auto blog = manager_->mount_s3("b", std::nullopt, std::nullopt, "korvan.blog.web.1");
  ASSERT_TRUE(blog.has_value());
  EXPECT_NE(*blog, *shop) << "another deployment mounts the bucket anew";
  EXPECT_EQ(record->entries, (std::vector<std::string>{shop->string(), blog->string()}));

  ASSERT_TRUE(manager_->release_s3_mounts("korvan.shop.web.1").has_value());
  EXPECT_TRUE(fs::is_directory(*shop)) << "replica 2 still uses it";
  EXPECT_EQ(record->entries.size(), 2u);
  ASSERT_TRUE(manager_->release_s3_mounts("korvan.shop.web.2").has_value());
  EXPECT_FALSE(fs::exists(shop->parent_path())) << "the mount point and the deployment's directory go";
  EXPECT_EQ(record->entries, (std::vector<std::string>{blog->string()}));
  EXPECT_TRUE(fs::is_directory(*blog));
  EXPECT_EQ(manager_->s3_mounts().size(), 1u);
  EXPECT_TRUE(manager_->release_s3_mounts("korvan.shop.web.2").has_value()) << "a second release is no error";
}

TEST(StorageManagerCreateTest, FailsBelowARegularFile) {
  korvan::testing::TempDir dir;
  korvan::testing::write_file(dir / "file", "x");
  auto m = StorageManager::create(dir / "file" / "volumes");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().flat().rfind("IO error: ", 0), 0u) << m.error().flat();
}

}  // namespace
}  // namespace korvan::agent
