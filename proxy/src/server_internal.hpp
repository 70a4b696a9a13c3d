#pragma once
// What the proxy server's files share: the I/O types bound to one event loop
// and the per-connection deadline. Library-private: included only by the
// server's own .cpp files (server, heads, connection_budget, upstream_pool).
//
// I/O objects are bound to one loop's context by its concrete executor type:
// a loop is single-threaded, so nothing on a connection's path goes through a
// strand or a type-erased executor.

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/src/clock.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

using Clock = std::chrono::steady_clock;
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using LoopAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopExecutor>;
using LoopTimer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, LoopExecutor>;
template <class T>
using Aw = boost::asio::awaitable<T, LoopExecutor>;

inline constexpr auto kNothrow = boost::asio::as_tuple(boost::asio::use_awaitable_t<LoopExecutor>{});

// The steady clock read at tick resolution (a few milliseconds early at
// most), without the time-stamp counter read of a precise reading: enough for
// deadlines of whole time limits and for ages of idle connections, which are
// read several times per request. Same clock and epoch as Clock.
inline Clock::time_point coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

// Room in a read buffer beyond the head limit, for the start of a body read
// together with its head.
inline constexpr std::size_t kReadSlack = 8 * 1024;

inline boost::asio::ip::tcp::endpoint to_endpoint(const core::SocketAddr& a) { return {a.ip, a.port}; }

// A per-connection deadline: at most one phase is timed at a time, and moving
// the deadline later (the common case) costs only a store. When it passes, the
// target socket is closed (client phases: the connection ends) or its pending
// operation cancelled (backend phases: the request gets 504). Runs on the
// connection's loop, like everything that touches the sockets.
class Watchdog {
 public:
  explicit Watchdog(const LoopExecutor& ex) : timer_(ex) {}

  void arm(Clock::duration after, LoopSocket* target, bool close) {
    // A limit from the environment may reach past the clock's end.
    deadline_ = core::deadline_after(coarse_now(), after);
    target_ = target;
    close_ = close;
    fired_ = false;
    if (deadline_ < armed_) timer_.cancel();
  }
  void disarm() {
    deadline_ = Clock::time_point::max();
    target_ = nullptr;
  }
  bool fired() const { return fired_; }
  void stop() {
    stopped_ = true;
    target_ = nullptr;
    timer_.cancel();
  }

  static Aw<void> run(std::shared_ptr<Watchdog> self) {
    while (!self->stopped_) {
      self->armed_ = self->deadline_;
      self->timer_.expires_at(self->armed_);
      co_await self->timer_.async_wait(kNothrow);
      if (self->stopped_) break;
      if (self->target_ && Clock::now() >= self->deadline_) {
        self->fired_ = true;
        boost::system::error_code ec;
        if (self->close_)
          self->target_->close(ec);
        else
          self->target_->cancel(ec);
        self->deadline_ = Clock::time_point::max();
        self->target_ = nullptr;
      }
    }
  }

 private:
  LoopTimer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  LoopSocket* target_ = nullptr;
  bool close_ = false;
  bool fired_ = false;
  bool stopped_ = false;
};

}  // namespace korvan::proxy
