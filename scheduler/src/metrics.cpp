#include "scheduler/src/metrics.hpp"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "observability/src/log.hpp"
#include "scheduler/src/error.hpp"

namespace korvan::scheduler {

namespace {

constexpr const char* kTarget = "korvan_scheduler::metrics";

std::optional<std::uint32_t> quota_as_cpus(double quota, double period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(1.0, std::ceil(quota / period)));
}

// The quota set in one cgroup directory, v2 or v1 form.
std::optional<std::uint32_t> quota_in(const std::string& dir) {
  {
    std::ifstream in(dir + "/cpu.max");
    std::string quota;
    double period = 0;
    if (in >> quota >> period) {
      if (quota == "max") return std::nullopt;
      try {
        return quota_as_cpus(std::stod(quota), period);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  std::ifstream q(dir + "/cpu.cfs_quota_us");
  std::ifstream p(dir + "/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (q >> quota && p >> period) return quota_as_cpus(quota, period);
  return std::nullopt;
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<std::uint32_t> cgroup_quota_cpus(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
  std::optional<std::uint32_t> best;
  auto take = [&best](std::optional<std::uint32_t> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  // From the group up to the hierarchy's root: a quota anywhere above limits
  // the process as well.
  auto walk = [&](const std::string& mount, std::string path) {
    // The group's path comes from the kernel; nothing in it may climb out.
    if (path.find("/..") != std::string::npos) return;
    for (;;) {
      take(quota_in(mount + (path == "/" ? "" : path)));
      if (path.empty() || path == "/") break;
      auto slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  };
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (controllers.empty()) {
      walk(cgroup_root, path);  // v2: one unified hierarchy
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    walk(cgroup_root + "/" + controllers, path);
    if (controllers != "cpu") walk(cgroup_root + "/cpu", path);
  }
  return best;
}

std::uint32_t available_cpus() {
  if (auto quota = cgroup_quota_cpus("/sys/fs/cgroup", read_text("/proc/self/cgroup"))) return *quota;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

AggregatedServiceMetrics aggregate_service_metrics(const std::vector<ContainerMetrics>& samples) {
  AggregatedServiceMetrics out;
  if (samples.empty()) return out;
  const double n = static_cast<double>(samples.size());
  double cpu = 0, memory = 0;
  for (const auto& s : samples) {
    cpu += s.cpu_percent;
    if (s.memory_limit != 0)
      memory += static_cast<double>(s.memory_bytes) / static_cast<double>(s.memory_limit) * 100.0;
    if (s.rps) out.rps = out.rps.value_or(0.0) + *s.rps;
  }
  out.cpu_percent = cpu / n;
  out.memory_percent = memory / n;
  out.instance_count = samples.size();
  return out;
}

// ---- CgroupsMetricsSource ------------------------------------------------------

CgroupsMetricsSource::CgroupsMetricsSource(std::shared_ptr<ContainerLister> lister,
                                           std::shared_ptr<StatsProvider> stats, std::uint32_t cpu_count)
    : lister_(std::move(lister)), stats_(std::move(stats)), cpu_count_(cpu_count) {}

core::Task<core::Result<std::vector<ContainerMetrics>>> CgroupsMetricsSource::collect(std::string service) {
  const auto containers = co_await lister_->list_containers(service);
  if (containers.empty()) {
    {
      auto previous = co_await previous_.write();
      previous->erase(service);
    }
    KORVAN_DEBUG(kTarget, "No containers found for service", {{"service", service}});
    co_return scheduler_error::metrics_collection("No containers found for service: " + service);
  }

  std::vector<ContainerMetrics> samples;
  std::set<std::string> listed;
  std::string first_failure;
  for (const auto& container : containers) {
    const std::string key = container.key();
    listed.insert(key);
    auto outcome = co_await stats_->stats(container);
    if (!outcome.sample) {
      KORVAN_DEBUG(kTarget, "Failed to get container stats", {{"container", key}, {"error", outcome.error}});
      if (first_failure.empty()) first_failure = key + ": " + outcome.error;
      continue;
    }
    const ContainerSample& now = *outcome.sample;
    double cpu_percent = 0;
    {
      auto previous = co_await previous_.read();
      auto svc = previous->find(service);
      if (svc != previous->end()) {
        if (auto it = svc->second.find(key); it != svc->second.end()) {
          const Previous& prev = it->second;
          const std::uint64_t used =
              now.cpu_usage_usec >= prev.cpu_usage_usec ? now.cpu_usage_usec - prev.cpu_usage_usec : 0;
          const double cpus = now.cpu_limit > 0 ? now.cpu_limit : static_cast<double>(cpu_count_);
          if (prev.timestamp <= now.timestamp && cpus > 0) {
            const auto elapsed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now.timestamp - prev.timestamp).count());
            if (elapsed != 0)
              cpu_percent = static_cast<double>(used) / (static_cast<double>(elapsed) * cpus) * 100.0;
          }
        }
      }
    }
    {
      auto previous = co_await previous_.write();
      (*previous)[service][key] = Previous{now.cpu_usage_usec, now.timestamp};
    }
    samples.push_back(ContainerMetrics{cpu_percent, now.memory_bytes, now.memory_limit, std::nullopt, now.timestamp});
  }
  {
    // Containers the lister no longer names are gone (scaled down or
    // replaced); their samples would never be read again.
    auto previous = co_await previous_.write();
    if (auto svc = previous->find(service); svc != previous->end())
      std::erase_if(svc->second, [&](const auto& entry) { return !listed.contains(entry.first); });
  }

  if (samples.empty())
    co_return scheduler_error::metrics_collection("Failed to collect metrics from any container for service: " +
                                                  service + " (" + first_failure + ")");
  KORVAN_DEBUG(kTarget, "Collected cgroups metrics",
               {{"service", service}, {"container_count", containers.size()}, {"metrics_collected", samples.size()}});
  co_return samples;
}

core::Task<std::size_t> CgroupsMetricsSource::remembered_samples() {
  auto previous = co_await previous_.read();
  std::size_t n = 0;
  for (const auto& [service, inner] : *previous) n += inner.size();
  co_return n;
}

// ---- SchedulerMetrics ----------------------------------------------------------

void SchedulerMetrics::publish(const std::string& service, const AggregatedServiceMetrics& m) {
  std::lock_guard lock(mu_);
  gauges_[kCpu][service] = m.cpu_percent;
  gauges_[kMemory][service] = m.memory_percent;
  if (m.rps) gauges_[kRps][service] = *m.rps;
  gauges_[kInstances][service] = static_cast<double>(m.instance_count);
}

void SchedulerMetrics::forget(const std::string& service) {
  std::lock_guard lock(mu_);
  for (auto& [gauge, values] : gauges_) values.erase(service);
}

std::optional<double> SchedulerMetrics::value(const std::string& gauge, const std::string& service) const {
  std::lock_guard lock(mu_);
  auto g = gauges_.find(gauge);
  if (g == gauges_.end()) return std::nullopt;
  auto v = g->second.find(service);
  if (v == g->second.end()) return std::nullopt;
  return v->second;
}

std::string SchedulerMetrics::render() const {
  static const std::pair<const char*, const char*> kFamilies[] = {
      {kCpu, "Average CPU usage percentage"},
      {kMemory, "Average memory usage percentage"},
      {kRps, "Requests per second"},
      {kInstances, "Number of service instances"},
  };
  std::lock_guard lock(mu_);
  std::ostringstream out;
  for (const auto& [name, help] : kFamilies) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
    if (auto g = gauges_.find(name); g != gauges_.end())
      for (const auto& [service, value] : g->second)
        out << name << "{service=\"" << service << "\"} " << obs::detail::float_text(value) << '\n';
  }
  return out.str();
}

// ---- MetricsCollector ------------------------------------------------------------

MetricsCollector::MetricsCollector(core::Duration cache_ttl, core::ClockPtr clock)
    : cache_ttl_(cache_ttl), clock_(std::move(clock)) {}

core::Task<core::Result<AggregatedServiceMetrics>> MetricsCollector::collect(std::string service) {
  {
    auto cache = co_await cache_.read();
    if (auto it = cache->find(service); it != cache->end()) {
      if (clock_->now() - it->second.at < cache_ttl_.to_chrono()) {
        KORVAN_DEBUG(kTarget, "Returning cached metrics", {{"service", service}});
        co_return it->second.value;
      }
    }
  }
  std::vector<ContainerMetrics> all;
  for (const auto& source : sources_) {
    auto got = co_await source->collect(service);
    const auto key = std::make_pair(service, std::string(source->name()));
    if (got.has_value()) {
      KORVAN_DEBUG(kTarget, "Collected metrics",
                   {{"service", service}, {"source", source->name()}, {"count", got->size()}});
      all.insert(all.end(), got->begin(), got->end());
      std::lock_guard lock(warned_mu_);
      warned_.erase(key);
    } else {
      // Evaluated every few seconds for as long as the service runs: the
      // same failure is warned about once.
      bool changed = false;
      {
        std::lock_guard lock(warned_mu_);
        auto [it, inserted] = warned_.try_emplace(key, got.error().message());
        changed = inserted || it->second != got.error().message();
        it->second = got.error().message();
      }
      if (changed)
        KORVAN_WARN(kTarget, "Failed to collect metrics",
                    {{"service", service}, {"source", source->name()}, {"error", got.error().message()}});
      else
        KORVAN_DEBUG(kTarget, "Failed to collect metrics",
                     {{"service", service}, {"source", source->name()}, {"error", got.error().message()}});
    }
  }
  if (all.empty()) co_return scheduler_error::metrics_collection("No metrics available for service: " + service);
  const auto aggregate = aggregate_service_metrics(all);
  metrics_.publish(service, aggregate);
  {
    auto cache = co_await cache_.write();
    (*cache)[service] = Cached{aggregate, clock_->now()};
  }
  co_return aggregate;
}

std::optional<std::string> MetricsCollector::failure_of(const std::string& service) {
  std::lock_guard lock(warned_mu_);
  std::optional<std::string> out;
  for (const auto& [key, error] : warned_) {
    if (key.first != service) continue;
    out = (out ? *out + "; " : std::string()) + key.second + ": " + error;
  }
  return out;
}

core::Task<void> MetricsCollector::forget_service(std::string service) {
  {
    auto cache = co_await cache_.write();
    cache->erase(service);
  }
  {
    std::lock_guard lock(warned_mu_);
    std::erase_if(warned_, [&](const auto& entry) { return entry.first.first == service; });
  }
  metrics_.forget(service);
}

}  // namespace korvan::scheduler
