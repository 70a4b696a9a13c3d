#include "agent/src/runtimes/oci_cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/src/oci_files.hpp"
#include "core/src/process.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string read_log(const fs::path& path) {
  auto text = read_utf8_file(path, 1u << 20);
  return text ? std::move(*text) : std::string();
}

std::string seconds_text(std::chrono::nanoseconds d) {
  std::ostringstream os;
  os << std::chrono::duration<double>(d).count() << "s";
  return os.str();
}

// Runs one invocation; a failure becomes an error whose text is the
// runtime's own message.
core::Result<core::ProcessOutput> invoke(const OciCliOptions& options, core::ProcessOptions proc,
                                         const fs::path* log_file,
                                         std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
  const auto timeout = limit.value_or(options.timeout);
  proc.timeout = timeout;
  auto out = core::run_process_sync(proc);
  if (!out) return std::move(out).error();
  if (out->success()) return out;
  if (out->timed_out)
    return core::Error::make(options.binary.filename().string() + " did not finish within " +
                             seconds_text(timeout) + " and was killed");
  std::optional<std::string> text;
  if (log_file) text = runtime_error_text(read_log(*log_file));
  if (!text) text = runtime_error_text(out->err);
  if (!text) text = options.binary.filename().string() + " failed with " + out->status.describe();
  return core::Error::make(*text);
}

core::ProcessOptions command(std::vector<std::string> argv) {
  core::ProcessOptions p;
  p.argv = std::move(argv);
  p.in = core::Stdio::null();
  p.out = core::Stdio::pipe();
  p.err = core::Stdio::pipe();
  return p;
}

}  // namespace

std::string_view to_string(OciStatus status) {
  switch (status) {
    case OciStatus::Creating: return "creating";
    case OciStatus::Created: return "created";
    case OciStatus::Running: return "running";
    case OciStatus::Stopped: return "stopped";
    case OciStatus::Paused: return "paused";
  }
  return "unknown";
}

std::vector<std::string> OciCli::global_args(const fs::path* log_file) const {
  std::vector<std::string> args{options_.binary.string(), "--root", options_.root.string()};
  if (log_file) {
    args.push_back("--log");
    args.push_back(log_file->string());
  }
  args.push_back("--log-format");
  args.push_back("json");
  if (options_.systemd_cgroup) args.push_back("--systemd-cgroup");
  return args;
}

core::Status OciCli::create(std::string_view id, const fs::path& bundle, int stdout_fd, int stderr_fd,
                            const fs::path& pid_file, const fs::path& log_file) const {
  auto argv = global_args(&log_file);
  for (const char* a : {"create", "--bundle"}) argv.emplace_back(a);
  argv.push_back(bundle.string());
  argv.emplace_back("--pid-file");
  argv.push_back(pid_file.string());
  argv.emplace_back("--");
  argv.emplace_back(id);
  auto proc = command(std::move(argv));
  // The container's process inherits the runtime's standard streams.
  proc.out = core::Stdio::from_fd(stdout_fd);
  proc.err = core::Stdio::from_fd(stderr_fd);
  std::error_code ec;
  fs::remove(log_file, ec);
  auto out = invoke(options_, std::move(proc), &log_file);
  fs::remove(log_file, ec);
  if (!out) return std::move(out).error();
  return core::ok();
}

core::Status OciCli::start(std::string_view id) const {
  auto argv = global_args();
  argv.emplace_back("start");
  argv.emplace_back("--");
  argv.emplace_back(id);
  auto out = invoke(options_, command(std::move(argv)), nullptr);
  if (!out) return std::move(out).error();
  return core::ok();
}

core::Result<OciState> OciCli::state(std::string_view id) const {
  auto argv = global_args();
  argv.emplace_back("state");
  argv.emplace_back("--");
  argv.emplace_back(id);
  auto out = KORVAN_TRY(invoke(options_, command(std::move(argv)), nullptr,
                               std::min(options_.state_timeout, options_.timeout)));
  auto doc = nlohmann::json::parse(out.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("status") || !doc["status"].is_string())
    return core::Error::make("unreadable state from " + options_.binary.filename().string() + ": " +
                             lossy_utf8(trim(out.out).substr(0, 200)));
  OciState state;
  const std::string status = doc["status"].get<std::string>();
  if (status == "creating") state.status = OciStatus::Creating;
  else if (status == "created") state.status = OciStatus::Created;
  else if (status == "running") state.status = OciStatus::Running;
  else if (status == "stopped") state.status = OciStatus::Stopped;
  else if (status == "paused") state.status = OciStatus::Paused;
  else return core::Error::make("unknown container status \"" + lossy_utf8(status) + "\"");
  if (doc.contains("pid") && doc["pid"].is_number_unsigned()) {
    auto pid = doc["pid"].get<std::uint64_t>();
    if (pid > 0 && pid <= 0xFFFFFFFFu) state.pid = static_cast<std::uint32_t>(pid);
  }
  return state;
}

core::Status OciCli::kill(std::string_view id, std::string_view signal, bool all) const {
  auto argv = global_args();
  argv.emplace_back("kill");
  if (all) argv.emplace_back("--all");
  argv.emplace_back("--");
  argv.emplace_back(id);
  argv.emplace_back(signal);
  auto out = invoke(options_, command(std::move(argv)), nullptr);
  if (!out) return std::move(out).error();
  return core::ok();
}

core::Status OciCli::remove(std::string_view id, bool force) const {
  auto argv = global_args();
  argv.emplace_back("delete");
  if (force) argv.emplace_back("--force");
  argv.emplace_back("--");
  argv.emplace_back(id);
  auto out = invoke(options_, command(std::move(argv)), nullptr);
  if (!out) return std::move(out).error();
  return core::ok();
}

core::Result<std::string> OciCli::version() const {
  auto out = KORVAN_TRY(invoke(options_, command({options_.binary.string(), "--version"}), nullptr));
  return std::move(out.out);
}

core::Result<pid_t> OciCli::exec_detached(std::string_view id, const std::vector<std::string>& args,
                                          int stdout_fd, int stderr_fd, const fs::path& pid_file,
                                          const fs::path& log_file) const {
  auto argv = global_args(&log_file);
  for (const char* a : {"exec", "--detach", "--pid-file"}) argv.emplace_back(a);
  argv.push_back(pid_file.string());
  argv.emplace_back("--");
  argv.emplace_back(id);
  argv.insert(argv.end(), args.begin(), args.end());
  auto proc = command(std::move(argv));
  proc.out = core::Stdio::from_fd(stdout_fd);
  proc.err = core::Stdio::from_fd(stderr_fd);
  auto out = invoke(options_, std::move(proc), &log_file);
  if (!out) return std::move(out).error();
  auto text = read_utf8_file(pid_file, 64);
  if (!text) return std::move(text).error().with_context("failed to read the exec pid file");
  auto pid = parse_u64(trim(*text));
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return core::Error::make("invalid exec pid file content");
  return static_cast<pid_t>(*pid);
}

core::Result<fs::path> find_oci_runtime() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* name : {"runc", "crun"}) {
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return core::Error::make("no OCI runtime found: neither runc nor crun is on PATH");
}

std::optional<std::string> runtime_error_text(std::string_view log) {
  std::optional<std::string> from_json, last_line;
  for (std::string_view line : split_lines(log)) {
    line = trim(line);
    if (line.empty()) continue;
    last_line = lossy_utf8(line);
    if (line.front() != '{') continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto level_it = doc.find("level");
    std::string level = level_it != doc.end() && level_it->is_string() ? level_it->get<std::string>() : "";
    if ((level == "error" || level == "fatal") && doc.contains("msg") && doc["msg"].is_string())
      from_json = lossy_utf8(doc["msg"].get<std::string>());
  }
  if (from_json) return from_json;
  return last_line;
}

}  // namespace korvan::agent
