#include "agent/src/health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "core/src/http_client.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/process.hpp"
#include "core/src/url_host.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {

constexpr auto kHttpRequestTimeout = std::chrono::seconds(5);
constexpr auto kExecDeadlineSlack = std::chrono::seconds(5);

// Runs the check's command ($1) and kills it when it is still running after
// $2 seconds; exits with the command's status, 137 when killed. The command
// is the operator's own shell line from the spec, handed over as an
// argument, never spliced into this script; $3 is this script itself.
//
// The command may start processes of its own ("sleep 7; echo late", a
// pipeline), so the deadline ends the whole process group, not just the
// shell: the script runs as the leader of a group of its own (an exec
// process usually is one; otherwise it starts itself again under `setsid`
// when the image has it), the watchdog kills the group at the deadline, and
// once the command has ended the group gets a TERM that the script itself
// ignores, which takes down the watchdog and whatever the command left. The
// group is told by /proc (field 5 of the stat line is the group). Without a
// group of its own (no /proc, no setsid) only the command's shell is killed.
constexpr const char* kDeadlineScript =
    "read -r _p _n _s _pp g _r </proc/$$/stat 2>/dev/null; "
    "if [ \"$g\" != \"$$\" ] && [ -z \"$4\" ] && command -v setsid >/dev/null 2>&1; then "
    "exec setsid sh -c \"$3\" sh \"$1\" \"$2\" \"$3\" again; fi; "
    "if [ \"$g\" = \"$$\" ]; then "
    "sh -c \"$1\" & c=$!; "
    "(sleep \"$2\"; kill -9 0) >/dev/null 2>&1 & "
    "wait \"$c\"; s=$?; trap '' TERM; kill -TERM 0 2>/dev/null; exit \"$s\"; fi; "
    "sh -c \"$1\" & c=$!; "
    "(sleep \"$2\" & t=$!; trap 'kill \"$t\"; exit 0' TERM; wait \"$t\"; kill -9 \"$c\") >/dev/null 2>&1 & w=$!; "
    "wait \"$c\"; s=$?; kill \"$w\" 2>/dev/null; wait \"$w\" 2>/dev/null; exit \"$s\"";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

HealthChecker::HealthChecker(ContainerId id, spec::HealthCheck check, std::optional<IpAddr> target_ip,
                             core::Duration interval, std::uint32_t retries)
    : id_(std::move(id)),
      check_(std::move(check)),
      target_ip_(std::move(target_ip)),
      interval_(interval),
      retries_(retries) {}

HealthChecker HealthChecker::with_callback(HealthCallback callback) && {
  callback_ = std::move(callback);
  return std::move(*this);
}

HealthChecker HealthChecker::with_timing(std::optional<core::Duration> start_grace,
                                          std::optional<core::Duration> timeout) && {
  start_grace_ = start_grace;
  timeout_ = timeout;
  return std::move(*this);
}

HealthChecker HealthChecker::with_runtime(RuntimeSharedPtr runtime) && {
  runtime_ = std::move(runtime);
  return std::move(*this);
}

HealthChecker HealthChecker::with_clock(core::ClockPtr clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

bool HealthChecker::has_probe(const spec::HealthSpec& health) {
  if (health.declared) return true;
  const auto* tcp = std::get_if<spec::HealthCheck::Tcp>(&health.check.value);
  return !(tcp && tcp->port == 0);
}

std::string HealthChecker::target_url(const std::string& url, const std::optional<IpAddr>& target) {
  if (!target) return url;
  const auto where = core::find_url_host(url);
  if (!where) return url;
  const std::string_view host(url.data() + where->begin, where->end - where->begin);
  if (!iequals(host, "localhost") && host != "127.0.0.1" && host != "[::1]") return url;
  return core::with_url_host(url, *where, *target);
}

namespace {
// The checker lives in the task's frame: a parameter, not a capture.
core::Task<void> run_owned(HealthChecker checker) { co_await checker.run(); }
}  // namespace

core::TaskHandle HealthChecker::start(core::Executor ex) && {
  std::string name = "health-checker " + id_.to_string();
  return core::spawn_abortable(std::move(ex), run_owned(std::move(*this)), std::move(name));
}

core::Task<void> HealthChecker::run() {
  if (start_grace_) co_await clock_->sleep(*start_grace_);
  const std::uint32_t threshold = std::max<std::uint32_t>(retries_, 1);
  std::uint32_t consecutive_failures = 0;
  std::optional<bool> last_reported;
  for (;;) {
    auto result = co_await check(probe_timeout());
    if (result.has_value()) {
      consecutive_failures = 0;
      if (last_reported != true && callback_) (*callback_)(id_, true);
      last_reported = true;
    } else {
      consecutive_failures = std::min(consecutive_failures + 1, threshold);
      if (consecutive_failures >= threshold && last_reported != false) {
        if (callback_) (*callback_)(id_, false);
        last_reported = false;
      }
    }
    co_await clock_->sleep(interval_);
  }
}

core::Task<core::Status> HealthChecker::check(core::Duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  // A command inside the container is ended there at `limit` and reports
  // its own time-out; abandoning the exec instead would leave the back-end's
  // exec process unreaped. The outer limit then only guards against a
  // back-end that does not answer.
  const bool bounded_inside = runtime_ && std::holds_alternative<spec::HealthCheck::Command>(check_.value);
  const core::Duration outer =
      bounded_inside ? core::Duration::from_chrono(limit.to_chrono() + kExecDeadlineSlack) : limit;
  auto outcome = co_await core::on_own_strand(probe(limit) || clock_->sleep(outer));
  if (outcome.index() == 1) co_return agent_error::timeout(limit.to_chrono());
  co_return std::get<0>(std::move(outcome));
}

core::Task<core::Status> HealthChecker::probe(core::Duration limit) const {
  const std::string id_text = id_.to_string();
  if (const auto* tcp = std::get_if<spec::HealthCheck::Tcp>(&check_.value)) {
    if (tcp->port == 0)
      co_return agent_error::health_check_failed(id_text, "TCP connection failed: no port to probe");
    const std::string host = target_ip_ ? target_ip_->to_string() : "127.0.0.1";
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(tcp->port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rerr)
      co_return agent_error::health_check_failed(id_text, "TCP connection failed: " + rerr.message());
    asio::ip::tcp::socket socket(ex);
    auto [cerr, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    if (cerr)
      co_return agent_error::health_check_failed(id_text, "TCP connection failed: " + cerr.message());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return core::ok();
  }
  if (const auto* http = std::get_if<spec::HealthCheck::Http>(&check_.value)) {
    core::HttpRequest req;
    req.url = target_url(http->url, target_ip_);
    req.total_timeout = kHttpRequestTimeout;
    req.connect_timeout = kHttpRequestTimeout;
    req.read_timeout = kHttpRequestTimeout;
    auto client = core::make_http_client();
    auto resp = co_await client->request(std::move(req));
    if (!resp.has_value())
      co_return agent_error::health_check_failed(id_text, "HTTP request failed: " + display(resp.error()));
    if (resp->status != http->expect_status)
      co_return agent_error::health_check_failed(
          id_text, "unexpected status: " + std::to_string(resp->status) + " (expected " +
                       std::to_string(http->expect_status) + ")");
    co_return core::ok();
  }
  const auto& cmd = std::get<spec::HealthCheck::Command>(check_.value);
  if (runtime_) {
    // Whole seconds, rounded up: what `sleep` everywhere understands.
    const auto ms = limit.to_millis().count();
    const std::string secs = std::to_string(std::max<std::int64_t>(1, (ms + 999) / 1000));
    const std::vector<std::string> argv = {"sh", "-c", kDeadlineScript, "sh", cmd.command, secs, kDeadlineScript};
    const auto started = clock_->now();
    auto out = co_await runtime_->exec(id_, argv);
    // Killed by the watchdog: the probe ran out of time.
    if (out.has_value() && out->exit_code == 137 && clock_->now() - started >= limit.to_chrono())
      co_return agent_error::timeout(limit.to_chrono());
    if (!out.has_value())
      co_return agent_error::health_check_failed(id_text, "command execution failed: " + display(out.error()));
    if (out->exit_code != 0)
      co_return agent_error::health_check_failed(
          id_text, "command failed with code " + std::to_string(out->exit_code) + ": " + out->stderr_text);
    co_return core::ok();
  }
  core::ProcessOptions opts;
  opts.argv = {"sh", "-c", cmd.command};
  auto out = co_await core::run_process(std::move(opts));
  if (!out.has_value())
    co_return agent_error::health_check_failed(id_text, "command execution failed: " + display(out.error()));
  if (!out->status.success()) {
    const int code = out->status.exited() ? out->status.code : -1;
    co_return agent_error::health_check_failed(id_text,
                                               "command failed with code " + std::to_string(code) + ": " + out->err);
  }
  co_return core::ok();
}

}  // namespace korvan::agent
