#include "agent/src/health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/http_client.hpp"
#include "core/src/process.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {

constexpr auto kHttpRequestTimeout = std::chrono::seconds(5);

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

core::Task<void> sleep_for(core::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d.to_chrono());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

HealthChecker::HealthChecker(ContainerId id, spec::HealthCheck check, std::optional<IpAddr> target_ip,
                             core::Duration interval, std::uint32_t retries)
    : id_(std::move(id)),
      check_(std::move(check)),
      target_ip_(std::move(target_ip)),
      interval_(interval),
      retries_(retries) {}

HealthChecker&& HealthChecker::with_callback(HealthCallback callback) && {
  callback_ = std::move(callback);
  return std::move(*this);
}

bool HealthChecker::has_probe(const spec::HealthCheck& check) {
  const auto* tcp = std::get_if<spec::HealthCheck::Tcp>(&check.value);
  return !(tcp && tcp->port == 0);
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
  if (!has_probe(check_)) co_return;
  std::uint32_t consecutive_failures = 0;
  std::optional<bool> last_reported;
  for (;;) {
    auto result = co_await check(interval_);
    if (result.has_value()) {
      consecutive_failures = 0;
      if (last_reported != true && callback_) (*callback_)(id_, true);
      last_reported = true;
    } else {
      ++consecutive_failures;
      if (last_reported != false && callback_) (*callback_)(id_, false);
      last_reported = false;
      if (consecutive_failures >= retries_) co_return;
    }
    co_await sleep_for(interval_);
  }
}

core::Task<core::Status> HealthChecker::check(core::Duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit.to_chrono());
  auto outcome = co_await (probe() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return agent_error::timeout(limit.to_chrono());
  co_return std::get<0>(std::move(outcome));
}

core::Task<core::Status> HealthChecker::probe() const {
  const std::string id_text = id_.to_string();
  if (const auto* tcp = std::get_if<spec::HealthCheck::Tcp>(&check_.value)) {
    const std::string host = target_ip_ ? target_ip_->to_string() : "127.0.0.1";
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(tcp->port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rerr)
      co_return agent_error::health_check_failed(id_text, "TCP connection failed: " + rerr.message());
    asio::ip::tcp::socket socket(ex);
    auto [cerr, endpoint] =
        co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    if (cerr)
      co_return agent_error::health_check_failed(id_text, "TCP connection failed: " + cerr.message());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return core::ok();
  }
  if (const auto* http = std::get_if<spec::HealthCheck::Http>(&check_.value)) {
    core::HttpRequest req;
    req.url = http->url;
    if (target_ip_) {
      std::string host = target_ip_->is_v6() ? "[" + target_ip_->to_string() + "]" : target_ip_->to_string();
      replace_all(req.url, "localhost", host);
      replace_all(req.url, "127.0.0.1", host);
    }
    req.total_timeout = kHttpRequestTimeout;
    req.connect_timeout = kHttpRequestTimeout;
    req.read_timeout = kHttpRequestTimeout;
    auto client = core::make_http_client();
    auto resp = co_await client->request(std::move(req));
    if (!resp.has_value())
      co_return agent_error::health_check_failed(id_text,
                                                 "HTTP request failed: " + display(resp.error()));
    if (resp->status != http->expect_status)
      co_return agent_error::health_check_failed(
          id_text, "unexpected status: " + std::to_string(resp->status) + " (expected " +
                       std::to_string(http->expect_status) + ")");
    co_return core::ok();
  }
  const auto& cmd = std::get<spec::HealthCheck::Command>(check_.value);
  core::ProcessOptions opts;
  // The command is the operator's own shell line from the spec, run on the
  // agent's host as the check's definition says.
  opts.argv = {"sh", "-c", cmd.command};
  auto out = co_await core::run_process(std::move(opts));
  if (!out.has_value())
    co_return agent_error::health_check_failed(id_text, "command execution failed: " + display(out.error()));
  if (!out->status.success()) {
    const int code = out->status.exited() ? out->status.code : -1;
    co_return agent_error::health_check_failed(
        id_text, "command failed with code " + std::to_string(code) + ": " + out->err);
  }
  co_return core::ok();
}

}  // namespace korvan::agent
