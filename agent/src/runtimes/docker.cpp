#include "agent/src/runtimes/docker.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/src/env.hpp"
#include "agent/src/runtimes/docker_engine.hpp"
#include "agent/src/runtimes/docker_frames.hpp"
#include "agent/src/runtimes/docker_internal.hpp"
#include "core/src/duration.hpp"
#include "core/src/http_client.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"
#include "spec/src/enums.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

namespace {

using core::Status;
using core::Task;
using nlohmann::json;

constexpr std::string_view kTarget = "korvan_agent::runtimes::docker";

// Logs inside a span: entering is per thread and never held across a
// co_await, so each event enters on its own.
#define DOCKER_LOG(span, level, ...)         \
  do {                                       \
    auto korvan_entered_ = (span).enter();   \
    KORVAN_##level(kTarget, __VA_ARGS__);    \
  } while (0)

std::string string_list_debug(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += json(core::lossy_utf8(words[i])).dump();
  }
  return out + "]";
}

// The span every operation runs in; `extra` fields follow the common ones.
obs::Span op_span(std::string_view name, std::string_view otel, const ContainerId& id, const std::string& container,
                  std::initializer_list<obs::Field> extra = {}) {
  obs::Span span(obs::Level::Info, kTarget, name,
                 {{"id", id.debug_text()}, {"otel.name", otel}, {"container.id", container}, {"service.name", id.service}});
  for (const auto& f : extra) span.record(f);
  return span;
}

std::string text_of(const core::Error& err) { return err.flat(); }

// Splits a stream of JSON messages (pull progress) into whole lines.
class JsonLines {
 public:
  // Hands each complete message to `on_message`; stops at its first error.
  template <class F>
  Status push(std::string_view bytes, F&& on_message) {
    buffer_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
      std::string_view line(buffer_.data() + start, nl - start);
      start = nl + 1;
      if (auto st = handle(line, on_message); !st) return st;
    }
    buffer_.erase(0, start);
    return core::ok();
  }
  template <class F>
  Status finish(F&& on_message) {
    std::string rest = std::move(buffer_);
    buffer_.clear();
    return handle(rest, on_message);
  }

 private:
  template <class F>
  static Status handle(std::string_view line, F& on_message) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return core::ok();
    auto doc = json::parse(line, nullptr, false);
    if (doc.is_discarded()) return core::Error::make("failed to decode a progress message from the daemon");
    return on_message(doc);
  }
  std::string buffer_;
};

class DockerRuntime final : public Runtime {
 public:
  DockerRuntime(std::shared_ptr<DockerEngine> engine, std::uint64_t log_max_bytes)
      : engine_(std::move(engine)), log_max_bytes_(log_max_bytes) {}

  // Runtime
  Task<Status> pull_image(const std::string& image) override;
  Task<Status> pull_image_with_policy(const std::string& image, spec::PullPolicy policy) override;
  Task<Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override;
  Task<Status> start_container(const ContainerId& id) override;
  Task<Status> stop_container(const ContainerId& id, core::Duration timeout) override;
  Task<Status> remove_container(const ContainerId& id) override;
  Task<core::Result<ContainerState>> container_state(const ContainerId& id) override;
  Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override;
  Task<core::Result<ExecOutput>> exec(const ContainerId& id, const std::vector<std::string>& command) override;
  Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override;
  Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override;
  Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override;
  Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId& id) override;
  Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override;
  Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override;
  void set_replica_network(const ContainerId& id, const ReplicaNetwork& network) override {
    std::lock_guard lock(networks_mu_);
    networks_[id.name()] = network;
  }

 private:
  std::optional<ReplicaNetwork> network_of(const std::string& name) {
    std::lock_guard lock(networks_mu_);
    auto it = networks_.find(name);
    if (it == networks_.end()) return std::nullopt;
    return it->second;
  }

  static std::string container_path(const std::string& name, std::string_view tail = {}) {
    return "/containers/" + docker_path_segment(name) + std::string(tail);
  }
  Task<core::Result<DockerAnswer>> inspect(const std::string& name) const {
    DockerRequest req;
    req.path = container_path(name, "/json");
    co_return co_await engine_->send(std::move(req));
  }
  // The logs request; every frame goes to `on_frame`.
  Task<Status> read_logs(const std::string& name, std::string tail, std::function<void(const StreamFrame&)> on_frame) const;
  // The pull itself, inside `span` (which the caller keeps alive).
  Task<Status> pull_in(obs::Span& span, const std::string& image, spec::PullPolicy policy);

  std::shared_ptr<DockerEngine> engine_;
  const std::uint64_t log_max_bytes_;
  // What set_replica_network handed over, by container name; the only state
  // besides the client. Guarded by `networks_mu_`, never held across I/O.
  std::mutex networks_mu_;
  std::map<std::string, ReplicaNetwork> networks_;
};

// ---------------------------------------------------------------------------
// Pull

namespace {

obs::Span policy_pull_span(const std::string& image, spec::PullPolicy policy) {
  const std::string policy_text(spec::variant_name(policy));
  return obs::Span(obs::Level::Info, kTarget, "pull_image_with_policy",
                   {{"image", image}, {"policy", policy_text}, {"otel.name", "image.pull"},
                    {"container.image.name", image}, {"pull_policy", policy_text}});
}

}  // namespace

Task<Status> DockerRuntime::pull_image(const std::string& image) {
  obs::Span outer(obs::Level::Info, kTarget, "pull_image",
                  {{"image", image}, {"otel.name", "image.pull"}, {"container.image.name", image}});
  // The policy pull's span opens inside this one.
  obs::Span span = [&] {
    auto entered = outer.enter();
    return policy_pull_span(image, spec::PullPolicy::IfNotPresent);
  }();
  co_return co_await pull_in(span, image, spec::PullPolicy::IfNotPresent);
}

Task<Status> DockerRuntime::pull_image_with_policy(const std::string& image, spec::PullPolicy policy) {
  obs::Span span = policy_pull_span(image, policy);
  co_return co_await pull_in(span, image, policy);
}

Task<Status> DockerRuntime::pull_in(obs::Span& span, const std::string& image, spec::PullPolicy policy) {
  if (policy == spec::PullPolicy::Never) {
    DOCKER_LOG(span, DEBUG, "pull policy is Never, skipping pull", {{"image", image}});
    co_return core::ok();
  }
  // The reference goes into a request path: only the characters of image
  // references, and no segment that could climb out of /images/.
  if (!docker::is_safe_image_reference(image)) co_return agent_error::pull_failed(image, "invalid image reference");
  if (policy == spec::PullPolicy::IfNotPresent) {
    DockerRequest req;
    req.path = "/images/" + image + "/json";
    if (auto present = co_await engine_->send(std::move(req)); present) {
      DOCKER_LOG(span, DEBUG, "image already present, skipping pull", {{"image", image}});
      co_return core::ok();
    }
  }
  const auto target = docker::split_pull_reference(image);
  DOCKER_LOG(span, INFO, "pulling image", {{"image", image}, {"name", target.name}, {"tag", target.tag}});

  DockerRequest req;
  req.method = "POST";
  req.path = "/images/create";
  req.query.emplace_back("fromImage", target.name);
  if (!target.tag.empty()) req.query.emplace_back("tag", target.tag);
  req.query.emplace_back("platform", "");
  JsonLines lines;
  // The stream reports a failed pull in a message, after a 200: reading stops
  // there and the daemon's message is the reason.
  std::optional<std::string> daemon_error;
  auto on_message = [&span, &daemon_error](const json& msg) -> Status {
    if (auto detail = msg.find("errorDetail"); detail != msg.end() && detail->is_object()) {
      if (auto m = detail->find("message"); m != detail->end() && m->is_string()) {
        daemon_error = m->get<std::string>();
        return core::Error::make(*daemon_error);
      }
    }
    if (auto status = msg.find("status"); status != msg.end() && status->is_string())
      DOCKER_LOG(span, DEBUG, "pull progress", {{"status", status->get<std::string>()}});
    return core::ok();
  };
  req.sink = [&lines, &on_message](std::string_view bytes) { return lines.push(bytes, on_message); };
  auto answer = co_await engine_->send(std::move(req));
  if (!answer && daemon_error) co_return agent_error::pull_failed(image, *daemon_error);
  if (!answer) co_return agent_error::pull_failed(image, text_of(answer.error()));
  if (auto st = lines.finish(on_message); !st) co_return agent_error::pull_failed(image, text_of(st.error()));
  DOCKER_LOG(span, INFO, "image pulled successfully", {{"image", image}});
  co_return core::ok();
}

// ---------------------------------------------------------------------------
// Create, start, stop, remove

Task<Status> DockerRuntime::create_container(const ContainerId& id, const spec::ServiceSpec& spec) {
  const std::string name = id.name();
  const std::string& image = spec.image.name;
  obs::Span span(obs::Level::Info, kTarget, "create_container",
                 {{"id", id.debug_text()}, {"otel.name", "container.create"}, {"container.id", name},
                  {"service.name", id.service}, {"service.replica", id.replica}, {"container.image.name", image}});
  if (!is_container_name_part(id.service) || (!id.deployment.empty() && !is_container_name_part(id.deployment)))
    co_return agent_error::create_failed(name, "invalid container name");

  // A container of this name is a leftover of an earlier run: replaced.
  if (auto existing = co_await inspect(name); existing) {
    DOCKER_LOG(span, WARN, "stale container already exists, removing before re-create", {{"container", name}});
    DockerRequest stop;
    stop.method = "POST";
    stop.path = container_path(name, "/stop");
    stop.query.emplace_back("t", "5");
    (void)co_await engine_->send(std::move(stop));
    DockerRequest remove;
    remove.method = "DELETE";
    remove.path = container_path(name);
    remove.query = {{"v", "false"}, {"force", "true"}, {"link", "false"}};
    auto removed = co_await engine_->send(std::move(remove));
    if (!removed)
      co_return agent_error::internal("failed to remove stale container " + name + ": " + text_of(removed.error()));
    DOCKER_LOG(span, INFO, "stale container removed", {{"container", name}});
  }

  // "$E:" references are resolved here, as every back-end does, so a replica
  // sees the agent's value rather than the reference's text.
  auto env = resolve_env_value(spec.env);
  if (!env) co_return agent_error::invalid_spec("environment variable resolution failed: " + env.error().flat());
  for (const auto& w : env->warnings) DOCKER_LOG(span, WARN, w, {{"container", name}});
  bool unknown_vendor = false;
  (void)docker::device_mappings(spec, unknown_vendor);
  if (unknown_vendor)
    DOCKER_LOG(span, WARN, "Unknown GPU vendor for Docker, attempting DRI device passthrough",
               {{"vendor", spec.resources.gpu->vendor}});
  // A replica on the host's network uses the host's resolver.
  const auto network = spec.host_network ? std::nullopt : network_of(name);
  std::string body = docker::create_body(spec, env->vars, network, log_max_bytes_);

  DOCKER_LOG(span, INFO, "creating container", {{"container", name}, {"image", image}});
  DockerRequest create;
  create.method = "POST";
  create.path = "/containers/create";
  create.query = {{"name", name}, {"platform", ""}};
  create.json_body = std::move(body);
  auto created = co_await engine_->send(std::move(create));
  if (!created) co_return agent_error::create_failed(name, text_of(created.error()));
  DOCKER_LOG(span, INFO, "container created successfully", {{"container", name}});
  co_return core::ok();
}

Task<Status> DockerRuntime::start_container(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("start_container", "container.start", id, name);
  DOCKER_LOG(span, INFO, "starting container", {{"container", name}});
  DockerRequest req;
  req.method = "POST";
  req.path = container_path(name, "/start");
  auto started = co_await engine_->send(std::move(req));
  if (!started) co_return agent_error::start_failed(name, text_of(started.error()));
  DOCKER_LOG(span, INFO, "container started successfully", {{"container", name}});
  co_return core::ok();
}

Task<Status> DockerRuntime::stop_container(const ContainerId& id, core::Duration timeout) {
  const std::string name = id.name();
  const std::string timeout_text = core::debug_duration(timeout);
  const auto timeout_ms = timeout.secs * 1000 + timeout.nanos / 1'000'000;
  // The timeout comes right after the id, the milliseconds last.
  obs::Span span(obs::Level::Info, kTarget, "stop_container",
                 {{"id", id.debug_text()},
                  {"timeout", timeout_text},
                  {"otel.name", "container.stop"},
                  {"container.id", name},
                  {"service.name", id.service},
                  {"timeout_ms", timeout_ms}});
  DOCKER_LOG(span, INFO, "stopping container", {{"container", name}, {"timeout", timeout_text}});
  DockerRequest req;
  req.method = "POST";
  req.path = container_path(name, "/stop");
  req.query.emplace_back("t", std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(timeout.secs))));
  // The daemon answers once the container has stopped: `t` seconds plus the
  // kill, which may take longer than the usual silence limit.
  req.timeout = DockerRequest::kDefaultTimeout + std::chrono::seconds(timeout.secs);
  auto stopped = co_await engine_->send(std::move(req));
  if (!stopped) co_return agent_error::not_found(name, "failed to stop container: " + text_of(stopped.error()));
  DOCKER_LOG(span, INFO, "container stopped successfully", {{"container", name}});
  co_return core::ok();
}

Task<Status> DockerRuntime::remove_container(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("remove_container", "container.remove", id, name);
  DOCKER_LOG(span, INFO, "removing container", {{"container", name}});
  DockerRequest req;
  req.method = "DELETE";
  req.path = container_path(name);
  req.query = {{"v", "false"}, {"force", "true"}, {"link", "false"}};
  auto removed = co_await engine_->send(std::move(req));
  if (!removed) co_return agent_error::not_found(name, "failed to remove container: " + text_of(removed.error()));
  DOCKER_LOG(span, INFO, "container removed successfully", {{"container", name}});
  co_return core::ok();
}

// ---------------------------------------------------------------------------
// State and wait

Task<core::Result<ContainerState>> DockerRuntime::container_state(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("container_state", "container.state", id, name);
  auto answer = co_await inspect(name);
  if (!answer) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(answer.error()));
  bool no_state = false;
  auto state = docker::state_of_inspect(answer->body, no_state);
  if (no_state) co_return agent_error::internal("Container " + name + " has no state information");
  if (!state) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(state.error()));
  DOCKER_LOG(span, DEBUG, "got container state", {{"container", name}, {"state", state->to_string()}});
  co_return *state;
}

Task<core::Result<std::int32_t>> DockerRuntime::wait_container(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("wait_container", "container.wait", id, name);
  DOCKER_LOG(span, DEBUG, "waiting for container to exit", {{"container", name}});
  DockerRequest req;
  req.method = "POST";
  req.path = container_path(name, "/wait");
  req.query.emplace_back("condition", "not-running");
  // A wait lasts as long as the container runs; dropping the operation closes
  // the request.
  req.timeout = std::nullopt;
  auto answer = co_await engine_->send(std::move(req));
  if (!answer) co_return agent_error::not_found(name, "failed to wait for container: " + text_of(answer.error()));
  std::string_view body = answer->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  if (body.empty()) co_return agent_error::not_found(name, "wait stream closed unexpectedly");
  auto code = docker::exit_code_of_wait(std::string(body));
  if (!code) co_return agent_error::not_found(name, "failed to wait for container: " + text_of(code.error()));
  DOCKER_LOG(span, INFO, "container exited", {{"container", name}, {"exit_code", *code}});
  co_return *code;
}

// ---------------------------------------------------------------------------
// Logs

Task<Status> DockerRuntime::read_logs(const std::string& name, std::string tail,
                                      std::function<void(const StreamFrame&)> on_frame) const {
  DockerRequest req;
  req.path = container_path(name, "/logs");
  req.query = {{"follow", "false"}, {"stdout", "true"}, {"stderr", "true"}, {"since", "0"},
               {"until", "0"},      {"timestamps", "false"}, {"tail", std::move(tail)}};
  FrameDecoder decoder;
  std::vector<StreamFrame> frames;
  req.sink = [&](std::string_view bytes) -> Status {
    frames.clear();
    decoder.feed(bytes, frames);
    for (const auto& f : frames) on_frame(f);
    return core::ok();
  };
  auto answer = co_await engine_->send(std::move(req));
  if (!answer) co_return std::move(answer).error();
  frames.clear();
  if (!decoder.finish(frames)) co_return core::Error::make("the log stream ended inside a frame");
  for (const auto& f : frames) on_frame(f);
  co_return core::ok();
}

Task<core::Result<std::string>> DockerRuntime::container_logs(const ContainerId& id, std::size_t tail) {
  const std::string name = id.name();
  auto span = op_span("container_logs", "container.logs", id, name, {{"tail", tail}});
  StreamText text;
  auto read = co_await read_logs(name, std::to_string(tail), [&text](const StreamFrame& f) {
    if (f.stream != StreamKind::Stdin) text.push(f);
  });
  if (!read) co_return agent_error::not_found(name, "failed to get logs: " + text_of(read.error()));
  std::string out = text.finish();
  DOCKER_LOG(span, DEBUG, "got container logs", {{"container", name}, {"bytes", out.size()}});
  co_return out;
}

Task<core::Result<std::vector<std::string>>> DockerRuntime::get_logs(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("get_logs", "container.get_logs", id, name);
  StreamLines lines;
  auto read = co_await read_logs(name, "all", [&lines](const StreamFrame& f) {
    if (f.stream != StreamKind::Stdin) lines.push(f);
  });
  if (!read) co_return agent_error::not_found(name, "failed to get logs: " + text_of(read.error()));
  auto out = lines.finish();
  DOCKER_LOG(span, DEBUG, "got container logs", {{"container", name}, {"line_count", out.size()}});
  co_return out;
}

// ---------------------------------------------------------------------------
// Exec

Task<core::Result<ExecOutput>> DockerRuntime::exec(const ContainerId& id, const std::vector<std::string>& command) {
  const std::string name = id.name();
  auto span = op_span("exec", "container.exec", id, name, {{"cmd", string_list_debug(command)}});

  json create_body = json::object();
  create_body["AttachStdout"] = true;
  create_body["AttachStderr"] = true;
  create_body["Cmd"] = command;
  DockerRequest create;
  create.method = "POST";
  create.path = container_path(name, "/exec");
  create.json_body = create_body.dump();
  auto created = co_await engine_->send(std::move(create));
  if (!created) co_return agent_error::not_found(name, "failed to create exec: " + text_of(created.error()));
  auto created_doc = json::parse(created->body, nullptr, false);
  if (!created_doc.is_object() || !created_doc.contains("Id") || !created_doc["Id"].is_string())
    co_return agent_error::not_found(name, "failed to create exec: the daemon's answer has no exec id");
  const std::string exec_id = created_doc["Id"].get<std::string>();

  FrameDecoder decoder;
  Utf8Carry out_carry, err_carry;
  ExecOutput output;
  std::vector<StreamFrame> frames;
  auto take = [&](const std::vector<StreamFrame>& fs) {
    for (const auto& f : fs) {
      if (f.stream == StreamKind::Stdout) output.stdout_text += out_carry.push(f.payload);
      else if (f.stream == StreamKind::Stderr) output.stderr_text += err_carry.push(f.payload);
      // Standard input echoes and unframed terminal output are not the
      // command's result.
    }
  };
  DockerRequest start;
  start.method = "POST";
  start.path = "/exec/" + docker_path_segment(exec_id) + "/start";
  start.json_body = json{{"Detach", false}, {"Tty", false}, {"OutputCapacity", nullptr}}.dump();
  start.upgrade = true;
  start.timeout = std::nullopt;
  bool streamed = false;
  start.sink = [&](std::string_view bytes) -> Status {
    streamed = true;
    frames.clear();
    decoder.feed(bytes, frames);
    take(frames);
    return core::ok();
  };
  auto started = co_await engine_->send(std::move(start));
  if (!started && !streamed) co_return agent_error::internal("failed to start exec: " + text_of(started.error()));
  // Once output has flowed the start has succeeded: a stream broken halfway
  // loses only what had not arrived yet.
  if (!started) DOCKER_LOG(span, WARN, "error reading exec output", {{"error", text_of(started.error())}});
  if (started && !streamed) {
    // No upgrade and no output: the daemon ran the command detached.
    if (started->status != 101 && started->body.empty()) DOCKER_LOG(span, WARN, "exec started in detached mode unexpectedly");
    // A daemon that does not upgrade but answers with the stream as an
    // ordinary body (an old engine without hijacking support).
    else {
      frames.clear();
      decoder.feed(started->body, frames);
      take(frames);
    }
  }
  frames.clear();
  if (!decoder.finish(frames))
    DOCKER_LOG(span, WARN, "error reading exec output", {{"error", "the output stream ended inside a frame"}});
  take(frames);
  output.stdout_text += out_carry.finish();
  output.stderr_text += err_carry.finish();

  DockerRequest inspect_exec;
  inspect_exec.path = "/exec/" + docker_path_segment(exec_id) + "/json";
  auto inspected = co_await engine_->send(std::move(inspect_exec));
  if (!inspected) co_return agent_error::internal("failed to inspect exec: " + text_of(inspected.error()));
  auto code = docker::exit_code_of_exec(inspected->body);
  if (!code) co_return agent_error::internal("failed to inspect exec: " + text_of(code.error()));
  output.exit_code = *code;
  DOCKER_LOG(span, DEBUG, "exec completed",
             {{"container", name}, {"exit_code", output.exit_code}, {"stdout_len", output.stdout_text.size()},
              {"stderr_len", output.stderr_text.size()}});
  co_return output;
}

// ---------------------------------------------------------------------------
// Statistics, process id, address, listing

Task<core::Result<ContainerStats>> DockerRuntime::get_container_stats(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("get_container_stats", "container.stats", id, name);
  DockerRequest req;
  req.path = container_path(name, "/stats");
  req.query = {{"stream", "false"}, {"one-shot", "true"}};
  auto answer = co_await engine_->send(std::move(req));
  if (!answer) co_return agent_error::not_found(name, "failed to get stats: " + text_of(answer.error()));
  if (answer->body.find_first_not_of(" \r\n\t") == std::string::npos)
    co_return agent_error::not_found(name, "no stats available");
  // A streamed answer would hold several samples, one per line: the first.
  std::string first = answer->body.substr(0, answer->body.find('\n'));
  auto stats = docker::stats_of_answer(first);
  if (!stats) co_return agent_error::not_found(name, "failed to get stats: " + text_of(stats.error()));
  stats->timestamp = std::chrono::steady_clock::now();
  DOCKER_LOG(span, DEBUG, "got container stats",
             {{"container", name}, {"cpu_usec", stats->cpu_usage_usec}, {"memory_bytes", stats->memory_bytes},
              {"memory_limit", stats->memory_limit}});
  co_return *stats;
}

Task<core::Result<std::optional<std::uint32_t>>> DockerRuntime::get_container_pid(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("get_container_pid", "container.get_pid", id, name);
  auto answer = co_await inspect(name);
  if (!answer) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(answer.error()));
  auto pid = docker::pid_of_inspect(answer->body);
  if (!pid) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(pid.error()));
  DOCKER_LOG(span, DEBUG, "got container PID",
             {{"container", name}, {"pid", *pid ? "Some(" + std::to_string(**pid) + ")" : std::string("None")}});
  co_return *pid;
}

Task<core::Result<std::optional<IpAddr>>> DockerRuntime::get_container_ip(const ContainerId& id) {
  const std::string name = id.name();
  auto span = op_span("get_container_ip", "container.get_ip", id, name);
  auto answer = co_await inspect(name);
  if (!answer) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(answer.error()));
  auto ip = docker::address_of_inspect(answer->body);
  if (!ip) co_return agent_error::not_found(name, "failed to inspect container: " + text_of(ip.error()));
  DOCKER_LOG(span, DEBUG, "got container IP from Docker inspect",
             {{"container", name}, {"ip", *ip ? "Some(" + (*ip)->to_string() + ")" : std::string("None")}});
  co_return *ip;
}

Task<core::Result<std::vector<ContainerId>>> DockerRuntime::list_containers(const std::string& deployment) {
  DockerRequest req;
  req.path = "/containers/json";
  std::string prefix = deployment.empty() ? "korvan." : "korvan." + deployment + ".";
  // The daemon's name filter is a pattern match anywhere in the name; the
  // exact parse below decides.
  req.query = {{"all", "true"}, {"filters", json{{"name", json::array({prefix})}}.dump()}};
  auto answer = co_await engine_->send(std::move(req));
  if (!answer) co_return agent_error::internal("failed to list containers: " + text_of(answer.error()));
  auto ids = docker::ids_of_list(answer->body, deployment);
  if (!ids) co_return agent_error::internal("failed to list containers: " + text_of(ids.error()));
  co_return std::move(*ids);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

core::Result<std::string> docker_socket_path() {
  std::string_view host = kDefaultDockerHost;
  if (const char* env = std::getenv("DOCKER_HOST"); env != nullptr && std::string_view(env).starts_with("unix://"))
    host = env;
  std::string path(host.substr(std::string_view("unix://").size()));
  if (path.empty()) return core::Error::make("DOCKER_HOST names no socket path: " + std::string(host));
  return path;
}

core::Task<core::Status> ping_docker(std::string socket_path) {
  // The ping of a real connection: an engine whose API is too old for this
  // back-end counts as unavailable.
  DockerEngine engine(std::move(socket_path));
  co_return co_await engine.connect();
}

core::Result<DockerConfig> DockerConfig::from_env() {
  DockerConfig config;
  config.socket_path = KORVAN_TRY(docker_socket_path());
  if (const char* bound = std::getenv("KORVAN_LOG_MAX_BYTES")) {
    const std::string_view text(bound);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) config.log_max_bytes = n;
  }
  return config;
}

core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime(const DockerConfig& config) {
  if (config.socket_path.empty()) co_return agent_error::internal("Failed to connect to Docker: no socket path");
  auto engine = std::make_shared<DockerEngine>(config.socket_path);
  auto connected = co_await engine->connect();
  if (!connected) co_return agent_error::internal("Docker ping failed: " + connected.error().flat());
  KORVAN_INFO(kTarget, "Connected to Docker daemon");
  KORVAN_DEBUG(kTarget, "Docker API version", {{"api_version", engine->api_version().to_string()}});
  co_return RuntimeSharedPtr(std::make_shared<DockerRuntime>(std::move(engine), config.log_max_bytes));
}

bool is_docker_runtime(const Runtime& runtime) { return dynamic_cast<const DockerRuntime*>(&runtime.underlying()) != nullptr; }

core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime() {
  auto config = DockerConfig::from_env();
  if (!config) co_return agent_error::internal("Failed to connect to Docker: " + config.error().flat());
  co_return co_await make_docker_runtime(*config);
}

}  // namespace korvan::agent
