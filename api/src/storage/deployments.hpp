#pragma once
// Where the API keeps the deployments that clients create. Reached only
// through the `DeploymentStorage` interface; `InMemoryStorage` is the one
// implementation: nothing is written to disk and a restart starts empty.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::api {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "2024-01-02T03:04:05+00:00", with a fraction of 3, 6 or 9
// digits only when the sub-second part is not zero.
std::string format_timestamp(Timestamp t);
Timestamp timestamp_now();

struct DeploymentStatus {
  enum class Kind { Pending, Deploying, Running, Failed, Stopped };
  Kind kind = Kind::Pending;
  std::string message;  // Failed only

  // "pending", "deploying", "running", "failed: <message>", "stopped".
  std::string text() const;
  bool operator==(const DeploymentStatus&) const = default;
};

struct StoredDeployment {
  std::string name;
  spec::DeploymentSpec spec;
  DeploymentStatus status;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const StoredDeployment&) const = default;
};

// Records are immutable once stored: `store` keeps its own copy and a later
// store of the same name replaces the whole record, so the snapshots that
// `get` and `list` hand out never change under their holders, and a holder can
// never change the stored record (it copies one to make its own).
using StoredDeploymentPtr = std::shared_ptr<const StoredDeployment>;

// Store failures carry the codes Errc::Storage* and their display text as the
// message.
core::Error storage_database_error(std::string text);
core::Error storage_serialization_error(std::string text);
core::Error storage_not_found_error(std::string text);
core::Error storage_io_error(int err);

// Shared by all request handlers at once: every implementation must be safe to
// call from several threads.
class DeploymentStorage {
 public:
  virtual ~DeploymentStorage() = default;
  // Stores the record under its name, replacing any record of that name.
  virtual core::Task<core::Status> store(StoredDeployment deployment) = 0;
  // The record of that name, or null.
  virtual core::Task<core::Result<StoredDeploymentPtr>> get(std::string name) = 0;
  // All records, sorted by name in ascending byte order.
  virtual core::Task<core::Result<std::vector<StoredDeploymentPtr>>> list() = 0;
  // True when a record was removed.
  virtual core::Task<core::Result<bool>> remove(std::string name) = 0;
  // True when `get` finds the name; errors of `get` pass through.
  core::Task<core::Result<bool>> exists(std::string name);
  // A number that grows with every change of the contents, for stores that
  // can tell (nothing otherwise). Readers use it to reuse answers written
  // from unchanged contents.
  virtual std::optional<std::uint64_t> generation() const { return std::nullopt; }
};

using DeploymentStoragePtr = std::shared_ptr<DeploymentStorage>;

// A map in process memory behind one reader-writer lock, held only while the
// map is read or changed (never across an await). Never fails.
class InMemoryStorage final : public DeploymentStorage {
 public:
  InMemoryStorage();
  ~InMemoryStorage() override;

  // DeploymentStorage
  core::Task<core::Status> store(StoredDeployment deployment) override;
  core::Task<core::Result<StoredDeploymentPtr>> get(std::string name) override;
  core::Task<core::Result<std::vector<StoredDeploymentPtr>>> list() override;
  core::Task<core::Result<bool>> remove(std::string name) override;
  std::optional<std::uint64_t> generation() const override;

 private:
  struct Map;
  std::shared_ptr<Map> map_;
};

}  // namespace korvan::api
