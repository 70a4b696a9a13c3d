#include "api/src/storage/deployments.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "api/src/error.hpp"

namespace korvan::api {

std::string format_timestamp(Timestamp t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    out.append(buf, n);
  }
  out += "+00:00";
  return out;
}

Timestamp timestamp_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string DeploymentStatus::text() const {
  switch (kind) {
    case Kind::Pending: return "pending";
    case Kind::Deploying: return "deploying";
    case Kind::Running: return "running";
    case Kind::Failed: return "failed: " + message;
    case Kind::Stopped: return "stopped";
  }
  return "pending";
}

core::Error storage_database_error(std::string text) {
  return core::Error::make("Database error: " + text, Errc::StorageDatabase);
}
core::Error storage_serialization_error(std::string text) {
  return core::Error::make("Serialization error: " + text, Errc::StorageSerialization);
}
core::Error storage_not_found_error(std::string text) {
  return core::Error::make("Deployment not found: " + text, Errc::StorageNotFound);
}
core::Error storage_io_error(int err) {
  return core::Error::make("IO error: " + core::Error::from_errno(err).message(), Errc::StorageIo);
}

core::Task<core::Result<bool>> DeploymentStorage::exists(std::string name) {
  auto found = co_await get(std::move(name));
  if (!found) co_return std::move(found).error();
  co_return found->has_value();
}

// The lock is held only for a map lookup, insert or copy and never across an
// await, so a blocking reader-writer lock costs less than suspending tasks.
struct InMemoryStorage::Map {
  std::shared_mutex mu;
  std::unordered_map<std::string, StoredDeployment> records;
};

InMemoryStorage::InMemoryStorage() : map_(std::make_shared<Map>()) {}
InMemoryStorage::~InMemoryStorage() = default;

core::Task<core::Status> InMemoryStorage::store(const StoredDeployment& deployment) {
  StoredDeployment copy = deployment;
  {
    std::unique_lock lock(map_->mu);
    map_->records.insert_or_assign(copy.name, std::move(copy));
  }
  co_return core::ok();
}

core::Task<core::Result<std::optional<StoredDeployment>>> InMemoryStorage::get(std::string name) {
  std::optional<StoredDeployment> out;
  {
    std::shared_lock lock(map_->mu);
    auto it = map_->records.find(name);
    if (it != map_->records.end()) out = it->second;
  }
  co_return out;
}

core::Task<core::Result<std::vector<StoredDeployment>>> InMemoryStorage::list() {
  std::vector<StoredDeployment> out;
  {
    std::shared_lock lock(map_->mu);
    out.reserve(map_->records.size());
    for (const auto& [k, v] : map_->records) out.push_back(v);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare uses
  // memcmp), which is the byte order of the UTF-8 names.
  std::sort(out.begin(), out.end(),
            [](const StoredDeployment& a, const StoredDeployment& b) { return a.name < b.name; });
  co_return out;
}

core::Task<core::Result<bool>> InMemoryStorage::remove(std::string name) {
  bool removed;
  {
    std::unique_lock lock(map_->mu);
    removed = map_->records.erase(name) > 0;
  }
  co_return removed;
}

}  // namespace korvan::api
