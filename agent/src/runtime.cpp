#include "agent/src/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace korvan::agent {

std::string ContainerState::to_string() const {
  switch (kind_) {
    case Kind::Pending: return "Pending";
    case Kind::Initializing: return "Initializing";
    case Kind::Running: return "Running";
    case Kind::Stopping: return "Stopping";
    case Kind::Exited: return "Exited { code: " + std::to_string(code_) + " }";
    case Kind::Failed: {
      std::string out = "Failed { reason: \"";
      for (char c : reason_) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\" }";
    }
  }
  return "Unknown";
}

std::string ContainerId::debug_text() const {
  return "ContainerId { deployment: \"" + deployment + "\", service: \"" + service +
         "\", replica: " + std::to_string(replica) + " }";
}

bool is_container_name_part(std::string_view part) {
  if (part.empty() || part.size() > 63) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<ContainerId> parse_container_name(std::string_view name) {
  constexpr std::string_view kPrefix = "korvan.";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const std::string_view number = parts.back();
  if (number.empty() || number.size() > 10 || (number.size() > 1 && number[0] == '0')) return std::nullopt;
  std::uint64_t replica = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    replica = replica * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (replica > UINT32_MAX) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!is_container_name_part(parts[i])) return std::nullopt;
  }
  ContainerId id;
  if (parts.size() == 3) id.deployment = std::string(parts[0]);
  id.service = std::string(parts[parts.size() - 2]);
  id.replica = static_cast<std::uint32_t>(replica);
  return id;
}

void sort_container_ids(std::vector<ContainerId>& ids) {
  std::sort(ids.begin(), ids.end(), [](const ContainerId& a, const ContainerId& b) {
    return std::tie(a.deployment, a.service, a.replica) < std::tie(b.deployment, b.service, b.replica);
  });
}

core::Task<core::Result<std::vector<ContainerId>>> Runtime::list_containers(const std::string&) {
  co_return agent_error::internal("This runtime cannot list its containers");
}

std::string ContainerEnd::describe() const {
  if (oom_limit) {
    if (*oom_limit == std::numeric_limits<std::uint64_t>::max()) return "killed for exceeding its memory limit";
    return "killed for exceeding its memory limit of " + memory_size_text(*oom_limit);
  }
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return "killed by signal " + std::to_string(signal) + (name ? " (" + std::string(name) + ")" : std::string());
  }
  return "exited with status " + std::to_string(exit_code);
}

std::string memory_size_text(std::uint64_t bytes) {
  static constexpr std::pair<const char*, unsigned> kUnits[] = {{"Ti", 40}, {"Gi", 30}, {"Mi", 20}, {"Ki", 10}};
  if (bytes != 0)
    for (const auto& [suffix, shift] : kUnits)
      if (bytes % (std::uint64_t{1} << shift) == 0) return std::to_string(bytes >> shift) + suffix;
  return std::to_string(bytes);
}

core::Task<std::optional<ContainerEnd>> Runtime::container_end(const ContainerId& id) {
  auto state = co_await container_state(id);
  if (!state || state->kind() != ContainerState::Kind::Exited) co_return std::nullopt;
  ContainerEnd end;
  end.exit_code = state->code();
  co_return end;
}

core::Task<core::Result<KeptLogs>> Runtime::kept_logs(const std::string&) { co_return KeptLogs{}; }

core::Task<core::Status> Runtime::remove_replica_data(const ContainerId&) { co_return core::ok(); }

core::Task<core::Result<std::vector<std::string>>> Runtime::follow_logs(const ContainerId& id, LogCursor& cursor) {
  auto lines = co_await get_logs(id);
  if (!lines.has_value()) co_return std::move(lines).error();
  std::vector<std::string> out, err;
  for (auto& line : *lines) (line.rfind("[stderr] ", 0) == 0 ? err : out).push_back(std::move(line));
  std::vector<std::string> fresh;
  // A stream that got shorter was cut (rotated): what it holds now is read
  // from its start on the next growth only, never given twice.
  for (auto [stream, kept] : {std::pair{&cursor.out, &out}, std::pair{&cursor.err, &err}}) {
    if (kept->size() > stream->lines)
      fresh.insert(fresh.end(), std::make_move_iterator(kept->begin() + static_cast<std::ptrdiff_t>(stream->lines)),
                   std::make_move_iterator(kept->end()));
    stream->lines = kept->size();
  }
  cursor.started = true;
  co_return fresh;
}

namespace {

core::Task<void> stop_one(Runtime& runtime, ContainerId id, core::Duration timeout,
                          std::shared_ptr<core::Status> out) {
  *out = co_await runtime.stop_container(id, timeout);
}

}  // namespace

core::Task<std::vector<core::Status>> Runtime::stop_containers(const std::vector<ContainerId>& ids,
                                                               core::Duration timeout) {
  std::vector<core::Status> out;
  if (ids.size() == 1) {
    out.push_back(co_await stop_container(ids.front(), timeout));
    co_return out;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<core::Status>> slots;
  std::vector<core::TaskHandle> tasks;
  for (const auto& id : ids) {
    // A stop that ends by an exception leaves this in its slot.
    slots.push_back(std::make_shared<core::Status>(
        agent_error::internal("the stop of container " + id.name() + " did not complete")));
    tasks.push_back(core::spawn_abortable(ex, stop_one(*this, id, timeout, slots.back()), "stop " + id.name()));
  }
  for (const auto& task : tasks) co_await task.join();
  for (auto& slot : slots) out.push_back(std::move(*slot));
  co_return out;
}

core::Task<core::Status> Runtime::pull_image(const std::string& image) {
  co_return co_await pull_image_with_policy(image, spec::PullPolicy::IfNotPresent);
}

std::string resolv_conf_text(const ReplicaNetwork& network) {
  std::string out;
  if (network.nameserver) out += "nameserver " + network.nameserver->to_string() + "\n";
  if (!network.search.empty()) {
    out += "search " + network.search + "\n";
    // The deployment's short forms ("2.db.service.local", three dots) are
    // tried under the search domain first, by glibc and musl alike: with
    // fewer dots than ndots a name is searched before it is asked as written
    // (and musl never searches a name with ndots dots or more).
    out += "options ndots:" + std::to_string(kReplicaNdots) + "\n";
  }
  return out;
}

}  // namespace korvan::agent
