#pragma once
// How every server of the process takes its connections. A failed accept
// never ends a server on its own: the loop ends only when the server stops
// (its listener closed for a shutdown). Running out of descriptors or memory
// first sheds the connection that has waited longest for a request and then
// pauses; any other failure (a connection reset before it was taken, EPROTO,
// a firewall hook's EPERM, ENETDOWN) pauses a moment. Either way accepting
// resumes, and the warnings are throttled so that a storm of failures costs a
// log line per interval, not one per try.
//
// Threads: the loop runs on the executor it was started on; every call to the
// source is made there.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/src/async.hpp"

namespace korvan::core {

enum class AcceptFailure {
  Shutdown,         // the listener is closed or its wait was cancelled: the loop ends
  DescriptorLimit,  // EMFILE, ENFILE, ENOBUFS, ENOMEM: shed an idle connection, pause, retry
  Transient,        // anything else: pause, retry
};
AcceptFailure classify_accept_failure(const boost::system::error_code& ec);

// One server's side of the loop.
class AcceptSource {
 public:
  virtual ~AcceptSource() = default;
  // True once the server is shutting down; the loop then ends.
  virtual bool is_stopping() const = 0;
  // Waits for room for a connection, takes the next one and hands it to the
  // server. On failure nothing is held (a place taken for it is given back)
  // and the error is returned.
  virtual Task<boost::system::error_code> accept_next() = 0;
  // Closes the connection that has waited longest for a request to make
  // room; false when none waits.
  virtual bool shed_idle() = 0;
  // Logs a throttled failure: `occurrences` counts the failures since the
  // last report, this one included.
  virtual void report_failure(const boost::system::error_code& ec, std::uint64_t occurrences) = 0;
};

struct AcceptLoopOptions {
  // How long accepting pauses at the descriptor limit when nothing could be
  // shed, and after any other failure.
  std::chrono::milliseconds pause{100};
  // The pause after a shed, for the shed connection's loop to close it.
  std::chrono::milliseconds shed_pause{1};
  // The pause after a failure that is not about resources: one connection
  // that failed says nothing about the next. Failures that keep coming in a
  // row are retried after `pause`.
  std::chrono::milliseconds transient_pause{1};
  // At most one warning per kind within this interval.
  std::chrono::milliseconds report_interval{10000};
};

// Accepts until the source stops. Ends only on a shutdown.
Task<void> accept_until_shutdown(AcceptSource& source, AcceptLoopOptions options = {});

// Makes the next accepts of every accept loop of the process fail with these
// errno values, one per accept, before any real accept is made.
void inject_accept_failures_for_test(std::initializer_list<int> errnos);
// How many injected failures have not been met yet.
std::size_t pending_accept_failures_for_test();

}  // namespace korvan::core
