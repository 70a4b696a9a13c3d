#include "init-actions/src/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/src/http_client.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/url_host.hpp"

namespace asio = boost::asio;

namespace korvan::init_actions {

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kHttpAttemptLimit = std::chrono::seconds(5);
constexpr auto kFloorForFirstAttempt = std::chrono::seconds(1);

core::Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// How long the next attempt may take.
Clock::duration attempt_budget(Clock::time_point start, core::Duration timeout) {
  auto left = std::chrono::duration_cast<Clock::duration>(timeout.to_chrono()) - (Clock::now() - start);
  if (left <= Clock::duration::zero()) return kFloorForFirstAttempt;
  return left;
}

core::Task<bool> connect_any(std::vector<core::IpAddr> addresses, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    asio::ip::tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                                asio::as_tuple(asio::use_awaitable));
    if (!cerr) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return true;
    }
  }
  co_return false;
}

// One TCP attempt: look the host up, then try each address until one accepts.
core::Task<bool> try_connect(std::string host, std::uint16_t port, HostLookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  // A bracketed IPv6 literal is an address, not a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lookup) {
    auto known = co_await lookup(host);
    if (!known.empty()) co_return co_await connect_any(std::move(known), port);
  }
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return false;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!cerr) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return true;
    }
  }
  co_return false;
}

template <class Attempt>
core::Task<bool> bounded(Attempt attempt, Clock::duration budget) {
  auto outcome = co_await core::on_own_strand(std::move(attempt) || sleep_for(budget));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// The URL with its host replaced by the first address `lookup` knows for it;
// unchanged when it knows none.
core::Task<std::string> looked_up_url(std::string url, const HostLookup& lookup) {
  if (!lookup) co_return url;
  const auto where = core::find_url_host(url);
  // An IPv6 literal is an address already.
  if (!where || url[where->begin] == '[') co_return url;
  auto known = co_await lookup(url.substr(where->begin, where->end - where->begin));
  if (known.empty()) co_return url;
  co_return core::with_url_host(url, *where, known.front());
}

core::Task<bool> try_get(core::HttpClientPtr client, std::string url, std::optional<std::uint16_t> expect,
                         HostLookup lookup) {
  url = co_await looked_up_url(std::move(url), lookup);
  core::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.connect_timeout = kHttpAttemptLimit;
  req.read_timeout = kHttpAttemptLimit;
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpAttemptLimit);
  req.max_redirects = 10;
  // The status decides; the page itself may be large or never end.
  req.head_only = true;
  auto resp = co_await client->request(std::move(req));
  if (!resp) co_return false;
  if (expect) co_return resp->status == *expect;
  co_return resp->status >= 200 && resp->status <= 299;
}

}  // namespace

core::Task<ActionStatus> wait_tcp_action(WaitTcp action, WaitHooks hooks) {
  const auto start = Clock::now();
  for (;;) {
    if (co_await bounded(try_connect(action.host, action.port, hooks.lookup), attempt_budget(start, action.timeout)))
      co_return std::nullopt;
    if (hooks.after_failed_attempt) hooks.after_failed_attempt();
    if (Clock::now() - start >= action.timeout.to_chrono())
      co_return InitActionError::tcp_failed(action.host, action.port,
                                            "timeout after " + core::debug_duration(action.timeout));
    co_await sleep_for(action.interval.to_chrono());
  }
}

core::Task<ActionStatus> wait_http_action(WaitHttp action, WaitHooks hooks) {
  const auto start = Clock::now();
  // One client for every attempt of this run.
  core::HttpClientPtr client = core::make_http_client();
  for (;;) {
    if (co_await bounded(try_get(client, action.url, action.expect_status, hooks.lookup), attempt_budget(start, action.timeout)))
      co_return std::nullopt;
    if (hooks.after_failed_attempt) hooks.after_failed_attempt();
    if (Clock::now() - start >= action.timeout.to_chrono())
      co_return InitActionError::http_failed(action.url, "timeout after " + core::debug_duration(action.timeout));
    co_await sleep_for(action.interval.to_chrono());
  }
}

}  // namespace korvan::init_actions
