#include "agent/src/deployment_record.hpp"

#include "core/src/tree_walk.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/writable_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>

#include "agent/src/error.hpp"
#include "agent/src/reconcile.hpp"
#include "agent/src/storage_manager.hpp"
#include "core/src/file_read.hpp"
#include "core/src/file_write.hpp"
#include "core/src/process.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"
#include "overlay/src/packet_filter.hpp"
#include "overlay/src/wireguard.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;
using Kind = core::CreatedThing::Kind;

namespace {

constexpr std::string_view kTarget = "korvan_agent::deployment_record";
// How long a recorded process gets to end after SIGTERM before SIGKILL.
constexpr int kProcessGraceMs = 5000;

constexpr std::pair<Kind, const char*> kKindNames[] = {
    {Kind::Container, "container"}, {Kind::Interface, "interface"}, {Kind::Process, "process"},
    {Kind::File, "file"},           {Kind::Directory, "directory"}, {Kind::Address, "address"},
    {Kind::Listener, "listener"},   {Kind::Mount, "mount"},         {Kind::FilterSet, "filter_set"},
    {Kind::FilterAdmit, "filter_admit"},   {Kind::FilterChain, "filter_chain"}, {Kind::Volume, "volume"},
};

const char* kind_name(Kind k) {
  for (const auto& [kind, name] : kKindNames)
    if (kind == k) return name;
  return "unknown";
}

std::optional<Kind> kind_of(const std::string& text) {
  for (const auto& [kind, name] : kKindNames)
    if (text == name) return kind;
  return std::nullopt;
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

core::Status sync_dir(const fs::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno, "Failed to open " + dir.string());
  if (::fsync(fd.get()) != 0) return core::Error::from_errno(errno, "Failed to sync " + dir.string());
  return core::ok();
}

// Renames a damaged record to "{name}.json.damaged-{UTC time}" (".{n}" added
// when that name is taken), never over another file.
core::Result<fs::path> move_aside(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      KORVAN_TRY(sync_dir(path.parent_path()));
      return fs::path(target);
    }
    if (errno != EEXIST) return core::Error::from_errno(errno, "Failed to rename " + path.string());
  }
  return core::Error::make("Failed to find a free name beside " + path.string());
}

// Ends the recorded process when it is still the one recorded: SIGTERM, then
// SIGKILL after the grace period. Through a pidfd, so the signal never reaches
// a process that took the pid over after the check. True when it ended it;
// false when it had ended already (its pid free, or another process's now).
core::Result<bool> end_process(const core::CreatedThing& thing) {
  if (thing.pid <= 0) return false;
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, thing.pid, 0));
  if (raw < 0) {
    if (errno == ESRCH) return false;
    return core::Error::from_errno(errno, "Failed to open process " + std::to_string(thing.pid));
  }
  core::UniqueFd pidfd(raw);
  const auto started = core::process_start_time(thing.pid);
  if (!started) return false;
  if (thing.start_time != 0 && *started != thing.start_time) {
    KORVAN_INFO(kTarget, "A recorded process is gone; its pid belongs to another process now",
                {{"pid", static_cast<std::int64_t>(thing.pid)}, {"process", thing.name}});
    return false;
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) {
      if (errno == ESRCH) return sig != SIGTERM;
      return core::Error::from_errno(errno, "Failed to signal process " + std::to_string(thing.pid));
    }
    pollfd pfd{pidfd.get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&pfd, 1, kProcessGraceMs);
    while (rc < 0 && errno == EINTR);
    // Ended (a child of ours stays a zombie for its owner or the orphan
    // reaper to collect).
    if (rc > 0) return true;
  }
  return core::Error::make("Failed to end process " + std::to_string(thing.pid) + " (" + thing.name + ")");
}

// Whether anything is at `path` (a link counts, and is never followed).
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// True when it removed something; false when nothing was there.
core::Result<bool> remove_path(const core::CreatedThing& thing) {
  if (!path_exists(thing.name)) return false;
  if (thing.kind == Kind::Directory || thing.kind == Kind::Volume) {
    // A volume's contents are a container's: never a link followed, any depth.
    if (auto removed = core::remove_tree_at(thing.name); !removed)
      return core::Error::make("Failed to remove " + thing.name + ": " + removed.error().flat());
    return true;
  }
  std::error_code ec;
  const bool removed = fs::remove(thing.name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::Error::make("Failed to remove " + thing.name + ": " + ec.message());
  return removed;
}

// Whether something is mounted at `path`: it lies on another device than
// its parent, or answers as a FUSE mount whose daemon went does.
bool is_mount_point(const std::string& path) {
  struct stat st {}, up {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOTCONN;
  if (::lstat(fs::path(path).parent_path().c_str(), &up) != 0) return false;
  return st.st_dev != up.st_dev;
}

// Whether `path` lies inside `dir` (lexically, both made absolute).
bool lies_under(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const auto p = fs::absolute(path, ec).lexically_normal();
  const auto d = fs::absolute(dir, ec).lexically_normal();
  auto rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

fs::path DeploymentRecord::path_for(const fs::path& state_dir, const std::string& deployment) {
  return state_dir / "deployments" / (deployment + ".json");
}

core::Result<std::shared_ptr<DeploymentRecord>> DeploymentRecord::open(const fs::path& state_dir,
                                                                       const std::string& deployment) {
  if (!plain_file_name(deployment))
    return agent_error::internal("Invalid deployment name for a record: " + deployment);
  const fs::path path = path_for(state_dir, deployment);
  std::shared_ptr<DeploymentRecord> record(new DeploymentRecord(state_dir, deployment, path));
  // What a record lists is deleted and killed as root: one that another user
  // owns or could write (or could have put there) is refused, never read.
  auto text = core::read_trusted_file(path, 16u << 20);
  if (!text) return std::move(text).error().with_context("Failed to read the deployment record " + path.string());
  if (!*text) return record;
  std::string damage;
  {
    try {
      const auto doc = nlohmann::json::parse(**text);
      for (const auto& e : doc.at("entries")) {
        auto kind = kind_of(e.at("kind").get<std::string>());
        if (!kind) continue;  // written by a newer version: not ours to remove
        core::CreatedThing thing;
        thing.kind = *kind;
        thing.name = e.at("name").get<std::string>();
        thing.pid = e.value("pid", 0);
        thing.start_time = e.value("start_time", std::uint64_t{0});
        thing.boot_id = e.value("boot_id", std::string());
        thing.mark = e.value("mark", std::string());
        record->entries_.push_back(std::move(thing));
      }
    } catch (const nlohmann::json::exception& e) {
      damage = e.what();
    }
  }
  if (damage.empty()) return record;

  // Half a record is no list to remove by: what it named is found again by
  // the deployment's name. The damaged file stays for a person to look at,
  // under a name no later open reads.
  record->entries_.clear();
  auto moved = move_aside(path);
  if (!moved)
    return std::move(moved).error().with_context("Failed to move aside the damaged deployment record " +
                                                 path.string() + " (" + damage + ")");
  KORVAN_WARN(kTarget, "The deployment's record cannot be read; it was moved aside and what the deployment left is "
                       "found by its name",
              {{"deployment", deployment}, {"record", moved->string()}, {"error", damage}});
  record->set_aside_ = *moved;
  return record;
}

core::Status DeploymentRecord::write_locked() const {
  std::error_code ec;
  if (entries_.empty()) {
    fs::remove(path_, ec);
    if (ec) return core::Error::make("Failed to remove " + path_.string() + ": " + ec.message());
    return core::ok();
  }
  nlohmann::json doc;
  doc["deployment"] = deployment_;
  auto& list = doc["entries"] = nlohmann::json::array();
  for (const auto& e : entries_) {
    nlohmann::json item{{"kind", kind_name(e.kind)}, {"name", e.name}};
    if (e.kind == Kind::Process) {
      item["pid"] = e.pid;
      item["start_time"] = e.start_time;
    }
    if (!e.boot_id.empty()) item["boot_id"] = e.boot_id;
    if (!e.mark.empty()) item["mark"] = e.mark;
    list.push_back(std::move(item));
  }
  const std::string text = doc.dump(2) + "\n";

  if (auto made = core::ensure_private_dir(path_.parent_path()); !made)
    return core::Error::make("Failed to create " + path_.parent_path().string() + ": " +
                             made.error().frames().back().message);
  KORVAN_TRY(core::replace_file(path_, text, 0600));
  return sync_dir(path_.parent_path());
}

core::Status DeploymentRecord::will_create(const core::CreatedThing& thing) {
  std::lock_guard lock(mu_);
  core::CreatedThing entry = thing;
  // What is made now dies (or not) with this boot.
  if (entry.boot_id.empty()) entry.boot_id = core::current_boot_id();
  if (auto it = std::find(entries_.begin(), entries_.end(), thing); it != entries_.end()) {
    // The same name, made again: it is this boot's now, with its new mark.
    if (it->boot_id == entry.boot_id && it->mark == entry.mark) return core::ok();
    const auto before = *it;
    *it = entry;
    auto written = write_locked();
    if (!written) {
      *it = before;
      return std::move(written).error().with_context("Failed to record " + std::string(kind_name(thing.kind)) + " " +
                                                     thing.name + " of deployment '" + deployment_ + "'");
    }
    return core::ok();
  }
  entries_.push_back(entry);
  auto written = write_locked();
  if (!written) {
    entries_.pop_back();
    return std::move(written).error().with_context("Failed to record " + std::string(kind_name(thing.kind)) + " " +
                                                   thing.name + " of deployment '" + deployment_ + "'");
  }
  return core::ok();
}

void DeploymentRecord::removed(const core::CreatedThing& thing) {
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), thing);
  if (it == entries_.end()) return;
  entries_.erase(it);
  if (auto written = write_locked(); !written)
    KORVAN_WARN(kTarget, "Failed to update the deployment record",
                {{"deployment", deployment_}, {"error", written.error().flat()}});
}

std::vector<core::CreatedThing> DeploymentRecord::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool DeploymentRecord::empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

core::Status release_recorded_address(const std::string& deployment, const fs::path& state_dir,
                                      const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return core::ok();  // nothing of ours could hold it
  // The host-wide table gives an address back only to the deployment that holds it.
  auto released = overlay::AddressPool().release(a, overlay::AddressHolder::of(deployment, state_dir));
  if (!released) return std::move(released).error();
  return core::ok();
}

core::Task<RemovedRecord> remove_recorded(DeploymentRecord& record, Runtime* runtime, core::Duration stop_timeout,
                                          RecordedVolumes volumes) {
  RemovedRecord out;
  // `done`: removed now (true) or found gone already (false).
  auto note = [&](const core::CreatedThing& thing, core::Result<bool> done) {
    if (done) {
      record.removed(thing);
      if (*done) {
        ++out.removed;
        out.things.push_back(thing);
      } else {
        out.gone.push_back(thing);
      }
      return;
    }
    KORVAN_WARN(kTarget, "Failed to remove a recorded resource",
                {{"deployment", record.deployment()}, {"kind", kind_name(thing.kind)}, {"name", thing.name},
                 {"error", done.error().flat()}});
    if (out.status) out.status = std::move(done).error();
  };
  auto removed_if = [](core::Status status) -> core::Result<bool> {
    if (!status) return std::move(status).error();
    return true;
  };
  std::vector<core::CreatedThing> entries;
  for (auto& e : record.entries()) {
    if (core::made_this_boot(e)) {
      entries.push_back(std::move(e));
      continue;
    }
    // Made in an earlier boot: its processes, interfaces, cgroups, address
    // holdings and listeners ended with that boot, and whatever now has its
    // name or pid is someone else's. Only what outlives a reboot is still
    // ours: a file that bears our mark, a volume under the state dir (a
    // mount ended with the boot; an s3fs serving its path now is not ours).
    bool outlives = false;
    if (e.kind == Kind::File) outlives = core::file_bears_mark(e.name, e.mark);
    if (e.kind == Kind::Directory || e.kind == Kind::Volume) outlives = lies_under(e.name, record.state_dir());
    if (outlives) {
      entries.push_back(std::move(e));
      continue;
    }
    if (!(e.kind == Kind::File && path_exists(e.name)))
      out.earlier_boot.push_back(e);
    else {
      KORVAN_WARN(kTarget, "A file at a path an earlier boot's run wrote is not the one it wrote; left alone",
                  {{"deployment", record.deployment()}, {"path", e.name}});
      out.left_alone.push_back(e);
    }
    record.removed(e);
  }
  auto of_kind = [&](Kind k) {
    std::vector<core::CreatedThing> list;
    for (const auto& e : entries)
      if (e.kind == k) list.push_back(e);
    // The last created first.
    std::reverse(list.begin(), list.end());
    return list;
  };

  // Every list and job below is a named local: temporaries inside co_await
  // expressions are where g++ 12 coroutines go wrong.
  // Containers first: nothing may still use an interface or volume after.
  // They end together, within one stop period. One the back-end does not
  // list is gone already (its cgroups are looked for by the caller).
  const auto containers = of_kind(Kind::Container);
  std::optional<std::vector<ContainerId>> listed;
  if (runtime && !containers.empty()) {
    auto found = co_await runtime->list_containers(record.deployment());
    if (found) listed = std::move(*found);
  }
  std::vector<core::CreatedThing> ending;
  std::vector<ContainerId> ids;
  for (const auto& thing : containers) {
    auto id = parse_container_name(thing.name);
    if (!id) {
      note(thing, false);
      continue;
    }
    if (!runtime) {
      note(thing, core::Error::make("no container runtime to remove container " + thing.name));
      continue;
    }
    if (listed && std::none_of(listed->begin(), listed->end(),
                               [&](const ContainerId& l) { return l.name() == thing.name; })) {
      note(thing, false);
      continue;
    }
    ending.push_back(thing);
    ids.push_back(std::move(*id));
  }
  if (!ids.empty()) {
    auto ended = co_await stop_and_remove_containers(*runtime, std::move(ids), stop_timeout);
    for (std::size_t i = 0; i < ending.size(); ++i) note(ending[i], removed_if(std::move(ended[i])));
  }
  // S3 mounts, once no container uses them.
  const auto mounts = of_kind(Kind::Mount);
  for (const auto& thing : mounts) {
    std::function<core::Result<bool>()> job = [thing]() -> core::Result<bool> {
      const bool mounted = is_mount_point(thing.name);
      KORVAN_TRY(unmount_s3(thing.name));
      return mounted;
    };
    auto unmounted = co_await core::run_blocking(std::move(job));
    note(thing, std::move(unmounted));
  }
  // A wireguard-go process removes its interface as it ends: an interface
  // there before it was ended was removed by this call all the same.
  const auto interfaces = of_kind(Kind::Interface);
  std::set<std::string> present;
  for (const auto& thing : interfaces)
    if (overlay::interface_exists(thing.name)) present.insert(thing.name);
  const auto processes = of_kind(Kind::Process);
  for (const auto& thing : processes) {
    std::function<core::Result<bool>()> job = [thing] { return end_process(thing); };
    auto ended = co_await core::run_blocking(std::move(job));
    note(thing, std::move(ended));
  }
  for (const auto& thing : interfaces) {
    if (!overlay::interface_exists(thing.name)) {
      note(thing, present.count(thing.name) > 0);
      continue;
    }
    std::vector<std::string> argv = {"ip", "link", "del", "dev", thing.name};
    core::Status deleted = co_await overlay::run_network_command(std::move(argv));
    if (!deleted && !overlay::interface_exists(thing.name)) deleted = core::ok();
    note(thing, removed_if(std::move(deleted)));
  }
  // The packet filter's admissions once their interfaces are gone, then the
  // deployment's set with its rule (the table goes with the last set).
  const auto chains = of_kind(Kind::FilterChain);
  std::vector<std::string> chains_before;
  if (!chains.empty())
    if (auto found = overlay::PacketFilter().iptables_chains()) chains_before = std::move(*found);
  const auto admitted = of_kind(Kind::FilterAdmit);
  for (const auto& thing : admitted) {
    const auto space = thing.name.find(' ');
    if (space == std::string::npos) {
      note(thing, false);
      continue;
    }
    note(thing, removed_if(overlay::PacketFilter().withdraw(thing.name.substr(0, space), thing.name.substr(space + 1))));
  }
  const auto filter_sets = of_kind(Kind::FilterSet);
  for (const auto& thing : filter_sets) {
    overlay::PacketFilter filter;
    auto sets = filter.sets();
    const bool present = !sets || std::find(sets->begin(), sets->end(), thing.name) != sets->end();
    auto removed = filter.remove_set(thing.name);
    if (!removed) note(thing, std::move(removed).error());
    else note(thing, present);
  }
  // korvan's iptables chains went with the last set above; one that stays
  // serves another deployment's set and is no longer this record's to list.
  if (!chains.empty()) {
    auto left = overlay::PacketFilter().iptables_chains();
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (const auto& thing : chains) {
      if (!left) note(thing, left.error());
      else if (has(*left, thing.name)) record.removed(thing);
      else note(thing, has(chains_before, thing.name));
    }
  }
  const auto files = of_kind(Kind::File);
  for (const auto& thing : files) note(thing, remove_path(thing));
  auto directories = of_kind(Kind::Directory);
  if (volumes == RecordedVolumes::Remove) {
    const auto replica_volumes = of_kind(Kind::Volume);
    directories.insert(directories.end(), replica_volumes.begin(), replica_volumes.end());
  }
  for (const auto& thing : directories) {
    std::function<core::Result<bool>()> job = [thing] { return remove_path(thing); };
    auto removed = co_await core::run_blocking(std::move(job));
    note(thing, std::move(removed));
  }
  const auto addresses = of_kind(Kind::Address);
  for (const auto& thing : addresses) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v4(thing.name, ec);
    if (ec) {
      note(thing, false);  // nothing of ours could hold it
      continue;
    }
    // The host-wide table gives an address back only to the deployment that holds it.
    note(thing, overlay::AddressPool().release(a, overlay::AddressHolder::of(record.deployment(), record.state_dir())));
  }
  // Listeners went with their process.
  const auto listeners = of_kind(Kind::Listener);
  for (const auto& thing : listeners) note(thing, false);
  co_return out;
}

// ---------------------------------------------------------------------------

namespace {

class RecordingRuntime final : public Runtime {
 public:
  RecordingRuntime(RuntimeSharedPtr inner, core::CreationRecordSharedPtr record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  const Runtime& underlying() const override { return inner_->underlying(); }

  // Runtime
  core::Task<core::Status> pull_image_with_policy(const std::string& image, spec::PullPolicy policy) override {
    return inner_->pull_image_with_policy(image, policy);
  }
  core::Task<core::Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override {
    if (auto noted = record_->will_create(thing(id)); !noted)
      co_return agent_error::create_failed(id.to_string(), noted.error().flat());
    co_return co_await inner_->create_container(id, spec);
  }
  core::Task<core::Status> start_container(const ContainerId& id) override { return inner_->start_container(id); }
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override {
    return inner_->stop_container(id, timeout);
  }
  core::Task<std::vector<core::Status>> stop_containers(const std::vector<ContainerId>& ids,
                                                        core::Duration timeout) override {
    return inner_->stop_containers(ids, timeout);
  }
  core::Task<core::Status> remove_container(const ContainerId& id) override {
    auto removed = co_await inner_->remove_container(id);
    if (removed) record_->removed(thing(id));
    co_return removed;
  }
  core::Task<core::Status> remove_replica_data(const ContainerId& id) override {
    return inner_->remove_replica_data(id);
  }
  core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) override {
    return inner_->container_state(id);
  }
  core::Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override {
    return inner_->container_logs(id, tail);
  }
  core::Task<core::Result<ExecOutput>> exec(const ContainerId& id, const std::vector<std::string>& command) override {
    return inner_->exec(id, command);
  }
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override {
    return inner_->get_container_stats(id);
  }
  core::Task<std::optional<ContainerEnd>> container_end(const ContainerId& id) override {
    return inner_->container_end(id);
  }
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override {
    return inner_->wait_container(id);
  }
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override {
    return inner_->get_logs(id);
  }
  core::Task<core::Result<std::vector<std::string>>> follow_logs(const ContainerId& id, LogCursor& cursor) override {
    return inner_->follow_logs(id, cursor);
  }
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId& id) override {
    return inner_->get_container_pid(id);
  }
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override {
    return inner_->get_container_ip(id);
  }
  void set_replica_network(const ContainerId& id, const ReplicaNetwork& network) override {
    inner_->set_replica_network(id, network);
  }
  void set_creation_record(core::CreationRecordSharedPtr record) override {
    inner_->set_creation_record(std::move(record));
  }
  core::Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override {
    return inner_->list_containers(deployment);
  }
  core::Task<core::Result<KeptLogs>> kept_logs(const std::string& deployment) override {
    return inner_->kept_logs(deployment);
  }

 private:
  static core::CreatedThing thing(const ContainerId& id) { return {Kind::Container, id.name(), 0, 0}; }

  RuntimeSharedPtr inner_;
  core::CreationRecordSharedPtr record_;
};

}  // namespace

RuntimeSharedPtr recording_runtime(RuntimeSharedPtr inner, core::CreationRecordSharedPtr record) {
  // What the back-end makes for its containers goes into the same record.
  inner->set_creation_record(record);
  return std::make_shared<RecordingRuntime>(std::move(inner), std::move(record));
}

}  // namespace korvan::agent
