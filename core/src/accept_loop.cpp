#include "core/src/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "core/src/report_throttle.hpp"

namespace asio = boost::asio;

namespace korvan::core {

namespace {

std::mutex injected_mu;
std::deque<int>& injected() {
  static std::deque<int>* const q = new std::deque<int>;  // never destroyed: loops may outlive statics
  return *q;
}

std::optional<boost::system::error_code> take_injected() {
  std::lock_guard lock(injected_mu);
  auto& q = injected();
  if (q.empty()) return std::nullopt;
  const int e = q.front();
  q.pop_front();
  return boost::system::error_code(e, boost::system::system_category());
}

constexpr unsigned kQuickRetries = 8;

}  // namespace

AcceptFailure classify_accept_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return AcceptFailure::Shutdown;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return AcceptFailure::DescriptorLimit;
      default:
        break;
    }
  }
  return AcceptFailure::Transient;
}

Task<void> accept_until_shutdown(AcceptSource& source, AcceptLoopOptions options) {
  ReportThrottle at_limit(options.report_interval);
  ReportThrottle other(options.report_interval);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Failures in a row: one that keeps coming back (a network gone down) is
  // not retried at the pace of one that hit a single connection.
  unsigned in_a_row = 0;
  while (!source.is_stopping()) {
    boost::system::error_code ec;
    if (auto injected = take_injected())
      ec = *injected;
    else
      ec = co_await source.accept_next();
    if (!ec) {
      in_a_row = 0;
      continue;
    }
    if (source.is_stopping()) break;
    ++in_a_row;
    std::chrono::milliseconds wait = in_a_row > kQuickRetries ? options.pause : options.transient_pause;
    switch (classify_accept_failure(ec)) {
      case AcceptFailure::Shutdown:
        co_return;
      case AcceptFailure::DescriptorLimit:
        // The connection stays queued in the kernel until a descriptor is
        // free: one waiting for its request gives way first; with none,
        // accepting pauses rather than spins.
        if (auto n = at_limit.record()) source.report_failure(ec, n);
        wait = source.shed_idle() ? options.shed_pause : options.pause;
        break;
      case AcceptFailure::Transient:
        if (auto n = other.record()) source.report_failure(ec, n);
        break;
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void inject_accept_failures_for_test(std::initializer_list<int> errnos) {
  std::lock_guard lock(injected_mu);
  for (int e : errnos) injected().push_back(e);
}

std::size_t pending_accept_failures_for_test() {
  std::lock_guard lock(injected_mu);
  return injected().size();
}

}  // namespace korvan::core
