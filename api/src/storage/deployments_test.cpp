#include "api/src/storage/deployments.hpp"

#include <gtest/gtest.h>

#include "core/src/async.hpp"

namespace korvan::api {
namespace {

using std::chrono::nanoseconds;

StoredDeployment record(std::string name, int services = 0, Timestamp at = Timestamp{}) {
  StoredDeployment d;
  d.name = std::move(name);
  d.spec.version = "v1";
  d.spec.deployment = d.name;
  for (int i = 0; i < services; ++i) d.spec.services["svc" + std::to_string(i)] = {};
  d.created_at = d.updated_at = at;
  return d;
}

TEST(TimestampTest, FractionOnlyWhenNeededAndAlwaysNumericOffset) {
  // 2024-01-02T03:04:05 UTC
  const Timestamp base{nanoseconds(1704164645LL * 1'000'000'000LL)};
  struct Case {
    long long extra_ns;
    std::string text;
  };
  const Case cases[] = {
      {0, "2024-01-02T03:04:05+00:00"},
      {500'000'000, "2024-01-02T03:04:05.500+00:00"},
      {1'000'000, "2024-01-02T03:04:05.001+00:00"},
      {1'000, "2024-01-02T03:04:05.000001+00:00"},
      {123'456'000, "2024-01-02T03:04:05.123456+00:00"},
      {1, "2024-01-02T03:04:05.000000001+00:00"},
      {999'999'999, "2024-01-02T03:04:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(base + nanoseconds(c.extra_ns)), c.text);
  }
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01T00:00:00+00:00");
}

TEST(DeploymentStatusTest, TextForms) {
  using K = DeploymentStatus::Kind;
  EXPECT_EQ((DeploymentStatus{K::Pending, {}}.text()), "pending");
  EXPECT_EQ((DeploymentStatus{K::Deploying, {}}.text()), "deploying");
  EXPECT_EQ((DeploymentStatus{K::Running, {}}.text()), "running");
  EXPECT_EQ((DeploymentStatus{K::Failed, "image missing"}.text()), "failed: image missing");
  EXPECT_EQ((DeploymentStatus{K::Stopped, {}}.text()), "stopped");
}

TEST(StorageErrorTest, DisplayTexts) {
  EXPECT_EQ(storage_database_error("locked").message(), "Database error: locked");
  EXPECT_EQ(storage_serialization_error("bad").message(), "Serialization error: bad");
  EXPECT_EQ(storage_not_found_error("x").message(), "Deployment not found: x");
  EXPECT_EQ(storage_io_error(ENOENT).message(), "IO error: No such file or directory (os error 2)");
}

class InMemoryStorageTest : public ::testing::Test {
 protected:
  template <class T>
  T run(core::Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto all = run(store_.list()).value();
    for (const auto& d : all) out.push_back(d->name);
    return out;
  }
  std::unique_ptr<core::AsyncRuntime> rt_ = core::AsyncRuntime::create(2).value();
  InMemoryStorage store_;
};

TEST_F(InMemoryStorageTest, EmptyStoreListsNothingAndFindsNothing) {
  EXPECT_TRUE(run(store_.list()).value().empty());
  EXPECT_EQ(run(store_.get("a")).value(), nullptr);
  EXPECT_FALSE(run(store_.remove("a")).value());
  EXPECT_FALSE(run(store_.exists("a")).value());
}

TEST_F(InMemoryStorageTest, ListSortsByByteOrder) {
  for (std::string n : {"web", "Web", "web-2", "api", "\xc3\xa9t\xc3\xa9", "z"})
    ASSERT_TRUE(run(store_.store(record(n))).has_value());
  EXPECT_EQ(names(),
            (std::vector<std::string>{"Web", "api", "web", "web-2", "z", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(InMemoryStorageTest, StoreReplacesTheWholeRecordOfTheSameName) {
  ASSERT_TRUE(run(store_.store(record("app", 1, Timestamp{nanoseconds(1)}))).has_value());
  auto second = record("app", 3, Timestamp{nanoseconds(2)});
  second.status.kind = DeploymentStatus::Kind::Running;
  ASSERT_TRUE(run(store_.store(second)).has_value());
  auto all = run(store_.list()).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*all[0], second);
}

TEST_F(InMemoryStorageTest, RemoveThenGetAndExists) {
  ASSERT_TRUE(run(store_.store(record("app"))).has_value());
  EXPECT_TRUE(run(store_.exists("app")).value());
  EXPECT_FALSE(run(store_.exists("App")).value());
  EXPECT_TRUE(run(store_.remove("app")).value());
  EXPECT_EQ(run(store_.get("app")).value(), nullptr);
  EXPECT_FALSE(run(store_.exists("app")).value());
  EXPECT_FALSE(run(store_.remove("app")).value());
}

TEST_F(InMemoryStorageTest, GenerationGrowsWithEveryChangeOnly) {
  auto g0 = store_.generation().value();
  ASSERT_TRUE(run(store_.store(record("a"))).has_value());
  auto g1 = store_.generation().value();
  EXPECT_GT(g1, g0);
  (void)run(store_.list());
  (void)run(store_.get("a"));
  EXPECT_FALSE(run(store_.remove("missing")).value());
  EXPECT_EQ(store_.generation().value(), g1);
  ASSERT_TRUE(run(store_.store(record("a"))).has_value());  // a replacement is a change
  auto g2 = store_.generation().value();
  EXPECT_GT(g2, g1);
  EXPECT_TRUE(run(store_.remove("a")).value());
  EXPECT_GT(store_.generation().value(), g2);
}

TEST_F(InMemoryStorageTest, SnapshotsNeverChangeUnderTheirHolders) {
  auto original = record("app", 1);
  ASSERT_TRUE(run(store_.store(original)).has_value());
  original.spec.services.clear();  // the caller's record is not the stored one
  auto held = run(store_.get("app")).value();
  auto listed = run(store_.list()).value();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->spec.services.size(), 1u);

  // Replacing and removing the record leaves the snapshots as they were.
  auto replacement = record("app", 3);
  replacement.status.kind = DeploymentStatus::Kind::Failed;
  ASSERT_TRUE(run(store_.store(replacement)).has_value());
  EXPECT_EQ(held->spec.services.size(), 1u);
  EXPECT_EQ(held->status.kind, DeploymentStatus::Kind::Pending);
  EXPECT_EQ(listed[0]->spec.services.size(), 1u);
  EXPECT_EQ(run(store_.get("app")).value()->spec.services.size(), 3u);
  ASSERT_TRUE(run(store_.remove("app")).value());
  EXPECT_EQ(held->name, "app");

  // A copy made from a snapshot is the caller's own.
  StoredDeployment mine = *held;
  mine.name = "changed";
  EXPECT_EQ(held->name, "app");
}

}  // namespace
}  // namespace korvan::api
