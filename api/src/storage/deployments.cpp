#include "api/src/storage/deployments.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <map>

#include "api/src/error.hpp"

namespace korvan::api {

namespace {

// Writes `value` as exactly `width` decimal digits at `p`; returns the end.
char* put_digits(char* p, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

std::string format_timestamp(Timestamp t) {
  // Civil date from the day count: no time-zone database, no global lock.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> tod{t - days};
  long long nanos = tod.subseconds().count();
  char buf[40];
  char* p = put_digits(buf, static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, tod.hours().count(), 2);
  *p++ = ':';
  p = put_digits(p, tod.minutes().count(), 2);
  *p++ = ':';
  p = put_digits(p, tod.seconds().count(), 2);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) p = put_digits(p, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) p = put_digits(p, nanos / 1'000, 6);
    else p = put_digits(p, nanos, 9);
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return std::string(buf, p);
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
  co_return *found != nullptr;
}

// An ordered map keeps `list` free of sorting: std::string orders by unsigned
// bytes (char_traits<char>::compare is memcmp), the byte order of UTF-8 names.
// The lock is held only for a lookup, an insert or a copy of the pointers,
// and never across an await, so a blocking reader-writer lock costs less than
// suspending tasks.
struct InMemoryStorage::Map {
  std::shared_mutex mu;
  std::map<std::string, StoredDeploymentPtr, std::less<>> records;
  // Raised under the exclusive lock with every change.
  std::atomic<std::uint64_t> generation{0};
};

InMemoryStorage::InMemoryStorage() : map_(std::make_shared<Map>()) {}
InMemoryStorage::~InMemoryStorage() = default;

core::Task<core::Status> InMemoryStorage::store(StoredDeployment deployment) {
  auto record = std::make_shared<const StoredDeployment>(std::move(deployment));
  {
    std::unique_lock lock(map_->mu);
    map_->records.insert_or_assign(record->name, std::move(record));
    map_->generation.fetch_add(1, std::memory_order_release);
  }
  co_return core::ok();
}

core::Task<core::Result<StoredDeploymentPtr>> InMemoryStorage::get(std::string name) {
  StoredDeploymentPtr out;
  {
    std::shared_lock lock(map_->mu);
    auto it = map_->records.find(name);
    if (it != map_->records.end()) out = it->second;
  }
  co_return out;
}

core::Task<core::Result<std::vector<StoredDeploymentPtr>>> InMemoryStorage::list() {
  std::vector<StoredDeploymentPtr> out;
  {
    std::shared_lock lock(map_->mu);
    out.reserve(map_->records.size());
    for (const auto& [name, record] : map_->records) out.push_back(record);
  }
  co_return out;
}

std::optional<std::uint64_t> InMemoryStorage::generation() const {
  return map_->generation.load(std::memory_order_acquire);
}

core::Task<core::Result<bool>> InMemoryStorage::remove(std::string name) {
  bool removed;
  {
    std::unique_lock lock(map_->mu);
    removed = map_->records.erase(name) > 0;
    if (removed) map_->generation.fetch_add(1, std::memory_order_release);
  }
  co_return removed;
}

}  // namespace korvan::api
