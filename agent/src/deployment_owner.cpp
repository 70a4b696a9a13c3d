#include "agent/src/deployment_owner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "agent/src/runtime.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/file_write.hpp"
#include "core/src/host_run_dir.hpp"
#include "core/src/file_lock.hpp"
#include "core/src/process.hpp"
#include "core/src/trusted_path.hpp"
#include "overlay/src/address_pool.hpp"

namespace korvan::agent {

namespace {

namespace fs = std::filesystem;

// Deployment names are letters, digits and "-" once validated; anything else
// must not steer the record's path.
bool is_safe_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

fs::path deployments_dir(const fs::path& run_dir) { return run_dir / "deployments"; }

// "pid {pid}\nstart {ticks}\nstate_dir {path}\n"; the path is the rest of
// its line (a path with a line feed is not recorded, see `write_record`).
std::optional<OwnerRecord> parse(const std::string& text) {
  OwnerRecord record;
  bool has_pid = false;
  bool has_start = false;
  bool has_dir = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    try {
      if (key == "pid") {
        record.pid = static_cast<pid_t>(std::stol(value));
        has_pid = record.pid > 0;
      } else if (key == "start") {
        record.start_time = std::stoull(value);
        has_start = true;
      } else if (key == "state_dir") {
        record.state_dir = value;
        has_dir = !value.empty();
      } else if (key == "stop_order") {
        record.stop_order.clear();
        for (std::size_t at = 0; at <= value.size();) {
          const auto comma = std::min(value.find(',', at), value.size());
          if (comma > at) record.stop_order.push_back(value.substr(at, comma - at));
          at = comma + 1;
        }
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!has_pid || !has_start || !has_dir) return std::nullopt;
  return record;
}

core::Status write_record(const fs::path& file, const OwnerRecord& record) {
  std::string dir = record.state_dir.string();
  if (dir.find('\n') != std::string::npos) return core::Error::make("state directory path holds a line feed");
  std::string text = "pid " + std::to_string(record.pid) + "\nstart " + std::to_string(record.start_time) +
                     "\nstate_dir " + dir + "\n";
  if (!record.stop_order.empty()) {
    text += "stop_order ";
    for (std::size_t i = 0; i < record.stop_order.size(); ++i) text += (i ? "," : "") + record.stop_order[i];
    text += "\n";
  }
  return core::replace_file(file, text);
}

// Opens and locks `lock_file` without waiting: the locked descriptor, or an
// invalid one while another process holds the lock. A lock won on a file that
// its owner unlinked meanwhile (it ended cleanly) is let go and the file made
// anew, so two processes never both hold "the" lock.
core::Result<core::UniqueFd> lock_file_now(const fs::path& lock_file) {
  for (;;) {
    // Ours alone (0600): no other user can open it, so no other user can
    // hold it.
    auto fd = KORVAN_TRY(core::open_trusted_file(lock_file, O_RDWR | O_CREAT, 0600));
    int rc = 0;
    while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return core::UniqueFd();
      return core::Error::from_errno(errno, "Failed to lock " + lock_file.string());
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return core::Error::from_errno(errno, "Failed to inspect " + lock_file.string());
    if (::stat(lock_file.c_str(), &named) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    } else if (errno != ENOENT) {
      return core::Error::from_errno(errno, "Failed to inspect " + lock_file.string());
    }
  }
}

}  // namespace

bool OwnerRecord::is_running() const {
  auto start = core::process_start_time(pid);
  return start && *start == start_time;
}

core::Result<std::optional<OwnerRecord>> load_owner_record(const std::string& deployment, const fs::path& run_dir) {
  if (!is_safe_name(deployment)) return std::optional<OwnerRecord>();
  auto text = KORVAN_TRY(core::read_trusted_file(deployments_dir(run_dir) / (deployment + ".owner"), 64u << 10));
  if (!text) return std::optional<OwnerRecord>();
  return parse(*text);
}

core::Result<std::optional<OwnerRecord>> load_owner_record(const std::string& deployment) {
  return load_owner_record(deployment, core::host_run_dir());
}

std::optional<OwnerRecord> read_owner_record(const std::string& deployment, const fs::path& run_dir) {
  auto loaded = load_owner_record(deployment, run_dir);
  return loaded ? *loaded : std::nullopt;
}


std::optional<OwnerRecord> read_owner_record(const std::string& deployment) {
  return read_owner_record(deployment, core::host_run_dir());
}

core::Result<std::unique_ptr<DeploymentOwnership>> DeploymentOwnership::acquire(const std::string& deployment,
                                                                               const fs::path& state_dir) {
  return acquire(deployment, state_dir, core::host_run_dir());
}

core::Result<std::unique_ptr<DeploymentOwnership>> DeploymentOwnership::acquire(const std::string& deployment,
                                                                               const fs::path& state_dir,
                                                                               const fs::path& run_dir) {
  if (!is_safe_name(deployment)) return core::Error::make("Invalid deployment name '" + deployment + "'");
  const fs::path dir = deployments_dir(run_dir);
  // The run directory and its deployments/ are made with their modes
  // whatever the umask, and refused when another user owns or can write one.
  KORVAN_TRY(core::ensure_trusted_dir(dir, 0755));
  const fs::path lock_file = dir / (deployment + ".lock");
  const fs::path record_file = dir / (deployment + ".owner");
  auto fd = KORVAN_TRY(lock_file_now(lock_file));
  if (!fd.valid()) {
    auto owner = KORVAN_TRY(load_owner_record(deployment, run_dir));
    // The kernel says who holds the lock; the record says who last owned the
    // deployment. Only when they agree is it a run of this deployment.
    core::UniqueFd probe(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const auto holder = probe.valid() ? core::flock_holder(probe.get()) : std::nullopt;
    if (owner && owner->is_running() && (!holder || *holder == owner->pid))
      return core::Error::make("Deployment '" + deployment + "' is already running in process " +
                               std::to_string(owner->pid) + " (state dir " + owner->state_dir.string() +
                               "); stop it with `korvan down " + deployment + "` or Ctrl+C in its terminal");
    const std::string who = holder ? core::describe_process(*holder) : "another process";
    return core::Error::make("Deployment '" + deployment + "' is locked: " + lock_file.string() + " is held by " + who +
                             ", which is no recorded run of it; end that process and try again");
  }
  auto previous = KORVAN_TRY(load_owner_record(deployment, run_dir));
  OwnerRecord mine;
  mine.pid = ::getpid();
  mine.start_time = core::process_start_time(mine.pid).value_or(0);
  mine.state_dir = overlay::AddressHolder::of(deployment, state_dir).state_dir;
  KORVAN_TRY(write_record(record_file, mine));
  return std::unique_ptr<DeploymentOwnership>(
      new DeploymentOwnership(fd.release(), std::move(previous), lock_file, record_file, std::move(mine)));
}

core::Status DeploymentOwnership::set_stop_order(std::vector<std::string> services) {
  for (const auto& name : services)
    if (!is_container_name_part(name)) return core::Error::make("Invalid service name '" + name + "'");
  mine_.stop_order = std::move(services);
  return write_record(record_file_, mine_);
}

DeploymentOwnership::~DeploymentOwnership() {
  if (fd_ >= 0) ::close(fd_);
}

void DeploymentOwnership::ended_cleanly() {
  // The record first: a reader never finds a record without its lock file.
  std::error_code ec;
  fs::remove(record_file_, ec);
  fs::remove(lock_file_, ec);
}

core::Status clear_owner_record(const std::string& deployment, const fs::path& run_dir) {
  if (!is_safe_name(deployment)) return core::ok();
  const fs::path dir = deployments_dir(run_dir);
  const fs::path lock_file = dir / (deployment + ".lock");
  const fs::path record_file = dir / (deployment + ".owner");
  std::error_code ec;
  if (!fs::exists(lock_file, ec) && !fs::exists(record_file, ec)) return core::ok();
  auto fd = KORVAN_TRY(lock_file_now(lock_file));
  if (!fd.valid()) return core::ok();  // owned: its owner removes them when it ends
  fs::remove(record_file, ec);
  if (ec) return core::Error::make("Failed to remove " + record_file.string() + ": " + ec.message());
  fs::remove(lock_file, ec);
  if (ec) return core::Error::make("Failed to remove " + lock_file.string() + ": " + ec.message());
  return core::ok();
}

core::Status clear_owner_record(const std::string& deployment) {
  return clear_owner_record(deployment, core::host_run_dir());
}

}  // namespace korvan::agent
